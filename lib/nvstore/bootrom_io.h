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
// The same, null with errno set on failure (EINVAL for a kind the family does
// not have).
nv_context* bootrom_open(nv_store& store, twu_device* port, nv_part_type type);

// How the partition of the port's family is read whole: its layout fixes its
// length. False for a family without a layout.
bool bootrom_whole_read(const twu_device* port, nv_whole_read* how);

// exprom_read and exprom_write (linux/eeprom.h of twboot) on a port of the
// enumerated list.
int bootrom_read(nv_store& store, twu_device* dev, void* buf, size_t nbuf, int flags,
                 nv_part_type type);
int bootrom_write(nv_store& store, twu_device* dev, const void* buf, size_t nbuf, int flags);

// adapter_has_bootrom (linux/eeprom.h of twboot) on a port of the enumerated
// list.
int bootrom_probe(nv_store& store, twu_device* dev, int* bootrom, twu_device** nv_alt_dev);
