/*
 * Draws the progress line from a background thread that the constructor starts only when enabled.
 * The thread wakes every 100 ms and redraws while a step is active, not held by make_room(), and
 * the meter is at least a second old. begin, done, make_room, finish and say change the shared
 * state under mutex_, and every one of them that prints erases the drawn line first. The
 * destructor sets stopping_, erases the line, wakes the thread and joins it.
 */
#include "progress.h"

#include <unistd.h>

#include "base/printable.h"

namespace {

// Short runs stay silent: a line that flashes for a moment only distracts.
constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(100);
constexpr size_t bar_width = 20;

std::string bar(size_t done, size_t total) {
    // For 3 of 8 done, 3 * 20 / 8 gives 7 '#' and 13 '.'; a total of 0 draws an empty bar.
    const size_t filled = total == 0 ? 0 : done * bar_width / total;
    std::string drawn = "[";
    drawn.append(filled, '#').append(bar_width - filled, '.').append("]");
    return drawn;
}

// Receives back the meter that detail_lines handed over as the callback's context.
void detail_line(void* meter, const std::string& text) {
    static_cast<progress_meter*>(meter)->say(text);
}

} // namespace

bool progress_wanted(bool quiet, bool json) {
    if (quiet || isatty(STDERR_FILENO) == 0)
        return false;
    // With --json, the meter draws only when standard output is a terminal too.
    return !json || isatty(STDOUT_FILENO) != 0;
}

progress_meter::progress_meter(bool enabled, std::FILE* to)
    : enabled_(enabled), to_(to), started_(std::chrono::steady_clock::now()) {
    // A disabled meter has no thread and never sets drawn_, so erase_locked does nothing; say()
    // still prints its line.
    if (enabled_)
        ticker_ = std::thread([this] { tick(); });
}

progress_meter::~progress_meter() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // stopping_ is set under the lock so that the thread's wait sees it; notify_all comes
        // after the lock is released.
        stopping_ = true;
        erase_locked();
    }
    wake_.notify_all();
    if (ticker_.joinable())
        ticker_.join();
}

void progress_meter::begin(const std::string& step, size_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    step_ = step;
    total_ = total;
    done_ = 0;
    last_done_.clear();
    active_ = true;
    held_ = false;
}

void progress_meter::done(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    done_++;
    last_done_ = what;
    held_ = false;
}

void progress_meter::make_room() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
    erase_locked();
}

void progress_meter::finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    erase_locked();
}

void progress_meter::say(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The line is erased first so the text stands on a clean line; the next tick draws the meter
    // again below it.
    erase_locked();
    std::fprintf(to_, "%s\n", cim_printable(text).c_str());
    std::fflush(to_);
}

cim_messages progress_meter::detail_lines(progress_meter& meter) {
    return {detail_line, nullptr, &meter};
}

void progress_meter::tick() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        // The predicate ends the wait at once on stop; otherwise the thread wakes after 100 ms.
        wake_.wait_for(lock, redraw_every, [this] { return stopping_; });
        if (stopping_)
            break;
        // started_ is when the meter was made, not when the step began, so a step that starts
        // after the first second is drawn on the next tick.
        if (active_ && !held_ && std::chrono::steady_clock::now() - started_ >= quiet_start)
            draw_locked();
    }
}

void progress_meter::draw_locked() {
    std::string line = "twnv: ";
    line.append(step_)
        .append(" ")
        .append(bar(done_, total_))
        .append(" ")
        .append(std::to_string(done_))
        .append(" of ")
        .append(std::to_string(total_));
    if (!last_done_.empty())
        line += " (last: " + last_done_ + ")";
    // A line longer than the terminal would wrap, and \r would redraw only its end.
    constexpr size_t widest = 79;
    if (line.size() > widest)
        line.resize(widest);
    // \r returns to the line's start and \033[K clears whatever a longer earlier line left after
    // it.
    std::fprintf(to_, "\r%s\033[K", cim_printable(line, cim_text_shape::one_line).c_str());
    std::fflush(to_);
    drawn_ = true;
}

void progress_meter::erase_locked() {
    if (!drawn_)
        return;
    std::fputs("\r\033[K", to_);
    std::fflush(to_);
    drawn_ = false;
}
