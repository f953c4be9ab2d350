// The dynamic-configuration store: opens an adapter's dynamic configuration
// through the NV service, keeps one in-memory copy per adapter however many
// of its ports use it, rebuilds it in memory when it does not decode, keeps
// the port's VPD block valid, records firmware versions and writes the copy
// back on request. Callers edit the copy in place and then call
// dynamic_cfg_sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/twu_device_shared.h"
#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"
#include "tlv/tlv.h"

// Items the store reads and writes; values are little-endian.
// Per-port VPD block, on adapters without adapter-wide VPD.
constexpr uint32_t TLV_TAG_PF_DYNAMIC_VPD(unsigned port) {
    return 0x10030000u + port;
}
inline constexpr uint32_t TLV_TAG_GLOBAL_DYNAMIC_VPD = 0x10200000u;
// Version (a, b, c, d as uint16) and image subtype (uint32) recorded for the
// image whose NVRAM partition type is `partn`.
constexpr uint32_t TLV_TAG_FIRMWARE_VERSION(uint32_t partn) {
    return 0x10060000u + partn;
}
constexpr uint32_t TLV_TAG_PARTITION_SUBTYPE(uint32_t partn) {
    return 0x00050000u + partn;
}
// In the bundle metadata partition: major, minor, patch, build as uint16.
constexpr uint32_t TLV_TAG_BUNDLE_META_COMP_VER(uint32_t partn) {
    return 0x50A20000u + partn;
}

// The shared, adapter-wide state of an open dynamic configuration.
struct dynamic_cfg_part {
    nv_store* store = nullptr;               // the store that reads and writes it
    nv_context* nv = nullptr;                // the open partition
    nv_part_type type = NV_PART_DYNAMIC_CFG; // kind opened; ports share a part of one kind only
    size_t buffer_size = 0;                  // partition size as the NV service reports it
    uint8_t* buffer = nullptr;               // the whole partition image
    unsigned int refcnt = 0;                 // open contexts using this part
    // Where a finding about a partition that does not decode goes (the
    // opener's; none: dropped).
    const tlv_reporter* reporter = nullptr;
};

// One port's use of its adapter's dynamic configuration.
struct dynamic_cfg_context {
    twu_device* twu_dev;
    dynamic_cfg_part* part;
};

// A firmware version a.b.c.d; all zero when not known.
struct firmware_version {
    uint16_t a;
    uint16_t b;
    uint16_t c;
    uint16_t d;
};

// Oldest controller firmware a CEDAR adapter may be configured with.
inline constexpr firmware_version cedar_min_mcfw_version = {4, 2, 1, 1014};

enum image_type_e {
    IMAGE_TYPE_PHY = 0,
    IMAGE_TYPE_PHY_LOADER = 1,
    IMAGE_TYPE_BOOTROM = 2,
    IMAGE_TYPE_MCFW = 3,
    IMAGE_TYPE_MCFW_BACKUP = 4,
    IMAGE_TYPE_RESERVED = 5,
    IMAGE_TYPE_FPGA = 6,
    IMAGE_TYPE_FPGA_BACKUP = 7,
    IMAGE_TYPE_FCFW = 8,
    IMAGE_TYPE_FCFW_BACKUP = 9,
    IMAGE_TYPE_CPLD = 10,
    IMAGE_TYPE_MUMFW = 11,
    IMAGE_TYPE_UEFIROM = 12,
    IMAGE_TYPE_BUNDLE = 13,
    IMAGE_TYPE_CMCFW = 14,
};

// NVRAM partition type of an image kind, or -1 for kinds that have none
// (only kinds that have one may be passed to the version operations).
int nvram_part_type_from_image_type(image_type_e type);

// A progress callback that reports nothing.
void no_progress(const char* status, int percent);

// Opens `type` (NV_PART_DYNAMIC_CFG, or NV_PART_DYNAMIC_CFG_DEFAULTS on
// adapters that keep factory defaults) for `dev`, sharing the copy already
// open on another port of the adapter. A partition that does not decode is
// rebuilt empty in memory; what was wrong with it goes to `reporter`, as every
// later finding about the shared copy does. The context is also stored in
// dev->dyn_context. Invalid for a kind the adapter does not keep; failed
// when the partition is too small to hold a configuration.
nv_io_result<dynamic_cfg_context*> dynamic_cfg_open(nv_store& store, twu_device* dev,
                                                    nv_part_type type,
                                                    const tlv_reporter* reporter = nullptr);
// Releases the context; the last one of an adapter frees the copy and closes
// the partition. Nothing is written.
void dynamic_cfg_close(dynamic_cfg_context* ctx);
// The shared image and its size. Always 0.
int dynamic_cfg_get_buf(dynamic_cfg_context* ctx, uint8_t** buf, size_t* size);
// Raises the generation by two and writes the whole image, verified. Invalid
// when the image holds no valid partition; absent when the partition has gone.
nv_io_outcome dynamic_cfg_sync(dynamic_cfg_context* ctx, nv_progress_fn progress);
// Stores generation g in a caller's image, which then holds g + 1. 0, or 1
// when the image is not a valid partition.
int dynamic_cfg_set_generation(void* buf, size_t len, uint32_t generation,
                               const tlv_reporter* reporter = nullptr);
// Whether two images hold the same partition apart from its generation: an
// edit that rewrites a record with the value it held still raises the
// generation, and such an image holds nothing new.
bool dynamic_cfg_same_but_generation(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Version recorded for the image: from the bundle metadata when it holds one,
// else from the dynamic configuration; all zero when neither does.
firmware_version dynamic_cfg_get_version(dynamic_cfg_context* ctx, image_type_e type);
// Records the version (and, with `set_subtype`, the subtype) in every
// partition of the image. Invalid when the image holds no valid partition;
// no_space when an item does not fit.
nv_io_outcome dynamic_cfg_set_version(dynamic_cfg_context* ctx, image_type_e type, uint32_t subtype,
                                      firmware_version version, bool set_subtype);
// Whether the bundle metadata of `dev` holds a version for the image.
bool bundle_meta_get_version(nv_store& store, twu_device* dev, image_type_e type,
                             firmware_version* version, const tlv_reporter* reporter = nullptr);

// The VPD item tag of this port: adapter-wide on DAMSON and DAMSON2, else per port.
uint32_t dyn_vpd_tag(const twu_device* dev);
// Value of this port's VPD item in the image, or null.
uint8_t* dyn_vpd_buffer(dynamic_cfg_context* ctx);
// Length of this port's VPD item, 0 when there is none.
size_t dyn_vpd_available_len(dynamic_cfg_context* ctx);
// Replaces this port's VPD item with the empty block.
nv_io_outcome reset_dyn_vpd(dynamic_cfg_context* ctx);
// What opening does for the port `dev` to an image of the caller's: a
// missing or damaged VPD item of the port is replaced by the empty block.
// Invalid when the image holds no valid partition.
nv_io_outcome dynamic_cfg_mend_port_vpd(void* image, size_t size, const twu_device* dev);

// Copies the VPD keyword k1 k2 into `buf` (at most buf_len - 1 bytes and a
// terminating 0); the value is its full length. Absent when there is none.
nv_io_result<size_t> dynamic_cfg_get_string(dynamic_cfg_context* ctx, char k1, char k2, char* buf,
                                            size_t buf_len);
// Stores `str` under k1 k2 in every partition of the image; null deletes the
// keyword. Invalid for a value the VPD block cannot hold.
nv_io_outcome dynamic_cfg_set_string(dynamic_cfg_context* ctx, char k1, char k2, const char* str);

// Adds the bundle-update-disabled flag and writes the image at once.
nv_io_outcome dynamic_cfg_set_bundle_update_disabled(dynamic_cfg_context* ctx);
// Removes the flag from the image (nothing is written); ok when it was not there.
nv_io_outcome dynamic_cfg_remove_bundle_update_disabled(dynamic_cfg_context* ctx);
