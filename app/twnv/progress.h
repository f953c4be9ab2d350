// What twnv is doing, on a terminal, for work that takes longer than about a
// second: one line on standard error, redrawn in place, that counts the items
// of the current step ("reading adapters: 3 of 8"). Nothing of it reaches a
// file, a pipe or a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "cimxml/curl_aux.h"

// Whether a meter may draw: standard error is a terminal, -q was not given,
// and a --json document does not go to a pipe (whoever reads it runs twnv
// from a script).
bool progress_wanted(bool quiet, bool json);

class progress_meter {
  public:
    // A meter that draws on `to` when `enabled`, else never.
    explicit progress_meter(bool enabled = false, std::FILE* to = stderr);
    progress_meter(const progress_meter&) = delete;
    progress_meter& operator=(const progress_meter&) = delete;
    ~progress_meter();

    // Starts a step of `total` items; the line appears once the run is a
    // second old. Safe from any thread, like every member.
    void begin(const std::string& step, size_t total);
    // One item of the step is done; `what` names it.
    void done(const std::string& what);
    // Takes the line away until the next done(), so that a line can be printed
    // where it stood.
    void make_room();
    // Ends the step and takes the line away.
    void finish();
    // A line of the transport's detail (-v), printed above the meter.
    void say(const std::string& text);

    // The transport's detail lines, printed through `meter`.
    static cim_messages detail_lines(progress_meter& meter);

  private:
    void tick();
    void draw_locked();
    void erase_locked();

    bool enabled_;
    std::FILE* to_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::chrono::steady_clock::time_point started_;
    std::string step_;
    std::string last_done_;
    size_t total_ = 0;
    size_t done_ = 0;
    bool active_ = false; // a step is under way
    bool held_ = false;   // make_room() until the next done()
    bool drawn_ = false;  // the line is on the terminal now
    bool stopping_ = false;
    std::thread ticker_; // redraws while a step is under way; only when enabled
};
