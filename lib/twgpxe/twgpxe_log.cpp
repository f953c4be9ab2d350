#include "twgpxe/twgpxe_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every engine message is cut to this many bytes, terminator included.
constexpr size_t format_room = 4096;

// Where formatting fails outright, the text ends in " ..." at this offset.
constexpr size_t failure_mark_at = 4090;

// Formats into `room` bytes of `out` the way every engine message is formatted: cut
// to fit and always terminated, with " ..." at the end when printf fails outright.
void format_into(char* out, const char* fmt, va_list args) {
    const int n = std::vsnprintf(out, format_room, fmt, args);
    if (n < 0) {
        std::memcpy(out + failure_mark_at, " ...", 4);
        out[failure_mark_at + 4] = '\0';
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

void twgpxe_internal_error(const char* what) {
    std::fprintf(stderr, "twgpxe: internal error: %s\n", what);
    std::abort();
}

void twgpxe_log_if(const twgpxe_log_sink& sink, twgpxe_log_type type, const char* text) {
    if (sink.print == nullptr)
        twgpxe_internal_error("no printer installed");
    if ((sink.level & type) != 0 || sink.level == twgpxe_lt_always)
        sink.print(type, text);
}

void twgpxe_log_if(const twgpxe_context* ctxt, twgpxe_log_type type, const char* text) {
    if (ctxt == nullptr)
        twgpxe_internal_error("no context");
    twgpxe_log_if(ctxt->log, type, text);
}

void twgpxe_log_if_memory(const twgpxe_context* ctxt) {
    if ((ctxt->log.level & twgpxe_lt_error) != 0)
        twgpxe_log_if(ctxt, twgpxe_lt_error, "Unable to continue due to lack of memory\n");
}

std::string twgpxe_format_text(const char* fmt, ...) {
    // A fresh buffer per message: zeroed, so that a failed format yields the same
    // text as it would in a buffer never written before.
    std::string out(format_room, '\0');
    va_list args;
    va_start(args, fmt);
    format_into(out.data(), fmt, args);
    va_end(args);
    out.resize(std::strlen(out.c_str()));
    return out;
}

char* twgpxe_trim(const char* text) {
    if (text == nullptr)
        return nullptr;
    const char* start = text;
    while (is_blank(*start))
        ++start;
    const char* end = start + std::strlen(start);
    while (end > start && is_blank(end[-1]))
        --end;
    return strndup(start, static_cast<size_t>(end - start));
}
