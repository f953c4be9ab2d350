// The configuration report: an indented two-column listing of the options read
// into a context, followed by the cold-reboot alert when it applies.
#pragma once

#include "twgpxe/twgpxe_types.h"

// Values start in this column (0-based: after 40 characters of prefix and label).
inline constexpr int TWGPXE_REPORT_LABEL_WIDTH = 40;

int twgpxe_generate_report(twgpxe_context* ctxt);
// 0; 1 when a child listing failed; 3 when a sibling link points to no row.
int twgpxe_report_option(twgpxe_context* ctxt, twgpxe_option_ref* ref, int level);
void twgpxe_print_col0(const twgpxe_context* ctxt, const twgpxe_option_data* option, int width);
// Non-zero when a change of the named setting (case ignored) takes effect only
// after the adapter has been powered off.
int twgpxe_needs_cold_reboot(const char* name);

// The low 8 bits of an option's current value: what its condition for showing
// its child rows in the report looks at.
uint8_t twgpxe_visibility_byte(const twgpxe_option_ref* ref);
