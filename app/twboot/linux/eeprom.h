// Reading and writing boot-ROM configuration blocks and partitions through
// the NV service, and the probe that tells whether a port has a boot ROM.
#pragma once

#include <cstddef>

#include "base/twu_device_shared.h"
#include "context.h"
#include "formats/bootrom_layout.h"
#include "nvapi/cim_nv.h"

// The handle of the boot-ROM partition of kind `partn_type` for the port
// `dev` (NV_PART_BOOTROM_CFG, or NV_PART_BOOTROM_CFG_DEFAULTS on
// DAMSON2), opened through the port that reaches the adapter's partition on
// DAMSON and DAMSON2. The handle is the run's (see nvstore/nv_memory.h): one per
// partition, shared by the ports of an adapter, kept open until the run ends.
// A partition the provider says does not exist is not asked for again. Null
// with errno set on failure.
nv_context* eeprom_open(twboot_context& context, twu_device* dev, nv_part_type partn_type);

// Closes every partition handle of the run and forgets what it read.
void eeprom_close(twboot_context& context);

// Reads the device's slot, or with EXPROM_WHOLE_PARTITION in `flags` the whole
// partition, into `buf`; bytes of `buf` beyond the region are zeroed. Returns
// the number of bytes read, -1 for a family without a layout, or the negative
// errno of a failed open or read.
int exprom_read(twboot_context& context, twu_device* dev, void* buf, size_t nbuf, int flags,
                nv_part_type partn_type);

// Writes `buf` into the device's slot of the live partition (the whole
// partition is known first, and nothing is written when it cannot be read
// whole), or with EXPROM_WHOLE_PARTITION writes `nbuf` bytes as the whole
// partition. Every write is verified (nvstore/nv_memory.h): a partition that
// changed since it was read is not written, and one that does not read back
// as written is a failed write. Returns 0, -1 when the partition cannot be
// opened or the family has no layout, or the negative errno of a failure.
int exprom_write(twboot_context& context, twu_device* dev, const void* buf, size_t nbuf, int flags);

// Probes the port `dev`: 0 with `*bootrom` 1 when its boot-ROM
// partition holds data, 0 when it is empty; -95 when the port has no
// partition of its own, with `*nv_alt_dev` (when given) naming another port
// of the adapter that reaches the adapter's partition, or null; otherwise a
// negative errno (-2 when no port of the adapter can open it).
int adapter_has_bootrom(twboot_context& context, twu_device* dev, int* bootrom,
                        twu_device** nv_alt_dev);

// What a load reports besides failures: at verbose 2 the sizes it found, and
// (unless a clear is under way, which rebuilds the block) a bad checksum.
struct nvo_load_flags {
    int verbose = 1;
    bool clear = false;
};

// Loads the device's block of kind `partn_type` into `buf` (zero-filled
// first) and checks its checksum. When the option data ends without an end
// tag, one is put where the padding starts and the checksum is adjusted.
// `*buf_dhcp_len` is the length through the end tag (checksum byte counted),
// or -1 when no end was found. Returns the number of bytes read, the
// negative errno of a failed read, or -22 for a bad checksum or an empty
// block.
int nvo_load(twboot_context& context, twu_device* dev, uint8_t* buf, size_t buf_size,
             int* buf_dhcp_len, nv_part_type partn_type, nvo_load_flags flags);
