// The parameter pipeline: splitting name=value words, validating them against the
// option catalogue, writing them in the engine's fixed order, and the table-wide
// loops that a clear is built from.
#pragma once

#include "twgpxe/twgpxe_types.h"

// Tokenizer over the context's input words.
void twgpxe_init_input(twgpxe_context* ctxt);
// The next name=value pair as two new strings (free() them; a null out-pointer
// discards that part). 0 with a pair, -1 at the end of the input, 14 when the
// input array is missing or holds a null word, 22 for a malformed pair, 12 when
// memory runs out.
int twgpxe_get_pair(twgpxe_context* ctxt, char** keyOut, char** valueOut);

int twgpxe_handle_validation(twgpxe_context* ctxt);
int twgpxe_handle_update(twgpxe_context* ctxt);

// Move one option's value between its reference and the images.
int twgpxe_read_option(twgpxe_context* ctxt, twgpxe_option_ref* ref);
int twgpxe_write_option(twgpxe_context* ctxt, twgpxe_option_ref* ref);

int twgpxe_read_all_options(twgpxe_context* ctxt);
int twgpxe_write_persistent_options(twgpxe_context* ctxt);
int twgpxe_write_reset_values(twgpxe_context* ctxt);
int twgpxe_reset_dyncfg_options(twgpxe_context* ctxt);

// Firmware-variant check over every port of the adapter.
int run_global_checks(twgpxe_context* ctxt);
