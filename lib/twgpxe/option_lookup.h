// Finding a context's option reference by tag or name, and where an option lives on
// the context's controller family.
#pragma once

#include <cstdint>

#include "twgpxe/twgpxe_types.h"

twgpxe_option_ref* twgpxe_find_option(twgpxe_context* ctxt, uint16_t tag);
twgpxe_option_ref* twgpxe_find_option_by_name(twgpxe_context* ctxt, const char* name);
twgpxe_option_location twgpxe_find_option_location(twgpxe_context* ctxt, uint16_t tag);
twgpxe_option_location twgpxe_option_location_for_dev(twgpxe_context* ctxt,
                                                      const twgpxe_option_ref* ref);
