// Reading and writing boot-ROM configuration blocks and partitions through
// the NV service, and the probe that tells whether a port has a boot ROM.
#pragma once

#include <cstddef>

#include "utils/cim_nv.h"
#include "utils/twu_device_shared.h"

// The handle of the boot-ROM partition of kind `partn_type` for the port
// named `nic_id` (NV_PART_BOOTROM_CFG, or NV_PART_BOOTROM_CFG_DEFAULTS on
// DAMSON2), opened through the port that reaches the adapter's partition on
// DAMSON and DAMSON2. The last pair asked for and its handle are cached, a
// failed open included (errno is then restored as it was). Null with errno
// set on failure.
nv_context *eeprom_open(const char *nic_id, nv_part_type partn_type);

// Closes the cached handle, if any, and forgets the cached pair. The program
// itself keeps its last handle open until it ends; a caller about to drop the
// connection closes it first.
void eeprom_close();

// Reads the device's slot, or with EXPROM_WHOLE_PARTITION in `flags` the whole
// partition, into `buf`; bytes of `buf` beyond the region are zeroed. Returns
// the number of bytes read, -1 for a family without a layout, or the negative
// errno of a failed open or read.
int exprom_read(twu_device *dev, void *buf, size_t nbuf, int flags, nv_part_type partn_type);

// Writes `buf` into the device's slot of the live partition (the partition is
// read first, and nothing is written when that read fails or comes back
// short), or with EXPROM_WHOLE_PARTITION writes `nbuf` bytes as the whole
// partition. Returns 0, -1 when the partition cannot be opened or the family
// has no layout, or the negative errno of a failed transfer.
int exprom_write(twu_device *dev, const void *buf, size_t nbuf, int flags);

// Probes the port named `nic_id`: 0 with `*bootrom` 1 when its boot-ROM
// partition holds data, 0 when it is empty; -95 when the port has no
// partition of its own, with `*nv_alt_dev` (when given) naming another port
// of the adapter that reaches the adapter's partition, or null; otherwise a
// negative errno (-2 when no port of the adapter can open it).
int adapter_has_bootrom(const char *nic_id, int *bootrom, twu_device **nv_alt_dev);
