// Records of the adapter's dynamic configuration and their accessors. The PCIe
// physical-function layout (twgpxe/dyncfg_layout.h), the resource arithmetic
// (twgpxe/dyncfg_resources.h) and the rules that read options
// (twgpxe/dyncfg_checks.h) build on these.
//
// The dynamic configuration is a checksummed TLV partition (tlv/tlv_partition.h)
// held by the engine context (twgpxe_context::dyncfg). Every accessor here builds
// its own partition view over that buffer, so no view outlives the edit it makes,
// and every edit leaves the partition's length, generation and checksum valid.
//
// Record values are little-endian on the adapter whatever the host. A field whose
// bytes are all 0xFF is not set: the firmware applies its own default, and the
// getters report the caller's default instead.
//
// Results: getters never fail; setters return the TLV status of the partition
// update (0 on success, TLV_NO_SPACE when the partition cannot grow).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tlv/tlv_partition.h"
#include "twgpxe/twgpxe_types.h"

// ---------------------------------------------------------------------------
// Tags of the items this program reads or writes.

inline constexpr uint32_t TLV_TAG_PCIE_CONFIG = 0x10070000u;
inline constexpr uint32_t TLV_TAG_FIRMWARE_OPTIONS = 0x100B0000u;
inline constexpr uint32_t TLV_TAG_GLOBAL_PORT_MODE = 0x10110000u;
inline constexpr uint32_t TLV_TAG_PRIVILEGE_MASK_ADD = 0x10150000u;
inline constexpr uint32_t TLV_TAG_PRIVILEGE_MASK_REM = 0x10160000u;
inline constexpr uint32_t TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS = 0x10190000u;
inline constexpr uint32_t TLV_TAG_OCSD = 0x101C0000u;
inline constexpr uint32_t TLV_TAG_DESCRIPTOR_CACHE_CONFIG = 0x101D0000u;
inline constexpr uint32_t TLV_TAG_RX_EVENT_MERGING_CONFIG = 0x101E0000u;
inline constexpr uint32_t TLV_TAG_L3XUDP_PORTS = 0x102A0000u;
inline constexpr uint32_t TLV_TAG_BUNDLE_UPDATE_DISABLED = 0x102D0000u;
inline constexpr uint32_t TLV_TAG_ALTERNATE_SENSOR_LIMITS = 0x102E0000u;

// Indexed tags: one item per PF slot (0..15) or per physical port (0..3).
constexpr uint32_t TLV_TAG_PER_PF_PCIE_CONFIG(unsigned pf) {
    return 0x10080000u + pf;
}
constexpr uint32_t TLV_TAG_VSWITCH_TYPE(unsigned port) {
    return 0x10120000u + port;
}
constexpr uint32_t TLV_TAG_VPORT_VLAN_TAG(unsigned pf) {
    return 0x10130000u + pf;
}
constexpr uint32_t TLV_TAG_RATE_LIMIT(unsigned pf) {
    return 0x101B0000u + pf;
}

// Limits of the layout.
inline constexpr unsigned DYNCFG_MAX_PFS = 16;          // PF slots 0..15
inline constexpr unsigned DYNCFG_MAX_PHYS_PORTS = 4;    // physical port numbers 0..3
inline constexpr uint8_t DYNCFG_NO_PORT = 255;          // "no port" for slots and contexts
inline constexpr unsigned DYNCFG_L3XUDP_PORTS_MAX = 16; // room of the option layer's list

// Privilege bit granted by twgpxe_set_bypass_privilege (kernel-bypass stack).
inline constexpr uint32_t DYNCFG_PRIVILEGE_BYPASS = 0x4u;

// ---------------------------------------------------------------------------
// Little-endian fields as they lie in the partition. The records below are
// byte-exact images of the items (header included) and can be copied to and
// from the buffer as they stand on any host.

struct dyncfg_le16 {
    uint8_t b[2];
    constexpr uint16_t get() const { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
    constexpr void set(uint16_t v) {
        b[0] = static_cast<uint8_t>(v);
        b[1] = static_cast<uint8_t>(v >> 8);
    }
};

struct dyncfg_le32 {
    uint8_t b[4];
    constexpr uint32_t get() const {
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
               (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }
    constexpr void set(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<uint8_t>(v >> (8 * i));
    }
};

// Records: the 8-byte item header (tag, length) followed by the value.
struct tlv_pcie_config {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le16 max_pf_number; // signed: highest PF index in use, -1 for none
    dyncfg_le16 pf_aper;
    dyncfg_le16 vf_aper; // VF aperture exponent
    dyncfg_le16 int_aper;
};

struct tlv_per_pf_pcie_config {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    uint8_t vfs_total;
    uint8_t port_allocation; // physical port of the PF; 0xFF: computed from the slot
    dyncfg_le16 vectors_per_pf;
    dyncfg_le16 vectors_per_vf;
    uint8_t pf_bar0_aperture;
    uint8_t pf_bar2_aperture;
    uint8_t vf_bar0_aperture;
    uint8_t vf_base; // offset from the PF's routing ID to its first VF
    dyncfg_le16 supp_pagesz;
    dyncfg_le16 msix_vec_base;
    uint8_t reserved[2]; // carried along unchanged
};

struct tlv_firmware_options {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 firmware_variant;
};

struct tlv_global_port_mode {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 port_mode;
};

struct tlv_vswitch_type {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 vswitch_type; // 0, 1 (partitioning with VLANs), 2, 4 (partitioning without)
};

struct tlv_vport_vlan_tag {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 vlan_tag;
};

struct tlv_privilege_mask_add {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 privilege_mask_add;
};

struct tlv_privilege_mask_rem {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 privilege_mask_rem;
};

struct tlv_privilege_mask_add_all_pfs {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 privilege_mask_add;
};

struct tlv_ocsd {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 mode;
};

struct tlv_descriptor_cache_config {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    uint8_t rx_desc_cache_size; // exponent: 2^n descriptors per queue
    uint8_t tx_desc_cache_size;
    dyncfg_le16 vi_count;
};

struct tlv_rx_event_merging_config {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 max_events;
    dyncfg_le32 timeout_ns;
};

struct tlv_l3xudp_ports {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le16 ports[DYNCFG_L3XUDP_PORTS_MAX]; // the stored item may hold any number
};

struct tlv_bundle_update_disabled {
    dyncfg_le32 tag;
    dyncfg_le32 length; // 0: presence is the flag
};

struct tlv_alternate_sensor_limits {
    dyncfg_le32 tag;
    dyncfg_le32 length;
    dyncfg_le32 index;
};

static_assert(sizeof(tlv_pcie_config) == 16);
static_assert(sizeof(tlv_per_pf_pcie_config) == 24);
static_assert(sizeof(tlv_vport_vlan_tag) == 12);
static_assert(sizeof(tlv_descriptor_cache_config) == 12);
static_assert(sizeof(tlv_rx_event_merging_config) == 16);

// Item sizes (header included) that swap_pf_structs exchanges.
inline constexpr size_t DYNCFG_PER_PF_ITEM_SIZE = sizeof(tlv_per_pf_pcie_config);
inline constexpr size_t DYNCFG_VLAN_ITEM_SIZE = sizeof(tlv_vport_vlan_tag);

// Record defaults. A missing per-PF record reads as: every byte 0xFF, then
// vfs_total 0, vectors_per_pf 32, vectors_per_vf 8, pf_bar0_aperture 8,
// pf_bar2_aperture 23, vf_bar0_aperture 20. Every other record starts all 0xFF.
void tlv_per_pf_pcie_config_initialise(tlv_per_pf_pcie_config* rec, unsigned pf);
void default_struct_initialise(void* rec, size_t size, uint32_t tag);

// ---------------------------------------------------------------------------
// Lookup: builds `part` over the whole buffer and returns the first item with
// `tag` (its header word), or null. The buffer must hold a valid partition.
// The item's length may differ from the record type's: read it through its
// length field, never past it.
uint32_t* find_struct_for_tag(uint32_t tag, nvram_partition_t* part, uint8_t* buffer,
                              size_t length);

// ---------------------------------------------------------------------------
// Adapter-wide fields. Getter: `def` when the record is missing or the field is
// all ones. Setter: change the one field, keeping the rest of the record (or
// all 0xFF in a new one); TLV status.
void gpxe_dyncfg_get_firmware_variant(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_firmware_variant(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_max_pf_number(twgpxe_context* ctx, int16_t* out, int16_t def);
int gpxe_dyncfg_set_max_pf_number(twgpxe_context* ctx, int16_t value);
void gpxe_dyncfg_get_vf_aper(twgpxe_context* ctx, uint16_t* out, uint16_t def);
int gpxe_dyncfg_set_vf_aper(twgpxe_context* ctx, uint16_t value);
void gpxe_dyncfg_get_port_mode(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_port_mode(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_privilege_mask_add(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_privilege_mask_add(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_privilege_mask_rem(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_privilege_mask_rem(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_pf_privilege_mask(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_pf_privilege_mask(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_ocsd(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_ocsd(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_rx_dc_size(twgpxe_context* ctx, uint8_t* out, uint8_t def);
int gpxe_dyncfg_set_rx_dc_size(twgpxe_context* ctx, uint8_t value);
void gpxe_dyncfg_get_tx_dc_size(twgpxe_context* ctx, uint8_t* out, uint8_t def);
int gpxe_dyncfg_set_tx_dc_size(twgpxe_context* ctx, uint8_t value);
void gpxe_dyncfg_get_vi_count(twgpxe_context* ctx, uint16_t* out, uint16_t def);
int gpxe_dyncfg_set_vi_count(twgpxe_context* ctx, uint16_t value);
void gpxe_dyncfg_get_event_merge_timeout(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_event_merge_timeout(twgpxe_context* ctx, uint32_t value);
void gpxe_dyncfg_get_sensor_set(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_sensor_set(twgpxe_context* ctx, uint32_t value);

// Indexed fields (PF slot or physical port number). Getter: `def` only when the
// record is missing; an all-ones value is returned as stored. Setter: a missing
// record starts all 0xFF (not from the per-PF defaults).
void gpxe_dyncfg_get_pf_vlan(twgpxe_context* ctx, unsigned pf, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_pf_vlan(twgpxe_context* ctx, unsigned pf, uint32_t value);
void gpxe_dyncfg_get_per_pf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t* out,
                                       uint16_t def);
int gpxe_dyncfg_set_per_pf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t value);
void gpxe_dyncfg_get_per_pf_vf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t* out,
                                          uint16_t def);
int gpxe_dyncfg_set_per_pf_vf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t value);
void gpxe_dyncfg_get_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t* out, uint8_t def);
int gpxe_dyncfg_set_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t value);
void gpxe_dyncfg_get_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t* out,
                                       uint32_t def);
int gpxe_dyncfg_set_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t value);
int gpxe_dyncfg_set_port_allocation(twgpxe_context* ctx, unsigned pf, uint8_t port);

// Layer-3 UDP encapsulation ports. The getter copies at most
// DYNCFG_L3XUDP_PORTS_MAX ports into `ports` and reports that many in `count`;
// 1 when the buffer does not decode.
int gpxe_dyncfg_get_l3xudp_ports(twgpxe_context* ctx, uint16_t* ports, unsigned* count);
int gpxe_dyncfg_set_l3xudp_ports(twgpxe_context* ctx, const uint16_t* ports, unsigned count);

// Bundle-update-disabled flag (a zero-length item whose presence is the flag).
int gpxe_dyncfg_get_bundle_update(twgpxe_context* ctx, uint32_t* disabled);
int gpxe_dyncfg_set_bundle_update(twgpxe_context* ctx, uint32_t disabled);

// Clears the partition header's preset indicator; 1 when the buffer does not decode.
int twgpxe_zero_dyncfg_preset(twgpxe_context* ctx);
// Grants the kernel-bypass privilege (bit 0x4 of the "add" mask) on families
// that have the insecure-filters option; 0 elsewhere.
int twgpxe_set_bypass_privilege(twgpxe_context* ctx);

// ---------------------------------------------------------------------------
// Item access for the units built on these records (layout, resources). Each
// call makes its own partition view over the image.
namespace dyncfg {

inline constexpr size_t ITEM_HEADER_SIZE = 8;

// The dynamic configuration a context works on; empty when it has none.
struct image {
    uint8_t* data;
    size_t size;
};

image image_of(twgpxe_context* ctx);
// A partition view over the whole image; 1 when the image does not decode.
int open_view(image img, nvram_partition_t* part);
// Finds the first item with `tag`: TLV_OK with the cursor on the item,
// TLV_INVALID when the image does not decode, else the search's status.
tlv_status find_item(image img, nvram_partition_t* part, uint32_t tag);
// Copies the value of the first item with `tag` into `value`. Bytes the stored
// item lacks are left as the caller set them; bytes beyond `size` are not
// read. false when the item is missing or the image does not decode.
bool read_value(image img, uint32_t tag, void* value, size_t size);
// Updates the first item with `tag`, or appends one; TLV_INVALID when the
// image does not decode.
tlv_status write_value(image img, uint32_t tag, const void* value, size_t size);
// Deletes the first item with `tag`: TLV_NOT_FOUND when absent, else the
// search or deletion status.
tlv_status delete_item(image img, uint32_t tag);

// The number a setter hands the engine for a TLV status, where the TLV
// convention ends: 0 for TLV_OK, 1 when the image does not decode, else the
// status's own number (2 for TLV_NO_SPACE), as the engine has always been told.
int setter_code(tlv_status status);
bool item_exists(image img, uint32_t tag);

// Records are byte images of whole items; their value starts after the header.
template <class Rec> uint8_t* value_of(Rec* rec) {
    return reinterpret_cast<uint8_t*>(rec) + ITEM_HEADER_SIZE;
}
template <class Rec> const uint8_t* value_of(const Rec* rec) {
    return reinterpret_cast<const uint8_t*>(rec) + ITEM_HEADER_SIZE;
}
template <class Rec> constexpr size_t value_size() {
    return sizeof(Rec) - ITEM_HEADER_SIZE;
}

// Loads a record; a missing one, and any bytes a short one lacks, read as 0xFF.
template <class Rec> bool load_record(image img, uint32_t tag, Rec* rec) {
    default_struct_initialise(rec, sizeof(Rec), tag);
    return read_value(img, tag, value_of(rec), value_size<Rec>());
}

// Stores a record; the setter's code (setter_code).
template <class Rec> int store_record(image img, uint32_t tag, const Rec& rec) {
    return setter_code(write_value(img, tag, value_of(&rec), value_size<Rec>()));
}

} // namespace dyncfg
