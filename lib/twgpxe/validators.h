// Parsing and checking the value text of one name=value word against its option row.
#pragma once

#include "twgpxe/twgpxe_types.h"

// 0 accepted (value stored in the reference), 12 out of memory, 22 refused by the
// confirmation callback, 34 invalid value.
int twgpxe_validate_option(twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
// String length rule alone: 0 or 34.
int twgpxe_validate_string(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);

int twgpxe_validate_bool(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
int twgpxe_validate_tristate(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
int twgpxe_validate_value(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
int twgpxe_validate_enum(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
int twgpxe_validate_ipaddr(const twgpxe_context* ctxt, const char* value, twgpxe_option_ref* ref);
