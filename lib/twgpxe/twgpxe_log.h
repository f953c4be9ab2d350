// Messages of the configuration engine: the printer, level and confirmation hooks
// that the front end installs, and the helpers every engine unit prints through.
#pragma once

#include <string>

#include "twgpxe/twgpxe_types.h"

// Process-wide engine hooks, replaced by every init and by twgpxe_init_printer.
extern twgpxe_printer twgpxe_print_func;
extern int twgpxe_log_level;
extern twgpxe_validator twgpxe_option_validator;

void twgpxe_log_if(twgpxe_log_type type, const char* text);
inline void twgpxe_log_if(twgpxe_log_type type, const std::string& text) {
    twgpxe_log_if(type, text.c_str());
}
void twgpxe_log_if_memory();

// The text printf would make of the arguments, cut to 4095 characters as every
// engine message is.
std::string twgpxe_format_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into one 4096-byte buffer, valid until the next call. The engine itself
// formats with twgpxe_format_text; this form serves callers that keep the pointer.
const char* twgpxe_format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A new string (free() it) without leading and trailing blanks, tabs, CR and LF;
// null for a null argument or when memory runs out.
char* twgpxe_trim(const char* text);

// Stops the program on a broken precondition: a programming error of a caller or of
// the option table, never a condition of the adapter's data.
[[noreturn]] void twgpxe_internal_error(const char* what);
