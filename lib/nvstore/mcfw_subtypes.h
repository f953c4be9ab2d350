// Controller firmware subtypes: the board variant whose per-board tables the
// engine uses is told by which controller firmware partition the adapter holds.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/twu_device_shared.h"

struct nv_store; // nvstore/nv_memory.h

// Ends the subtype list.
inline constexpr uint32_t MCFW_SUBTYPE_END = 0xFFFFFFFFu;

// The subtypes probed, in probing order (not ascending), ending with
// MCFW_SUBTYPE_END.
extern const uint32_t mcfw_subtypes[];

// Probes the adapter of `dev` for a controller firmware partition of each
// subtype in list order. 0 with `*subtype` set to the first one present;
// -ENOENT when none is; -EIO when the server did not answer a probe, since a
// subtype that could not be asked about may be the adapter's own (a probe the
// provider answered with an error counts as "not present"). Each answer is
// asked once per adapter for the store.
int find_mcfw_subtype(nv_store& store, twu_device* dev, uint32_t* subtype);

// The management controller's GET_VERSION command: no request payload; the
// reply holds the four 16-bit parts of the firmware version and the 32-bit
// board subtype, little-endian.
inline constexpr uint8_t MCDI_CMD_GET_VERSION = 0x01;
inline constexpr size_t MCDI_GET_VERSION_SUBTYPE_OFFSET = 8;

// The same answer as find_mcfw_subtype in two calls instead of up to one per
// subtype: the adapter's controller names its subtype, and one probe confirms
// the partition of that subtype is there. Falls back to the search when the
// controller does not answer, names a subtype that is not probed, or the
// probe does not confirm it.
int ask_mcfw_subtype(nv_store& store, twu_device* dev, uint32_t* subtype);
