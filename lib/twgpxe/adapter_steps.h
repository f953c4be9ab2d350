// Steps a front end takes on the images of a whole adapter beyond one port's
// words: the reset of a port's own settings that a port-mode change makes on
// every port, and the copy of the boot-image setting into every slot of a
// partition that keeps one block per function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "twgpxe/twgpxe.h"

// Resets the port's own (non-global) settings in both images and removes its
// per-port records from the dynamic configuration. 0, or the failure; the
// images must not be written back after a failure.
int twgpxe_clear_per_port_settings(twgpxe_context* ctxt);

// Sets the context's boot-image value in each of the `slots` blocks of
// `slot_length` bytes at the start of `partition` (an unusable block is
// rebuilt empty first). 0, or the first failure; 22 when the slots do not fit
// the partition or a block. On failure the partition may be partly edited and
// must not be written back.
int twgpxe_sync_boot_image_in_slots(twgpxe_context* ctxt, std::span<uint8_t> partition,
                                    size_t slot_length, size_t slots);
