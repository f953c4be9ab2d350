// The engine's messages captured for a test: a printer that records each message
// with its class, and the helpers that install it and read back what it recorded.
#pragma once

#include <string>
#include <vector>

#include "twgpxe/twgpxe_types.h"

namespace twtest {

struct message {
    int type;
    std::string text;
};

// What the recording printer has been given since it was last installed.
std::vector<message>& printed();

// The recording printer, for contexts made with it.
void record(twgpxe_log_type type, const char* text);

// Every recorded text, in order.
std::string printed_text();

// Makes the recording printer the context's printer at `level` and forgets what was
// printed so far.
void listen(twgpxe_context* ctx, int level = twgpxe_lt_always);

// The recording printer at `level`, for calls without a context.
twgpxe_log_sink recording(int level = twgpxe_lt_always);

} // namespace twtest
