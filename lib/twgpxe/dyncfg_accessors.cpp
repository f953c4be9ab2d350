/*
 * Gives typed get and set access to single fields of the records in a context's dynamic
 * configuration, plus a few items handled whole. image_of turns the context into a buffer and
 * size, and each operation opens its own partition view with open_view. Getters call load_record,
 * which fills the record with 0xFF and then copies the stored bytes through read_value and
 * find_struct_for_tag. Setters load the record the same way, change one field and write it back
 * through write_value, which updates or appends the item. setter_code turns the TLV status into
 * the number the engine receives. The port list, the zero-length bundle flag and the preset are
 * edited directly through the view.
 */
#include "twgpxe/dyncfg_accessors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utils.h"
#include "twgpxe/option_lookup.h"
#include "twgpxe/option_tags.h"

// ---------------------------------------------------------------------------
// Item access

namespace dyncfg {

// Returns an empty image when the context has no buffer or a length of zero or less, so every
// getter then falls back to its default. The int length is cast to size_t only after it is known
// to be positive.
image image_of(twgpxe_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    const int len = ctx->dyncfg.length;
    if (ctx->dyncfg.buffer == nullptr || len <= 0)
        return {nullptr, 0};
    return {ctx->dyncfg.buffer, static_cast<size_t>(len)};
}

// A partition view over the whole image; 1 when the image does not decode.
// Every edit is made through a fresh view, so a view never outlives the
// change made through it.
int open_view(image img, nvram_partition_t* part) {
    *part = nvram_partition_t{};
    // An empty image is refused before decoding, so tlv_init_partition_from_buffer is never handed
    // a null or zero-length buffer.
    if (img.data == nullptr || img.size == 0)
        return 1;
    // Any decode status other than TLV_OK collapses to 1. Callers that return a TLV status, such
    // as find_item and write_value, turn that 1 into TLV_INVALID.
    return tlv_init_partition_from_buffer(part, img.data, img.size) == TLV_OK ? 0 : 1;
}

// A freshly opened view puts the search at the start of the partition, so tlv_find stops on the
// first matching item. The cursor in `part` stays on that item for tlv_item, tlv_length or
// tlv_delete_from_partition.
tlv_status find_item(image img, nvram_partition_t* part, uint32_t tag) {
    if (open_view(img, part) != 0)
        return TLV_INVALID;
    return tlv_find(&part->tlv_cursor, tag);
}

// Copies the value of the first item with `tag` into `value`. Bytes the stored
// item lacks (a record shorter than its layout) are left as the caller set
// them; bytes beyond `size` are not read. false when the item is missing or
// the image does not decode.
bool read_value(image img, uint32_t tag, void* value, size_t size) {
    nvram_partition_t part;
    // Decodes and searches in one call and leaves part.tlv_cursor on the item, so its stored
    // length can be read next.
    uint32_t* item = find_struct_for_tag(tag, &part, img.data, img.size);
    if (item == nullptr)
        return false;
    const size_t stored = tlv_length(&part.tlv_cursor);
    // Copies the smaller of the stored length and `size`. A 4-byte stored value read into a
    // 16-byte value part fills only its first 4 bytes. A 20-byte stored value copies just 16.
    std::memcpy(value, reinterpret_cast<uint8_t*>(item) + ITEM_HEADER_SIZE, std::min(stored, size));
    return true;
}

// Updates the first item with `tag`, or appends one; TLV_INVALID when the
// image does not decode.
tlv_status write_value(image img, uint32_t tag, const void* value, size_t size) {
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return TLV_INVALID;
    return tlv_update_or_append_to_partition(&part, tag, value, size);
}

// Deletes the first item with `tag` when present. TLV_NOT_FOUND when absent,
// else the search or deletion status.
tlv_status delete_item(image img, uint32_t tag) {
    nvram_partition_t part;
    // A decode failure (TLV_INVALID) or a failed search is returned as it stands, and no deletion
    // is tried.
    const tlv_status rc = find_item(img, &part, tag);
    if (rc != TLV_OK)
        return rc;
    // The cursor still sits on the item find_item matched, so the deletion acts on that item.
    return tlv_delete_from_partition(&part.tlv_cursor);
}

int setter_code(tlv_status status) {
    // TLV_INVALID is mapped to 1 ahead of the generic conversion. A write on an undecodable image
    // therefore reports the same 1 as the view-based setters further down.
    return status == TLV_INVALID ? 1 : tlv_status_number(status);
}

// True only for TLV_OK. An undecodable image and an absent item both read as false.
bool item_exists(image img, uint32_t tag) {
    nvram_partition_t part;
    return find_item(img, &part, tag) == TLV_OK;
}

} // namespace dyncfg

using namespace dyncfg;

namespace {

// Field access for the two field kinds of the records.
constexpr uint8_t field_get(const uint8_t& f) {
    return f;
}
// Decodes the two stored bytes low byte first, so the value is the same on any host. The return
// type has the field's own width, which the all-ones test in get_adapter_field relies on.
constexpr uint16_t field_get(const dyncfg_le16& f) {
    return f.get();
}
constexpr uint32_t field_get(const dyncfg_le32& f) {
    return f.get();
}
// The field_put overloads write in the same little-endian order, so a value set and then read back
// through field_get comes back unchanged.
constexpr void field_put(uint8_t& f, uint8_t v) {
    f = v;
}
constexpr void field_put(dyncfg_le16& f, uint16_t v) {
    f.set(v);
}
constexpr void field_put(dyncfg_le32& f, uint32_t v) {
    f.set(v);
}

// For types narrower than int, ~T{0} is promoted to int. The cast brings the result back to T's
// width: 0xFF for uint8_t, 0xFFFF for uint16_t, 0xFFFFFFFF for uint32_t.
template <class T> constexpr T all_ones() {
    return static_cast<T>(~T{0});
}

// Adapter-wide field: the default when the record is missing or the field is
// all ones for its width.
template <class Rec, class Field, class Value>
void get_adapter_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value* out,
                       Value def) {
    TW_REQUIRE(out != nullptr);
    // load_record fills the record with 0xFF first. A stored item too short to hold this field
    // therefore reads as all ones here and also yields `def`.
    Rec rec;
    if (!load_record(image_of(ctx), tag, &rec)) {
        *out = def;
        return;
    }
    // `v` has the field's width, not Value's. For max_pf_number, a stored 0xFFFF is compared as
    // uint16_t before any cast to int16_t, so it returns `def` rather than -1.
    const auto v = field_get(rec.*field);
    *out = v == all_ones<decltype(v)>() ? def : static_cast<Value>(v);
}

// Indexed field: the default only when the record is missing.
template <class Rec, class Field, class Value>
void get_indexed_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value* out,
                       Value def) {
    TW_REQUIRE(out != nullptr);
    // The value is cast to Value exactly as stored, even when it is all ones. A per-PF record that
    // exists but ends before vectors_per_vf reads that field as 0xFFFF, not `def`.
    Rec rec;
    *out = load_record(image_of(ctx), tag, &rec) ? static_cast<Value>(field_get(rec.*field)) : def;
}

// Changes one field, keeping the rest of the stored record (all 0xFF in a new one).
template <class Rec, class Field, class Value>
int set_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value v) {
    const image img = image_of(ctx);
    Rec rec;
    // The load result is ignored. A missing record keeps the header and 0xFF fill from
    // default_struct_initialise. An undecodable image reappears as 1 from store_record.
    load_record(img, tag, &rec);
    field_put(rec.*field, v);
    // The whole value part is written (sizeof(Rec) less the 8 header bytes), so the item is stored
    // at the record's full layout length.
    return store_record(img, tag, rec);
}

} // namespace

// ---------------------------------------------------------------------------
// Records

void default_struct_initialise(void* rec, size_t size, uint32_t tag) {
    TW_REQUIRE(rec != nullptr && size >= ITEM_HEADER_SIZE);
    auto* bytes = static_cast<uint8_t*>(rec);
    std::memset(bytes, 0xFF, size);
    // The tag and the value length are written little-endian over the 0xFF fill. For the 24-byte
    // tlv_per_pf_pcie_config the length field becomes 16.
    tw_store_le32(bytes, tag);
    tw_store_le32(bytes + 4, static_cast<uint32_t>(size - ITEM_HEADER_SIZE));
}

void tlv_per_pf_pcie_config_initialise(tlv_per_pf_pcie_config* rec, unsigned pf) {
    // Starts from the all-0xFF image, so the fields not set below, such as port_allocation,
    // vf_base, supp_pagesz and msix_vec_base, keep 0xFF.
    default_struct_initialise(rec, sizeof *rec, TLV_TAG_PER_PF_PCIE_CONFIG(pf));
    rec->vfs_total = 0;
    rec->vectors_per_pf.set(32);
    rec->vectors_per_vf.set(8);
    rec->pf_bar0_aperture = 8;
    rec->pf_bar2_aperture = 23;
    rec->vf_bar0_aperture = 20;
}

uint32_t* find_struct_for_tag(uint32_t tag, nvram_partition_t* part, uint8_t* buffer,
                              size_t length) {
    TW_REQUIRE(part != nullptr);
    // A buffer that does not decode has no records; its setters fail with 1.
    if (find_item({buffer, length}, part, tag) != TLV_OK)
        return nullptr;
    // tlv_item gives the item's header word. Callers skip ITEM_HEADER_SIZE bytes to reach the
    // value, as read_value does.
    return static_cast<uint32_t*>(tlv_item(&part->tlv_cursor));
}

// ---------------------------------------------------------------------------
// Adapter-wide fields

void gpxe_dyncfg_get_firmware_variant(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_FIRMWARE_OPTIONS, &tlv_firmware_options::firmware_variant, out,
                      def);
}
int gpxe_dyncfg_set_firmware_variant(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_FIRMWARE_OPTIONS, &tlv_firmware_options::firmware_variant, value);
}

// A stored 0xFFFF is reported as `def`, so a real -1 written by the setter cannot be told apart
// from an unset field.
void gpxe_dyncfg_get_max_pf_number(twgpxe_context* ctx, int16_t* out, int16_t def) {
    get_adapter_field(ctx, TLV_TAG_PCIE_CONFIG, &tlv_pcie_config::max_pf_number, out, def);
}
int gpxe_dyncfg_set_max_pf_number(twgpxe_context* ctx, int16_t value) {
    // The explicit cast stores -1 as 0xFFFF, the same bytes as an unset field.
    return set_field(ctx, TLV_TAG_PCIE_CONFIG, &tlv_pcie_config::max_pf_number,
                     static_cast<uint16_t>(value));
}

void gpxe_dyncfg_get_vf_aper(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
    get_adapter_field(ctx, TLV_TAG_PCIE_CONFIG, &tlv_pcie_config::vf_aper, out, def);
}
int gpxe_dyncfg_set_vf_aper(twgpxe_context* ctx, uint16_t value) {
    return set_field(ctx, TLV_TAG_PCIE_CONFIG, &tlv_pcie_config::vf_aper, value);
}

void gpxe_dyncfg_get_port_mode(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_GLOBAL_PORT_MODE, &tlv_global_port_mode::port_mode, out, def);
}
int gpxe_dyncfg_set_port_mode(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_GLOBAL_PORT_MODE, &tlv_global_port_mode::port_mode, value);
}

void gpxe_dyncfg_get_privilege_mask_add(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_PRIVILEGE_MASK_ADD, &tlv_privilege_mask_add::privilege_mask_add,
                      out, def);
}
int gpxe_dyncfg_set_privilege_mask_add(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_PRIVILEGE_MASK_ADD, &tlv_privilege_mask_add::privilege_mask_add,
                     value);
}

void gpxe_dyncfg_get_privilege_mask_rem(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_PRIVILEGE_MASK_REM, &tlv_privilege_mask_rem::privilege_mask_rem,
                      out, def);
}
int gpxe_dyncfg_set_privilege_mask_rem(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_PRIVILEGE_MASK_REM, &tlv_privilege_mask_rem::privilege_mask_rem,
                     value);
}

void gpxe_dyncfg_get_pf_privilege_mask(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS,
                      &tlv_privilege_mask_add_all_pfs::privilege_mask_add, out, def);
}
int gpxe_dyncfg_set_pf_privilege_mask(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS,
                     &tlv_privilege_mask_add_all_pfs::privilege_mask_add, value);
}

void gpxe_dyncfg_get_ocsd(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_OCSD, &tlv_ocsd::mode, out, def);
}
int gpxe_dyncfg_set_ocsd(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_OCSD, &tlv_ocsd::mode, value);
}

// The rx size, the tx size and vi_count share the descriptor-cache record. Each setter reloads the
// whole record and keeps the other two fields as stored.
void gpxe_dyncfg_get_rx_dc_size(twgpxe_context* ctx, uint8_t* out, uint8_t def) {
    get_adapter_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
                      &tlv_descriptor_cache_config::rx_desc_cache_size, out, def);
}
int gpxe_dyncfg_set_rx_dc_size(twgpxe_context* ctx, uint8_t value) {
    return set_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
                     &tlv_descriptor_cache_config::rx_desc_cache_size, value);
}

void gpxe_dyncfg_get_tx_dc_size(twgpxe_context* ctx, uint8_t* out, uint8_t def) {
    get_adapter_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
                      &tlv_descriptor_cache_config::tx_desc_cache_size, out, def);
}
int gpxe_dyncfg_set_tx_dc_size(twgpxe_context* ctx, uint8_t value) {
    return set_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
                     &tlv_descriptor_cache_config::tx_desc_cache_size, value);
}

void gpxe_dyncfg_get_vi_count(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
    get_adapter_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG, &tlv_descriptor_cache_config::vi_count,
                      out, def);
}
int gpxe_dyncfg_set_vi_count(twgpxe_context* ctx, uint16_t value) {
    return set_field(ctx, TLV_TAG_DESCRIPTOR_CACHE_CONFIG, &tlv_descriptor_cache_config::vi_count,
                     value);
}

void gpxe_dyncfg_get_event_merge_timeout(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_RX_EVENT_MERGING_CONFIG,
                      &tlv_rx_event_merging_config::timeout_ns, out, def);
}
int gpxe_dyncfg_set_event_merge_timeout(twgpxe_context* ctx, uint32_t value) {
    // timeout_ns is the second value word of the record. max_events has no accessor here and is
    // kept across sets by set_field.
    return set_field(ctx, TLV_TAG_RX_EVENT_MERGING_CONFIG, &tlv_rx_event_merging_config::timeout_ns,
                     value);
}

void gpxe_dyncfg_get_sensor_set(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    get_adapter_field(ctx, TLV_TAG_ALTERNATE_SENSOR_LIMITS, &tlv_alternate_sensor_limits::index,
                      out, def);
}
int gpxe_dyncfg_set_sensor_set(twgpxe_context* ctx, uint32_t value) {
    return set_field(ctx, TLV_TAG_ALTERNATE_SENSOR_LIMITS, &tlv_alternate_sensor_limits::index,
                     value);
}

// ---------------------------------------------------------------------------
// Indexed fields

void gpxe_dyncfg_get_pf_vlan(twgpxe_context* ctx, unsigned pf, uint32_t* out, uint32_t def) {
    // The PF index is added to the tag base, so each PF's VLAN is a separate item. A PF without an
    // item reads as `def`.
    get_indexed_field(ctx, TLV_TAG_VPORT_VLAN_TAG(pf), &tlv_vport_vlan_tag::vlan_tag, out, def);
}
int gpxe_dyncfg_set_pf_vlan(twgpxe_context* ctx, unsigned pf, uint32_t value) {
    return set_field(ctx, TLV_TAG_VPORT_VLAN_TAG(pf), &tlv_vport_vlan_tag::vlan_tag, value);
}

void gpxe_dyncfg_get_per_pf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t* out,
                                       uint16_t def) {
    get_indexed_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vectors_per_pf,
                      out, def);
}
int gpxe_dyncfg_set_per_pf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t value) {
    return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vectors_per_pf,
                     value);
}

void gpxe_dyncfg_get_per_pf_vf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t* out,
                                          uint16_t def) {
    get_indexed_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vectors_per_vf,
                      out, def);
}
int gpxe_dyncfg_set_per_pf_vf_msix_limit(twgpxe_context* ctx, unsigned pf, uint16_t value) {
    return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vectors_per_vf,
                     value);
}

void gpxe_dyncfg_get_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t* out, uint8_t def) {
    get_indexed_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vfs_total, out,
                      def);
}
int gpxe_dyncfg_set_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t value) {
    return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vfs_total,
                     value);
}

void gpxe_dyncfg_get_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t* out,
                                       uint32_t def) {
    get_indexed_field(ctx, TLV_TAG_VSWITCH_TYPE(port), &tlv_vswitch_type::vswitch_type, out, def);
}
int gpxe_dyncfg_set_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t value) {
    return set_field(ctx, TLV_TAG_VSWITCH_TYPE(port), &tlv_vswitch_type::vswitch_type, value);
}

// Only port_allocation changes. The other per-PF fields keep their stored values, or 0xFF in a new
// record.
int gpxe_dyncfg_set_port_allocation(twgpxe_context* ctx, unsigned pf, uint8_t port) {
    return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::port_allocation,
                     port);
}

// ---------------------------------------------------------------------------
// Other items

int gpxe_dyncfg_get_l3xudp_ports(twgpxe_context* ctx, uint16_t* ports, unsigned* count) {
    TW_REQUIRE(ports != nullptr && count != nullptr);
    const image img = image_of(ctx);
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    *count = 0;
    // A missing list is not an error: count stays 0 and 0 is returned.
    if (tlv_find(&part.tlv_cursor, TLV_TAG_L3XUDP_PORTS) != TLV_OK)
        return 0;
    const auto* value = static_cast<const uint8_t*>(tlv_value(&part.tlv_cursor));
    // The caller has room for DYNCFG_L3XUDP_PORTS_MAX ports; a longer stored
    // list is reported by its first ports only, and an odd byte is ignored.
    const size_t stored = tlv_length(&part.tlv_cursor) / 2;
    const size_t n = std::min<size_t>(stored, DYNCFG_L3XUDP_PORTS_MAX);
    for (size_t i = 0; i < n; ++i)
        ports[i] = tw_load_le16(value + 2 * i);
    *count = static_cast<unsigned>(n);
    return 0;
}

int gpxe_dyncfg_set_l3xudp_ports(twgpxe_context* ctx, const uint16_t* ports, unsigned count) {
    TW_REQUIRE(ports != nullptr || count == 0);
    // Only the room of the option layer's list is ever read.
    const unsigned n = std::min(count, DYNCFG_L3XUDP_PORTS_MAX);
    uint8_t value[2 * DYNCFG_L3XUDP_PORTS_MAX];
    for (unsigned i = 0; i < n; ++i)
        tw_store_le16(value + 2 * i, ports[i]);
    // The item is rewritten with exactly 2*n bytes. A count of 0 stores an empty list item rather
    // than deleting it, and a count of 20 stores 16 ports in 32 bytes.
    return setter_code(write_value(image_of(ctx), TLV_TAG_L3XUDP_PORTS, value, 2 * n));
}

int gpxe_dyncfg_get_bundle_update(twgpxe_context* ctx, uint32_t* disabled) {
    TW_REQUIRE(disabled != nullptr);
    nvram_partition_t part;
    // An undecodable image gives EIO here, unlike the 1 most other accessors return. A present
    // item reports 1, an absent one 0.
    if (open_view(image_of(ctx), &part) != 0)
        return EIO;
    *disabled = tlv_find(&part.tlv_cursor, TLV_TAG_BUNDLE_UPDATE_DISABLED) == TLV_OK ? 1 : 0;
    return 0;
}

int gpxe_dyncfg_set_bundle_update(twgpxe_context* ctx, uint32_t disabled) {
    const image img = image_of(ctx);
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    if (disabled != 0) {
        // A zero-length value is enough because the item's presence is the flag. Any failing
        // status becomes EIO.
        const tlv_status rc =
            tlv_update_or_append_to_partition(&part, TLV_TAG_BUNDLE_UPDATE_DISABLED, nullptr, 0);
        return rc == TLV_OK ? 0 : EIO;
    }
    // Clearing deletes the item if it is found. An absent item already means enabled, so that case
    // also returns 0.
    switch (tlv_find(&part.tlv_cursor, TLV_TAG_BUNDLE_UPDATE_DISABLED)) {
    case TLV_OK:
        tlv_delete_from_partition(&part.tlv_cursor);
        return 0;
    case TLV_NOT_FOUND:
        return 0;
    // TLV_NO_SPACE from the search maps to ENOSPC. Any other search status becomes EINVAL.
    case TLV_NO_SPACE:
        return ENOSPC;
    default:
        return EINVAL;
    }
}

int twgpxe_zero_dyncfg_preset(twgpxe_context* ctx) {
    nvram_partition_t part;
    if (open_view(image_of(ctx), &part) != 0)
        return 1;
    // Works on the partition header through the view, and the status goes through setter_code like
    // the record setters.
    return setter_code(tlv_zero_partition_preset(&part));
}

int twgpxe_set_bypass_privilege(twgpxe_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    // Families without the insecure-filters option are left untouched and report success.
    if (twgpxe_find_option_location(ctx, TWGPXE_TAG_INSECURE_FILTERS) ==
        twgpxe_location_nonexistent)
        return 0;
    uint32_t mask;
    // With a default of 0, a missing or all-ones mask starts from no bits. A stored 0x1 becomes
    // 0x5, while a missing record or a stored 0xFFFFFFFF becomes 0x4.
    gpxe_dyncfg_get_privilege_mask_add(ctx, &mask, 0);
    return gpxe_dyncfg_set_privilege_mask_add(ctx, mask | DYNCFG_PRIVILEGE_BYPASS);
}
