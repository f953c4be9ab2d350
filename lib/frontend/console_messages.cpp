/*
 * Builds the cim_messages that print report lines to standard error with a line end and echoes
 * unchanged to standard output.
 */
#include "frontend/console_messages.h"

#include <cstdio>
#include <string>

namespace {

void line_to_stderr(void*, const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

void echo_to_stdout(void*, const std::string& text) {
    std::fputs(text.c_str(), stdout);
}

} // namespace

cim_messages console_messages(bool echo_replies) {
    return {line_to_stderr, echo_replies ? echo_to_stdout : nullptr, nullptr};
}
