// Adapter-level rules that read option values through the option accessors
// (twgpxe/gpxeapi.h): the descriptor-cache fitting and check, the switch mode
// against the port's PF count, VF count and VLAN tags, and the firmware variant
// a switch mode needs. The update pipeline runs them after the options are
// written; their messages go to the engine's log at error level.
#pragma once

#include <cstdint>

#include "twgpxe/twgpxe_types.h"

int check_smc_config(twgpxe_context* ctx);
int set_smc_config(twgpxe_context* ctx);
int check_switch_mode(twgpxe_context* ctx, uint32_t switch_mode);
int check_firmware_variant(twgpxe_context* ctx);
