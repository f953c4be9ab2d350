// Controller firmware subtypes: the board variant whose per-board tables the
// engine uses is told by which controller firmware partition the adapter holds.
#pragma once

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
