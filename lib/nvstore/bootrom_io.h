// Reading and writing boot-ROM configuration blocks and partitions through
// the run's NV memory (nvstore/nv_memory.h), and the probe that tells whether a
// port has a boot ROM. Every program reaches the partition this way.
#pragma once

#include <cstddef>

#include "base/twu_device_shared.h"
#include "formats/bootrom_layout.h"
#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"

// The handle of `port`'s boot-ROM partition of kind `type`
// (NV_PART_BOOTROM_CFG, or NV_PART_BOOTROM_CFG_DEFAULTS on DAMSON2), opened
// through the port that reaches the adapter's partition on DAMSON and
// DAMSON2. The handle is the store's: one per partition, shared by the ports of
// an adapter, kept open until the run ends. A partition the provider says
// does not exist is not asked for again. A kind the port's family does not
// have fails without asking.
nv_result<nv_context*> bootrom_open_result(nv_store& store, twu_device* port, nv_part_type type);

// How the partition of the port's family is read whole: its layout fixes its
// length. False for a family without a layout.
bool bootrom_whole_read(const twu_device* port, nv_whole_read* how);

// Reads the port's slot of the partition of kind `type`, or with
// EXPROM_WHOLE_PARTITION in `flags` the whole partition, into `buf`; bytes of
// `buf` beyond the region are zeroed. The value is the number of bytes read (0
// for an empty partition, a board without a boot ROM). Invalid for a kind the
// family does not have or a slot beyond its layout's; unusable for a family
// without a layout.
nv_io_result<size_t> bootrom_read(nv_store& store, twu_device* dev, void* buf, size_t nbuf,
                                  int flags, nv_part_type type);

// Writes `buf` into the port's slot of the live partition (the whole
// partition is known first, and nothing is written when it cannot be read
// whole), or with EXPROM_WHOLE_PARTITION writes `nbuf` bytes as the whole
// partition. Every write is verified (nvstore/nv_memory.h): a partition that
// changed since it was read is not written, and one that does not read back
// as written is a failed write. Unusable when the partition does not open or
// the family has no layout; invalid for a slot beyond the layout's or a block
// shorter than a slot.
nv_io_outcome bootrom_write(nv_store& store, twu_device* dev, const void* buf, size_t nbuf,
                            int flags);

// Probes the port: whether it has a boot-ROM partition of its own and whether
// that holds data. A port without one (its own open failed, or it is a
// virtual function) is, with `with_alt`, looked for among the adapter's other
// ports: `alt` names one that reaches the adapter's partition, which holds
// data. Absent when no port of the adapter can open it; what was asked and
// answered for good is remembered for the run.
nv_probe_answer bootrom_probe(nv_store& store, twu_device* dev, bool with_alt);
