// What the commands that reach a server share: the session of one command
// (progress, host lock, connections, ports) and how its writes are told.
#pragma once

#include <cstddef>
#include <string>

#include "connection.h"
#include "frontend/host_lock.h"
#include "options.h"
#include "progress.h"
#include "snapshot.h"
#include "statuses.h"

// Connected and enumerated for one command; released at the end of it.
struct session {
    // Outlives the connections, whose detail lines it prints.
    progress_meter meter;
    // Runs from this machine against this server (twboot's too) wait for
    // each other; released after the connections have ended.
    host_lock lock;
    twnv_links links;
    device_list devices;
    explicit session(const twnv_options& opts);
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session();
};
// Connects and enumerates the ports. None on success, else the reason and
// the exit status that tells it apart.
twnv_problem open_session(const twnv_options& opts, session& s);

// How the writes of a restore or an apply ended, beside those that landed.
struct write_tally {
    int failed = 0;     // not written, or not as sent
    int unverified = 0; // sent, but their read-back was lost: they may have landed
};

// What is said of a write that was sent but could not be checked.
inline constexpr const char* unverified_write_text =
    "may have been written: the write was sent, but its answer or the read-back that checks "
    "it was lost; run twnv diff or twnv show to see what the adapter holds";

// The exit status of writes that did not all land: a partial write when any
// of them landed or may have, else `nothing_written` (the cause the
// connections show).
int write_failure_status(const write_tally& tally, size_t planned, int nothing_written);

// Says how a restore's writes ended and returns its exit status.
int restore_status(const write_tally& tally, size_t planned, int nothing_written);
