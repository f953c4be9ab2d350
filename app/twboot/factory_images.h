// The factory-default partitions an adapter keeps, read and checked before a
// factory reset copies them over the live ones. A copy is used only when it
// is sound (every block of the boot-ROM partition has its checksum and its end
// tag; the dynamic configuration is a valid TLV partition) and a second read
// returns the same bytes: a damaged default would otherwise be written to the
// live partition, and the dynamic configuration's edits would give it a
// fresh checksum that makes it look valid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/twu_device_shared.h"
#include "formats/bootrom_layout.h"

struct nv_store; // nvstore/nv_memory.h

// One factory-default partition as read for a reset.
struct factory_copy {
    // 0: read, sound and read the same twice; ENODATA: it could not be read;
    // EBADMSG: it is damaged (a line naming it has been printed to standard
    // error); ENOMEM.
    int status = 0;
    std::vector<uint8_t> bytes;
};

// The adapter's factory-default boot-ROM configuration partition, reached
// through `dev` (the adapter's first port).
factory_copy read_factory_bootrom_cfg(nv_store& store, twu_device* dev,
                                      const tw_expcfg_param& layout);

// The adapter's factory-default dynamic configuration, reached through `dev`
// or the adapter's other ports.
factory_copy read_factory_dynamic_cfg(nv_store& store, twu_device* dev);

// Whether every block slot of a boot-ROM configuration partition that is not
// erased (all 0xFF) has a correct checksum and an end tag a walk reaches.
bool bootrom_partition_sound(std::span<const uint8_t> partition, const tw_expcfg_param& layout);

// Whether the image starts with a valid TLV partition and every partition
// that follows it back to back is valid too.
bool dynamic_cfg_image_sound(std::span<const uint8_t> image);
