// Messages of the configuration engine: the helpers every engine unit prints
// through, to the printer and level its caller chose (a context's own, or one given
// for a call without a context).
#pragma once

#include <string>

#include "twgpxe/twgpxe_types.h"

// Gives `text` to the sink's printer when its level takes messages of `type`.
void twgpxe_log_if(const twgpxe_log_sink& sink, twgpxe_log_type type, const char* text);
inline void twgpxe_log_if(const twgpxe_log_sink& sink, twgpxe_log_type type,
                          const std::string& text) {
    twgpxe_log_if(sink, type, text.c_str());
}
// The same through the context's own sink.
void twgpxe_log_if(const twgpxe_context* ctxt, twgpxe_log_type type, const char* text);
inline void twgpxe_log_if(const twgpxe_context* ctxt, twgpxe_log_type type,
                          const std::string& text) {
    twgpxe_log_if(ctxt, type, text.c_str());
}
void twgpxe_log_if_memory(const twgpxe_context* ctxt);

// The text printf would make of the arguments, cut to 4095 characters as every
// engine message is.
std::string twgpxe_format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A new string (free() it) without leading and trailing blanks, tabs, CR and LF;
// null for a null argument or when memory runs out.
char* twgpxe_trim(const char* text);

// Stops the program on a broken precondition: a programming error of a caller or of
// the option table, never a condition of the adapter's data.
[[noreturn]] void twgpxe_internal_error(const char* what);
