#include "twgpxe/dyncfg_accessors.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "twgpxe/gpxeapi.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "utils/utils.h"

namespace {

constexpr size_t ITEM_HEADER_SIZE = 8;

// The dynamic configuration a context works on.
struct image {
  uint8_t* data;
  size_t size;
};

image image_of(twgpxe_context* ctx) {
  TW_REQUIRE(ctx != nullptr);
  const int len = ctx->dyncfg.length;
  if (ctx->dyncfg.buffer == nullptr || len <= 0) return {nullptr, 0};
  return {ctx->dyncfg.buffer, static_cast<size_t>(len)};
}

// A partition view over the whole image; 1 when the image does not decode.
// Every edit is made through a fresh view, so a view never outlives the
// change made through it.
int open_view(image img, nvram_partition_t* part) {
  *part = nvram_partition_t{};
  if (img.data == nullptr || img.size == 0) return 1;
  return tlv_init_partition_from_buffer(part, img.data, img.size) == 0 ? 0 : 1;
}

// Finds the first item with `tag`; TLV status, the cursor on the item when 0.
int find_item(image img, nvram_partition_t* part, uint32_t tag) {
  if (open_view(img, part) != 0) return 1;
  return tlv_find(&part->tlv_cursor, tag);
}

// Copies the value of the first item with `tag` into `value`. Bytes the stored
// item lacks (a record shorter than its layout) are left as the caller set
// them; bytes beyond `size` are not read. false when the item is missing or
// the image does not decode.
bool read_value(image img, uint32_t tag, void* value, size_t size) {
  nvram_partition_t part;
  uint32_t* item = find_struct_for_tag(tag, &part, img.data, img.size);
  if (item == nullptr) return false;
  const size_t stored = tlv_length(&part.tlv_cursor);
  std::memcpy(value, reinterpret_cast<uint8_t*>(item) + ITEM_HEADER_SIZE, std::min(stored, size));
  return true;
}

// Updates the first item with `tag`, or appends one; TLV status, 1 when the
// image does not decode.
int write_value(image img, uint32_t tag, const void* value, size_t size) {
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  return tlv_update_or_append_to_partition(&part, tag, value, size);
}

// Deletes the first item with `tag` when present. TLV_NOT_FOUND when absent,
// else the search or deletion status.
int delete_item(image img, uint32_t tag) {
  nvram_partition_t part;
  const int rc = find_item(img, &part, tag);
  if (rc != TLV_OK) return rc;
  return tlv_delete_from_partition(&part.tlv_cursor);
}

bool item_exists(image img, uint32_t tag) {
  nvram_partition_t part;
  return find_item(img, &part, tag) == TLV_OK;
}

// Records are byte images of whole items; their value starts after the header.
template <class Rec> uint8_t* value_of(Rec* rec) {
  return reinterpret_cast<uint8_t*>(rec) + ITEM_HEADER_SIZE;
}
template <class Rec> const uint8_t* value_of(const Rec* rec) {
  return reinterpret_cast<const uint8_t*>(rec) + ITEM_HEADER_SIZE;
}
template <class Rec> constexpr size_t value_size() { return sizeof(Rec) - ITEM_HEADER_SIZE; }

// Loads a record; a missing one, and any bytes a short one lacks, read as 0xFF.
template <class Rec> bool load_record(image img, uint32_t tag, Rec* rec) {
  default_struct_initialise(rec, sizeof(Rec), tag);
  return read_value(img, tag, value_of(rec), value_size<Rec>());
}

template <class Rec> int store_record(image img, uint32_t tag, const Rec& rec) {
  return write_value(img, tag, value_of(&rec), value_size<Rec>());
}

// Field access for the two field kinds of the records.
constexpr uint8_t field_get(const uint8_t& f) { return f; }
constexpr uint16_t field_get(const dyncfg_le16& f) { return f.get(); }
constexpr uint32_t field_get(const dyncfg_le32& f) { return f.get(); }
constexpr void field_put(uint8_t& f, uint8_t v) { f = v; }
constexpr void field_put(dyncfg_le16& f, uint16_t v) { f.set(v); }
constexpr void field_put(dyncfg_le32& f, uint32_t v) { f.set(v); }

template <class T> constexpr T all_ones() { return static_cast<T>(~T{0}); }

// Adapter-wide field: the default when the record is missing or the field is
// all ones for its width.
template <class Rec, class Field, class Value>
void get_adapter_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value* out,
                       Value def) {
  TW_REQUIRE(out != nullptr);
  Rec rec;
  if (!load_record(image_of(ctx), tag, &rec)) {
    *out = def;
    return;
  }
  const auto v = field_get(rec.*field);
  *out = v == all_ones<decltype(v)>() ? def : static_cast<Value>(v);
}

// Indexed field: the default only when the record is missing.
template <class Rec, class Field, class Value>
void get_indexed_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value* out,
                       Value def) {
  TW_REQUIRE(out != nullptr);
  Rec rec;
  *out = load_record(image_of(ctx), tag, &rec) ? static_cast<Value>(field_get(rec.*field)) : def;
}

// Changes one field, keeping the rest of the stored record (all 0xFF in a new one).
template <class Rec, class Field, class Value>
int set_field(twgpxe_context* ctx, uint32_t tag, Field Rec::*field, Value v) {
  const image img = image_of(ctx);
  Rec rec;
  load_record(img, tag, &rec);
  field_put(rec.*field, v);
  return store_record(img, tag, rec);
}

tw_device_family family_of(twgpxe_context* ctx) {
  return tw_get_device_family(ctx->device_info.pci_device_id);
}

tw_device_chip chip_of(twgpxe_context* ctx) {
  return tw_get_device_chip(ctx->device_info.pci_device_id);
}

uint32_t stored_port_mode(twgpxe_context* ctx) {
  uint32_t mode;
  gpxe_dyncfg_get_port_mode(ctx, &mode, TW_PORT_MODE_DEFAULT);
  return mode;
}

unsigned port_count(twgpxe_context* ctx) {
  return get_port_count(family_of(ctx), stored_port_mode(ctx), ctx->device_info.subtype);
}

void log_error(const char* text) { twgpxe_log_if(twgpxe_lt_error, text); }

// This context's physical port. false when there is none to work on: the
// lookup failed (`*rc` holds why) or the port is disabled in the current port
// mode (`*rc` is 0).
bool port_of_context(twgpxe_context* ctx, uint8_t* port, int* rc) {
  *rc = infer_port_number(ctx, port);
  return *rc == 0 && *port != DYNCFG_NO_PORT;
}

// The port-level accessors apply a change to every PF of this context's port.
template <class Value>
int set_on_port_pfs(twgpxe_context* ctx, int (*set)(twgpxe_context*, unsigned, Value),
                    Value value) {
  uint8_t port;
  int rc;
  if (!port_of_context(ctx, &port, &rc)) return rc;
  for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
    uint8_t pf_port;
    rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &pf_port, DYNCFG_NO_PORT);
    if (rc != 0) return rc;
    if (pf_port != port) continue;
    rc = set(ctx, slot, value);
    if (rc != 0) return rc;
  }
  return 0;
}

// The per-PF record of this context's port's first PF, or nothing.
bool first_pf_of_port(twgpxe_context* ctx, tlv_per_pf_pcie_config* rec) {
  uint8_t port;
  int rc;
  if (!port_of_context(ctx, &port, &rc)) return false;
  int slot;
  if (find_nth_pf_on_port(ctx, 1, port, &slot) != 0) return false;
  return load_record(image_of(ctx), TLV_TAG_PER_PF_PCIE_CONFIG(static_cast<unsigned>(slot)), rec);
}

bool pf_exists(image img, unsigned slot) {
  return slot < DYNCFG_MAX_PFS && item_exists(img, TLV_TAG_PER_PF_PCIE_CONFIG(slot));
}

} // namespace

// ---------------------------------------------------------------------------
// Records

void default_struct_initialise(void* rec, size_t size, uint32_t tag) {
  TW_REQUIRE(rec != nullptr && size >= ITEM_HEADER_SIZE);
  auto* bytes = static_cast<uint8_t*>(rec);
  std::memset(bytes, 0xFF, size);
  tw_store_le32(bytes, tag);
  tw_store_le32(bytes + 4, static_cast<uint32_t>(size - ITEM_HEADER_SIZE));
}

void tlv_per_pf_pcie_config_initialise(tlv_per_pf_pcie_config* rec, unsigned pf) {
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
  if (find_item({buffer, length}, part, tag) != TLV_OK) return nullptr;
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

void gpxe_dyncfg_get_max_pf_number(twgpxe_context* ctx, int16_t* out, int16_t def) {
  get_adapter_field(ctx, TLV_TAG_PCIE_CONFIG, &tlv_pcie_config::max_pf_number, out, def);
}
int gpxe_dyncfg_set_max_pf_number(twgpxe_context* ctx, int16_t value) {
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
  return set_field(ctx, TLV_TAG_RX_EVENT_MERGING_CONFIG, &tlv_rx_event_merging_config::timeout_ns,
                   value);
}

void gpxe_dyncfg_get_sensor_set(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
  get_adapter_field(ctx, TLV_TAG_ALTERNATE_SENSOR_LIMITS, &tlv_alternate_sensor_limits::index, out,
                    def);
}
int gpxe_dyncfg_set_sensor_set(twgpxe_context* ctx, uint32_t value) {
  return set_field(ctx, TLV_TAG_ALTERNATE_SENSOR_LIMITS, &tlv_alternate_sensor_limits::index,
                   value);
}

// ---------------------------------------------------------------------------
// Indexed fields

void gpxe_dyncfg_get_pf_vlan(twgpxe_context* ctx, unsigned pf, uint32_t* out, uint32_t def) {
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

void gpxe_dyncfg_get_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t* out,
                                     uint8_t def) {
  get_indexed_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vfs_total, out,
                    def);
}
int gpxe_dyncfg_set_per_pf_vf_count(twgpxe_context* ctx, unsigned pf, uint8_t value) {
  return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::vfs_total, value);
}

void gpxe_dyncfg_get_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t* out,
                                       uint32_t def) {
  get_indexed_field(ctx, TLV_TAG_VSWITCH_TYPE(port), &tlv_vswitch_type::vswitch_type, out, def);
}
int gpxe_dyncfg_set_port_vswitch_type(twgpxe_context* ctx, unsigned port, uint32_t value) {
  return set_field(ctx, TLV_TAG_VSWITCH_TYPE(port), &tlv_vswitch_type::vswitch_type, value);
}

int gpxe_dyncfg_set_port_allocation(twgpxe_context* ctx, unsigned pf, uint8_t port) {
  return set_field(ctx, TLV_TAG_PER_PF_PCIE_CONFIG(pf), &tlv_per_pf_pcie_config::port_allocation,
                   port);
}

// ---------------------------------------------------------------------------
// Port-level accessors

void gpxe_dyncfg_get_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
  TW_REQUIRE(out != nullptr);
  tlv_per_pf_pcie_config rec;
  const bool found = first_pf_of_port(ctx, &rec);
  *out = found && rec.vectors_per_pf.get() != 0xFFFF ? rec.vectors_per_pf.get() : def;
}

void gpxe_dyncfg_get_vf_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
  TW_REQUIRE(out != nullptr);
  tlv_per_pf_pcie_config rec;
  const bool found = first_pf_of_port(ctx, &rec);
  *out = found && rec.vectors_per_vf.get() != 0xFFFF ? rec.vectors_per_vf.get() : def;
}

void gpxe_dyncfg_get_vf_count(twgpxe_context* ctx, uint8_t* out, uint8_t def) {
  TW_REQUIRE(out != nullptr);
  tlv_per_pf_pcie_config rec;
  const bool found = first_pf_of_port(ctx, &rec);
  *out = found && rec.vfs_total != 0xFF ? rec.vfs_total : def;
}

int gpxe_dyncfg_set_msix_limit(twgpxe_context* ctx, uint16_t value) {
  return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_msix_limit, value);
}

int gpxe_dyncfg_set_vf_msix_limit(twgpxe_context* ctx, uint16_t value) {
  return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_vf_msix_limit, value);
}

int gpxe_dyncfg_set_vf_count(twgpxe_context* ctx, uint8_t value) {
  return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_vf_count, value);
}

int gpxe_dyncfg_get_vswitch_type(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
  TW_REQUIRE(out != nullptr);
  uint8_t port;
  int rc;
  *out = def;
  if (port_of_context(ctx, &port, &rc)) gpxe_dyncfg_get_port_vswitch_type(ctx, port, out, def);
  return rc;
}

int gpxe_dyncfg_set_vswitch_type(twgpxe_context* ctx, uint32_t value) {
  uint8_t port;
  int rc;
  if (!port_of_context(ctx, &port, &rc)) return rc;
  return gpxe_dyncfg_set_port_vswitch_type(ctx, port, value);
}

int gpxe_dyncfg_get_pf_count(twgpxe_context* ctx, int16_t* out, int16_t def) {
  TW_REQUIRE(out != nullptr);
  uint8_t port;
  int rc;
  *out = def;
  if (port_of_context(ctx, &port, &rc)) get_per_port_pf_count(ctx, port, out, def);
  return rc;
}

int gpxe_dyncfg_set_pf_count(twgpxe_context* ctx, int16_t value) {
  uint8_t port;
  int rc;
  if (!port_of_context(ctx, &port, &rc)) return rc;
  return set_per_port_pf_count(ctx, port, value);
}

// ---------------------------------------------------------------------------
// Other items

int gpxe_dyncfg_get_l3xudp_ports(twgpxe_context* ctx, uint16_t* ports, unsigned* count) {
  TW_REQUIRE(ports != nullptr && count != nullptr);
  const image img = image_of(ctx);
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  *count = 0;
  if (tlv_find(&part.tlv_cursor, TLV_TAG_L3XUDP_PORTS) != TLV_OK) return 0;
  const auto* value = static_cast<const uint8_t*>(tlv_value(&part.tlv_cursor));
  // The caller has room for DYNCFG_L3XUDP_PORTS_MAX ports; a longer stored
  // list is reported by its first ports only, and an odd byte is ignored.
  const size_t stored = tlv_length(&part.tlv_cursor) / 2;
  const size_t n = std::min<size_t>(stored, DYNCFG_L3XUDP_PORTS_MAX);
  for (size_t i = 0; i < n; ++i) ports[i] = tw_load_le16(value + 2 * i);
  *count = static_cast<unsigned>(n);
  return 0;
}

int gpxe_dyncfg_set_l3xudp_ports(twgpxe_context* ctx, const uint16_t* ports, unsigned count) {
  TW_REQUIRE(ports != nullptr || count == 0);
  // Only the room of the option layer's list is ever read.
  const unsigned n = std::min(count, DYNCFG_L3XUDP_PORTS_MAX);
  uint8_t value[2 * DYNCFG_L3XUDP_PORTS_MAX];
  for (unsigned i = 0; i < n; ++i) tw_store_le16(value + 2 * i, ports[i]);
  return write_value(image_of(ctx), TLV_TAG_L3XUDP_PORTS, value, 2 * n);
}

int gpxe_dyncfg_get_bundle_update(twgpxe_context* ctx, uint32_t* disabled) {
  TW_REQUIRE(disabled != nullptr);
  nvram_partition_t part;
  if (open_view(image_of(ctx), &part) != 0) return EIO;
  *disabled = tlv_find(&part.tlv_cursor, TLV_TAG_BUNDLE_UPDATE_DISABLED) == TLV_OK ? 1 : 0;
  return 0;
}

int gpxe_dyncfg_set_bundle_update(twgpxe_context* ctx, uint32_t disabled) {
  const image img = image_of(ctx);
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  if (disabled != 0) {
    const int rc = tlv_update_or_append_to_partition(&part, TLV_TAG_BUNDLE_UPDATE_DISABLED,
                                                     nullptr, 0);
    return rc == TLV_OK ? 0 : EIO;
  }
  switch (tlv_find(&part.tlv_cursor, TLV_TAG_BUNDLE_UPDATE_DISABLED)) {
  case TLV_OK:
    tlv_delete_from_partition(&part.tlv_cursor);
    return 0;
  case TLV_NOT_FOUND:
    return 0;
  case TLV_NO_SPACE:
    return ENOSPC;
  default:
    return EINVAL;
  }
}

int twgpxe_zero_dyncfg_preset(twgpxe_context* ctx) {
  nvram_partition_t part;
  if (open_view(image_of(ctx), &part) != 0) return 1;
  return tlv_zero_partition_preset(&part);
}

int twgpxe_set_bypass_privilege(twgpxe_context* ctx) {
  TW_REQUIRE(ctx != nullptr);
  if (twgpxe_find_option_location(ctx, TWGPXE_TAG_INSECURE_FILTERS) ==
      twgpxe_location_nonexistent)
    return 0;
  uint32_t mask;
  gpxe_dyncfg_get_privilege_mask_add(ctx, &mask, 0);
  return gpxe_dyncfg_set_privilege_mask_add(ctx, mask | DYNCFG_PRIVILEGE_BYPASS);
}

// ---------------------------------------------------------------------------
// Physical-function layout

int get_effective_port_mode(twgpxe_context* ctx, uint32_t* mode) {
  TW_REQUIRE(mode != nullptr);
  return tw_effective_port_mode(stored_port_mode(ctx), ctx->device_info.subtype, mode);
}

int get_stride(twgpxe_context* ctx, unsigned* stride) {
  TW_REQUIRE(ctx != nullptr && stride != nullptr);
  TW_REQUIRE(tw_get_device_arch(ctx->device_info.pci_device_id) == TW_ARCH_NOVA);
  uint32_t mode;
  if (get_effective_port_mode(ctx, &mode) != 0) return EINVAL;
  const tw_device_chip chip = chip_of(ctx);
  switch (family_of(ctx)) {
  case TW_FAMILY_CEDAR:
    if ((chip != TW_CHIP_CRESS && chip != TW_CHIP_CUMIN) || mode > 4) return EINVAL;
    if (mode == 2 || mode == 3) {
      // Mode 3 on a CRESS chip has no defined layout.
      if (chip == TW_CHIP_CRESS && mode == 3) return EINVAL;
      *stride = chip == TW_CHIP_CUMIN ? 2 : 1;
    } else {
      *stride = 1;
    }
    return 0;
  case TW_FAMILY_DAMSON:
    switch (mode) {
    case 0: case 1: case 2: case 4: case 5: case 8: case 22:
      *stride = 1;
      return 0;
    case 3:
      *stride = 2;
      return 0;
    default:
      return EINVAL;
    }
  case TW_FAMILY_DAMSON2:
    *stride = 1;
    return 0;
  default:
    return EINVAL;
  }
}

int get_one_port_per_core_mode(twgpxe_context* ctx, int* flag) {
  TW_REQUIRE(ctx != nullptr && flag != nullptr);
  TW_REQUIRE(tw_get_device_arch(ctx->device_info.pci_device_id) == TW_ARCH_NOVA);
  uint32_t mode;
  if (get_effective_port_mode(ctx, &mode) != 0) return EINVAL;
  const tw_device_chip chip = chip_of(ctx);
  switch (family_of(ctx)) {
  case TW_FAMILY_CEDAR:
    if ((chip != TW_CHIP_CRESS && chip != TW_CHIP_CUMIN) || mode > 4) return EINVAL;
    if (mode == 2 || mode == 3)
      *flag = chip == TW_CHIP_CUMIN ? 1 : 0;
    else
      *flag = mode <= 1 ? 1 : 0;
    return 0;
  case TW_FAMILY_DAMSON:
  case TW_FAMILY_DAMSON2:
    if (mode <= 1 || mode == 10 || mode == 11 || mode == 22) {
      *flag = 1;
      return 0;
    }
    if ((mode >= 2 && mode <= 8) || (mode >= 12 && mode <= 18)) {
      *flag = 0;
      return 0;
    }
    return EINVAL;
  default:
    return EINVAL;
  }
}

int infer_port_number(twgpxe_context* ctx, uint8_t* port) {
  TW_REQUIRE(ctx != nullptr && port != nullptr);
  const unsigned count = port_count(ctx);
  if (count == 0) return EIO;
  if (ctx->device_info.port_index >= count) {
    // This port is disabled in the current port mode.
    *port = DYNCFG_NO_PORT;
    return 0;
  }
  unsigned stride;
  const int rc = get_stride(ctx, &stride);
  if (rc != 0) return rc;
  *port = static_cast<uint8_t>(ctx->device_info.port_index * stride);
  return 0;
}

int gpxe_dyncfg_get_port_allocation(twgpxe_context* ctx, unsigned slot, uint8_t* port,
                                    uint8_t def) {
  TW_REQUIRE(port != nullptr);
  tlv_per_pf_pcie_config rec;
  if (!load_record(image_of(ctx), TLV_TAG_PER_PF_PCIE_CONFIG(slot), &rec)) {
    *port = def;
    return 0;
  }
  *port = rec.port_allocation;
  if (rec.port_allocation != 0xFF) return 0;
  // Not recorded: PFs are dealt out to the ports in turn.
  const unsigned count = port_count(ctx);
  if (count == 0) return EIO;
  unsigned stride;
  const int rc = get_stride(ctx, &stride);
  if (rc != 0) return rc;
  *port = static_cast<uint8_t>(stride * (slot % count));
  return 0;
}

int find_nth_pf_on_port(twgpxe_context* ctx, int n, uint8_t port, int* slot) {
  TW_REQUIRE(slot != nullptr);
  const image img = image_of(ctx);
  int seen = 0;
  for (unsigned s = 0; s < DYNCFG_MAX_PFS; ++s) {
    if (!pf_exists(img, s)) continue;
    uint8_t pf_port;
    if (gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT) != 0) continue;
    if (pf_port == port && ++seen == n) {
      *slot = static_cast<int>(s);
      return 0;
    }
  }
  return -1;
}

void get_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t* count, int16_t def) {
  TW_REQUIRE(count != nullptr);
  const image img = image_of(ctx);
  int16_t n = 0;
  for (unsigned s = 0; s < DYNCFG_MAX_PFS; ++s) {
    if (!pf_exists(img, s)) continue;
    uint8_t pf_port;
    if (gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT) != 0) {
      *count = def;
      return;
    }
    if (pf_port == port) ++n;
  }
  *count = n == 0 ? def : n;
}

void get_total_pf_count(twgpxe_context* ctx, int16_t* total) {
  TW_REQUIRE(total != nullptr);
  int16_t sum = 0;
  for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port) {
    int16_t n;
    get_per_port_pf_count(ctx, static_cast<uint8_t>(port), &n, 0);
    sum = static_cast<int16_t>(sum + n);
  }
  *total = sum;
}

int update_total_pf_count(twgpxe_context* ctx) {
  int16_t total;
  get_total_pf_count(ctx, &total);
  return gpxe_dyncfg_set_max_pf_number(ctx, static_cast<int16_t>(total - 1));
}

int set_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t count) {
  const image img = image_of(ctx);
  if (count < 0) return EINVAL;
  int16_t old;
  get_per_port_pf_count(ctx, port, &old, 0);
  int first;
  if (find_nth_pf_on_port(ctx, 1, port, &first) != 0) first = DYNCFG_MAX_PFS;

  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  int create = count - old;
  int destroy = old - count;

  // New PFs take the highest free slots and copy the port's first PF; removal
  // takes the port's highest-numbered PFs first.
  for (int slot = DYNCFG_MAX_PFS - 1; slot >= 0; --slot) {
    const auto s = static_cast<unsigned>(slot);
    const uint32_t tag = TLV_TAG_PER_PF_PCIE_CONFIG(s);
    const int found = find_item(img, &part, tag);
    if (found == TLV_OK && destroy > 0) {
      uint8_t pf_port;
      const int rc = gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT);
      if (rc != 0) return rc;
      if (pf_port != port) continue;
      const int del = delete_item(img, tag);
      if (del != TLV_OK) return del;
      --destroy;
    } else if (found == TLV_NOT_FOUND && create > 0) {
      tlv_per_pf_pcie_config rec;
      if (!load_record(img, TLV_TAG_PER_PF_PCIE_CONFIG(static_cast<unsigned>(first)), &rec))
        tlv_per_pf_pcie_config_initialise(&rec, s);
      rec.port_allocation = port;
      const int rc = store_record(img, tag, rec);
      if (rc != TLV_OK) return rc;
      --create;
    } else if (found != TLV_OK && found != TLV_NOT_FOUND) {
      return found;
    }
  }
  if (create > 0 || destroy > 0) return EINVAL;
  return arrange_pfs(ctx);
}

int arrange_pfs(twgpxe_context* ctx) {
  const image img = image_of(ctx);
  const unsigned count = port_count(ctx);
  if (count == 0) return EIO;
  unsigned stride;
  int rc = get_stride(ctx, &stride);
  if (rc != 0) return rc;

  // Interleave: every port's first PF in port order, then every port's second, ...
  int slot = 0;
  for (int n = 1; n <= static_cast<int>(DYNCFG_MAX_PFS); ++n) {
    for (unsigned i = 0; i < count; ++i) {
      int k;
      if (find_nth_pf_on_port(ctx, n, static_cast<uint8_t>(i * stride), &k) != 0) continue;
      for (; k > slot; --k) {
        const auto hi = static_cast<unsigned>(k);
        rc = swap_pf_structs(img.data, img.size, TLV_TAG_PER_PF_PCIE_CONFIG(hi),
                             TLV_TAG_PER_PF_PCIE_CONFIG(hi - 1), DYNCFG_PER_PF_ITEM_SIZE);
        if (rc != 0) return rc;
        rc = swap_pf_structs(img.data, img.size, TLV_TAG_VPORT_VLAN_TAG(hi),
                             TLV_TAG_VPORT_VLAN_TAG(hi - 1), DYNCFG_VLAN_ITEM_SIZE);
        if (rc != 0) return rc;
      }
      ++slot;
    }
  }
  return 0;
}

int swap_pf_structs(uint8_t* buffer, size_t length, uint32_t tag1, uint32_t tag2,
                    size_t item_size) {
  TW_REQUIRE(item_size >= ITEM_HEADER_SIZE);
  const image img{buffer, length};
  const size_t value_len = item_size - ITEM_HEADER_SIZE;
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  try {
    // Each copy holds the standard value size: a short stored record is
    // completed with unset bytes, never read past its end.
    std::vector<uint8_t> copy1(value_len, 0xFF);
    std::vector<uint8_t> copy2(value_len, 0xFF);
    const bool had1 = read_value(img, tag1, copy1.data(), value_len);
    const bool had2 = read_value(img, tag2, copy2.data(), value_len);
    for (const uint32_t tag : {tag1, tag2}) {
      const int rc = delete_item(img, tag);
      if (rc != TLV_OK && rc != TLV_NOT_FOUND) return rc;
    }
    if (had1) {
      const int rc = write_value(img, tag2, copy1.data(), value_len);
      if (rc != TLV_OK) return rc;
    }
    if (had2) {
      const int rc = write_value(img, tag1, copy2.data(), value_len);
      if (rc != TLV_OK) return rc;
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

int create_or_destroy_ports(twgpxe_context* ctx) {
  const unsigned count = port_count(ctx);
  if (count == 0) return EIO;
  unsigned stride;
  int rc = get_stride(ctx, &stride);
  if (rc != 0) return rc;
  for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port) {
    const bool in_use = port / stride < count && port % stride == 0;
    const auto p = static_cast<uint8_t>(port);
    if (!in_use) {
      rc = set_per_port_pf_count(ctx, p, 0);
    } else {
      int16_t n;
      get_per_port_pf_count(ctx, p, &n, 0);
      rc = n <= 0 ? set_per_port_pf_count(ctx, p, 1) : 0;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int make_explicit_pfs(twgpxe_context* ctx) {
  const unsigned count = port_count(ctx);
  if (count == 0) return EIO;
  unsigned stride;
  int rc = get_stride(ctx, &stride);
  if (rc != 0) return rc;
  for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
    uint8_t port;
    rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &port, DYNCFG_NO_PORT);
    if (rc != 0) return rc;
    if (port != DYNCFG_NO_PORT) gpxe_dyncfg_set_port_allocation(ctx, slot, port);
  }
  for (unsigned i = 0; i < count; ++i) {
    const auto port = static_cast<uint8_t>(i * stride);
    int16_t n;
    get_per_port_pf_count(ctx, port, &n, 0);
    rc = set_per_port_pf_count(ctx, port, n > 0 ? n : 1);
    if (rc != 0) return rc;
  }
  return arrange_pfs(ctx);
}

int update_vf_base(uint8_t* buffer, size_t length) {
  const image img{buffer, length};
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  tlv_pcie_config pcie;
  if (!load_record(img, TLV_TAG_PCIE_CONFIG, &pcie)) return TLV_NOT_FOUND;
  const auto max_pf = static_cast<int16_t>(pcie.max_pf_number.get());
  if (max_pf < 0) return 0;

  // The VFs follow the PFs' own routing IDs in slot order; each PF records the
  // offset from its routing ID to its first VF.
  unsigned next = static_cast<unsigned>(max_pf) + 1;
  const unsigned last = std::min<unsigned>(static_cast<unsigned>(max_pf), DYNCFG_MAX_PFS - 1);
  for (unsigned slot = 0; slot <= last; ++slot) {
    tlv_per_pf_pcie_config rec;
    const uint32_t tag = TLV_TAG_PER_PF_PCIE_CONFIG(slot);
    if (!load_record(img, tag, &rec)) continue;
    if (rec.vfs_total == 0 || rec.vfs_total == 0xFF) continue;
    rec.vf_base = static_cast<uint8_t>(next - slot);
    const int rc = store_record(img, tag, rec);
    if (rc != TLV_OK) return rc;
    next += rec.vfs_total;
  }
  return 0;
}

int twgpxe_clear_per_port_dyncfg(twgpxe_context* ctx) {
  const image img = image_of(ctx);
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port)
    gpxe_dyncfg_set_port_vswitch_type(ctx, port, 0);
  for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
    for (const uint32_t tag : {TLV_TAG_VPORT_VLAN_TAG(slot), TLV_TAG_RATE_LIMIT(slot)}) {
      const int found = find_item(img, &part, tag);
      if (found == TLV_OK)
        tlv_delete_from_partition(&part.tlv_cursor);
      else if (found != TLV_NOT_FOUND)
        return found;
    }
  }
  return 0;
}

namespace {

// Deletes the per-slot item (VLAN tag or rate limit) of every PF of this
// context's port.
int clear_port_items(twgpxe_context* ctx, uint32_t (*tag_of)(unsigned)) {
  const image img = image_of(ctx);
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  uint8_t port;
  int rc = infer_port_number(ctx, &port);
  if (rc != 0) return rc;
  if (port == DYNCFG_NO_PORT) return 0;
  for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
    uint8_t pf_port;
    rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &pf_port, DYNCFG_NO_PORT);
    if (rc != 0) return rc;
    if (pf_port != port) continue;
    rc = delete_item(img, tag_of(slot));
    if (rc != TLV_OK && rc != TLV_NOT_FOUND) return rc;
  }
  return 0;
}

uint32_t vlan_tag_of(unsigned slot) { return TLV_TAG_VPORT_VLAN_TAG(slot); }
uint32_t rate_limit_tag_of(unsigned slot) { return TLV_TAG_RATE_LIMIT(slot); }

} // namespace

int clear_vlan_tags(twgpxe_context* ctx) { return clear_port_items(ctx, vlan_tag_of); }

int clear_rate_limits(twgpxe_context* ctx) { return clear_port_items(ctx, rate_limit_tag_of); }

// ---------------------------------------------------------------------------
// Resource and mode checks

namespace {

constexpr uint16_t DEFAULT_VECTORS_PER_PF = 32;
constexpr uint16_t DEFAULT_VECTORS_PER_VF = 8;
constexpr uint64_t SMC_FIT_BUDGET = 98304;
constexpr uint32_t SMC_CHECK_BUDGET_CEDAR = 114678;
constexpr uint32_t SMC_CHECK_BUDGET_DAMSON = 114688;
constexpr uint8_t SMC_DEFAULT_EXPONENT = 6;
constexpr uint8_t SMC_MIN_EXPONENT = 3;
constexpr uint16_t VF_APER_NO_VFS = 16;
constexpr unsigned VF_APER_MAX = 23;

// Descriptors a configuration asks for: VI count x (2^rx + 2^tx). Exponents
// beyond any real cache saturate, so a damaged field can never pass a budget.
uint64_t descriptor_demand(uint16_t vi_count, uint8_t rx, uint8_t tx) {
  constexpr uint8_t widest = 40;
  if (rx > widest || tx > widest) return UINT64_MAX;
  return static_cast<uint64_t>(vi_count) * ((uint64_t{1} << rx) + (uint64_t{1} << tx));
}

unsigned ceil_log2(unsigned v) {
  unsigned n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

bool option_written(twgpxe_context* ctx, const char* name) {
  const twgpxe_option_ref* ref = twgpxe_find_option_by_name(ctx, name);
  return ref != nullptr && ref->written != 0;
}

} // namespace

int sum_over_pfs(uint8_t* buffer, size_t length, uint32_t* resources, unsigned* vfs) {
  TW_REQUIRE(resources != nullptr && vfs != nullptr);
  const image img{buffer, length};
  nvram_partition_t part;
  if (open_view(img, &part) != 0) return 1;
  tlv_pcie_config pcie;
  if (!load_record(img, TLV_TAG_PCIE_CONFIG, &pcie)) return TLV_NOT_FOUND;
  *resources = 0;
  *vfs = 0;
  const auto max_pf = static_cast<int16_t>(pcie.max_pf_number.get());
  if (max_pf < 0) return 0;
  const unsigned last = std::min<unsigned>(static_cast<unsigned>(max_pf), DYNCFG_MAX_PFS - 1);
  for (unsigned slot = 0; slot <= last; ++slot) {
    tlv_per_pf_pcie_config rec;
    if (!load_record(img, TLV_TAG_PER_PF_PCIE_CONFIG(slot), &rec)) {
      *resources += DEFAULT_VECTORS_PER_PF;
      continue;
    }
    const unsigned pf_vfs = rec.vfs_total == 0xFF ? 0 : rec.vfs_total;
    const uint16_t pf_vectors = rec.vectors_per_pf.get();
    const uint16_t vf_vectors = rec.vectors_per_vf.get();
    *resources += pf_vectors == 0xFFFF ? DEFAULT_VECTORS_PER_PF : pf_vectors;
    *resources += pf_vfs * (vf_vectors == 0xFFFF ? DEFAULT_VECTORS_PER_VF : vf_vectors);
    *vfs += pf_vfs;
  }
  return 0;
}

int check_resources(uint8_t* buffer, size_t length) {
  uint32_t resources;
  unsigned vfs;
  const int rc = sum_over_pfs(buffer, length, &resources, &vfs);
  if (rc != 0) return rc;
  if (resources > DYNCFG_MAX_MSIX_PER_ADAPTER) {
    log_error(twgpxe_format(
        "Error: The total MSIX limit per adapter is %d, the current configuration exceeds the  "
        "available resources.\nPlease check pf-count, vf-count, msix-limit and vf-msix-limit are "
        "set to appropriate values.\n",
        static_cast<int>(DYNCFG_MAX_MSIX_PER_ADAPTER)));
    return ERANGE;
  }
  if (vfs > DYNCFG_MAX_VFS_PER_ADAPTER) {
    log_error(twgpxe_format("Error: The number of vfs enabled (%d) exceeds maximum number "
                            "available (%d).\n Please reduce the vf-count on one or more pfs.\n",
                            static_cast<int>(vfs), static_cast<int>(DYNCFG_MAX_VFS_PER_ADAPTER)));
    return ERANGE;
  }
  return 0;
}

int set_vf_aper_size(twgpxe_context* ctx) {
  const image img = image_of(ctx);
  uint32_t resources;
  unsigned vfs;
  const int rc = sum_over_pfs(img.data, img.size, &resources, &vfs);
  if (rc != 0) return rc;
  if (vfs == 0) return gpxe_dyncfg_set_vf_aper(ctx, VF_APER_NO_VFS);
  const unsigned count = port_count(ctx);
  if (count == 0) return -EIO;
  const auto per_port = static_cast<uint16_t>(vfs / count);
  const unsigned exponent = std::min(26 - ceil_log2(per_port), VF_APER_MAX);
  return gpxe_dyncfg_set_vf_aper(ctx, static_cast<uint16_t>(exponent));
}

uint16_t get_max_vis_per_port(twgpxe_context* ctx) {
  TW_REQUIRE(ctx != nullptr && family_of(ctx) == TW_FAMILY_CEDAR);
  const tw_device_chip chip = chip_of(ctx);
  TW_REQUIRE(chip == TW_CHIP_CRESS || chip == TW_CHIP_CUMIN);
  return chip == TW_CHIP_CRESS ? 1024 : 512;
}

int get_max_usable_vi_count(twgpxe_context* ctx, uint16_t* count) {
  TW_REQUIRE(ctx != nullptr && count != nullptr);
  switch (family_of(ctx)) {
  case TW_FAMILY_CEDAR: {
    const unsigned ports = port_count(ctx);
    if (ports == 0) return EINVAL;
    *count = static_cast<uint16_t>(ports * get_max_vis_per_port(ctx));
    return 0;
  }
  case TW_FAMILY_DAMSON:
  case TW_FAMILY_DAMSON2:
    *count = 2048;
    return 0;
  default:
    tw_precondition_failed("VI limits exist only on CEDAR, DAMSON and DAMSON2", __FILE__,
                           __LINE__);
  }
}

int get_min_vi_count(twgpxe_context* ctx, uint16_t* count) {
  TW_REQUIRE(ctx != nullptr && count != nullptr);
  const unsigned ports = port_count(ctx);
  if (ports == 0) return EINVAL;
  switch (family_of(ctx)) {
  case TW_FAMILY_CEDAR: {
    const unsigned min = (ports - 1) * get_max_vis_per_port(ctx) + 2;
    *count = static_cast<uint16_t>(std::max(3u, min));
    return 0;
  }
  case TW_FAMILY_DAMSON:
  case TW_FAMILY_DAMSON2:
    *count = static_cast<uint16_t>(ports);
    return 0;
  default:
    tw_precondition_failed("VI limits exist only on CEDAR, DAMSON and DAMSON2", __FILE__,
                           __LINE__);
  }
}

uint32_t get_max_descriptor_cache_size(twgpxe_context* ctx) {
  TW_REQUIRE(ctx != nullptr);
  switch (family_of(ctx)) {
  case TW_FAMILY_CEDAR:
    return SMC_CHECK_BUDGET_CEDAR;
  case TW_FAMILY_DAMSON:
  case TW_FAMILY_DAMSON2:
    return SMC_CHECK_BUDGET_DAMSON;
  default:
    tw_precondition_failed("descriptor caches exist only on CEDAR, DAMSON and DAMSON2",
                           __FILE__, __LINE__);
  }
}

int check_smc_config(twgpxe_context* ctx) {
  // The getters leave the values alone on a family without the options.
  uint8_t rx = 0;
  uint8_t tx = 0;
  uint16_t vi_count = 0;
  int rc = gpxe_rx_dc_size_get(ctx, &rx);
  if (rc == 0) rc = gpxe_tx_dc_size_get(ctx, &tx);
  if (rc == 0) rc = gpxe_vi_count_get(ctx, &vi_count);
  if (rc != 0) return rc;
  if (descriptor_demand(vi_count, rx, tx) > get_max_descriptor_cache_size(ctx)) return EINVAL;
  uint16_t min_vis;
  rc = get_min_vi_count(ctx, &min_vis);
  if (rc != 0) return rc;
  return vi_count < min_vis ? EINVAL : 0;
}

int set_smc_config(twgpxe_context* ctx) {
  const bool vi_written = option_written(ctx, "vi-count");
  const bool rx_written = option_written(ctx, "rx-dc-size");
  const bool tx_written = option_written(ctx, "tx-dc-size");
  const int written = vi_written + rx_written + tx_written;
  if (written == 0 || written == 3) return 0;

  uint8_t rx = SMC_DEFAULT_EXPONENT;
  uint8_t tx = SMC_DEFAULT_EXPONENT;
  uint16_t vi_count = 0;
  uint16_t min_vis = 0;
  uint16_t max_vis = 0;
  int rc = gpxe_rx_dc_size_get(ctx, &rx);
  if (rc == 0) rc = gpxe_tx_dc_size_get(ctx, &tx);
  if (rc == 0) rc = gpxe_vi_count_get(ctx, &vi_count);
  if (rc == 0) rc = get_min_vi_count(ctx, &min_vis);
  if (rc == 0) rc = get_max_usable_vi_count(ctx, &max_vis);
  if (rc != 0) return rc;

  if (!vi_written) vi_count = max_vis;
  if (!rx_written) rx = SMC_DEFAULT_EXPONENT;
  if (!tx_written) tx = SMC_DEFAULT_EXPONENT;

  // Halve the VI surplus over the minimum and shrink the caches a step at a
  // time, only touching what the user did not set, until the demand fits.
  const auto fits = [&] { return descriptor_demand(vi_count, rx, tx) <= SMC_FIT_BUDGET; };
  while (!fits()) {
    bool changed = false;
    if (!vi_written && vi_count > min_vis) {
      vi_count = static_cast<uint16_t>(min_vis + (vi_count - min_vis) / 2);
      changed = true;
      if (fits()) break;
    }
    if (!tx_written && tx > SMC_MIN_EXPONENT) {
      --tx;
      changed = true;
      if (fits()) break;
    }
    if (!rx_written && rx > SMC_MIN_EXPONENT) {
      --rx;
      changed = true;
      if (fits()) break;
    }
    if (!changed) break;
  }

  // Give any room left back to the VIs.
  if (!vi_written && descriptor_demand(vi_count, rx, tx) < SMC_FIT_BUDGET) {
    const uint64_t per_vi = descriptor_demand(1, rx, tx);
    uint64_t vis = SMC_FIT_BUDGET / per_vi;
    vis = std::max<uint64_t>(vis, min_vis);
    vis = std::min<uint64_t>(vis, max_vis);
    vi_count = static_cast<uint16_t>(vis);
  }

  rc = gpxe_vi_count_set(ctx, vi_count);
  if (rc == 0) rc = gpxe_rx_dc_size_set(ctx, rx);
  if (rc == 0) rc = gpxe_tx_dc_size_set(ctx, tx);
  return rc;
}

namespace {

constexpr uint32_t VSWITCH_VLAN_PARTITIONING = 1;
constexpr uint32_t VSWITCH_PLAIN_PARTITIONING = 4;

// What a switch mode needs of the port's PF count, VF count and VLAN tags.
struct switch_mode_rule {
  gpxe_switch_mode mode;
  bool (*holds)(uint16_t pfs, uint8_t vfs, bool no_vlans);
  const char* message;
};

constexpr switch_mode_rule switch_mode_rules[] = {
    {GPXE_SWITCH_MODE_default, [](uint16_t pfs, uint8_t, bool) { return pfs == 1; },
     "ERROR: switch-mode 'default' requires pf-count to be 1.\n"},
    {GPXE_SWITCH_MODE_default, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'default' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_default, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'default' requires pf-vlans to be 'None'.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t pfs, uint8_t, bool) { return pfs == 1; },
     "ERROR: switch-mode 'sriov' requires pf-count to be 1.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t, uint8_t vfs, bool) { return vfs > 0; },
     "ERROR: switch-mode 'sriov' requires vf-count to be greater than 0.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'sriov' requires pf-vlans to be 'None'.\n"},
    {GPXE_SWITCH_MODE_partitioning, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'partitioning' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_partitioning,
     [](uint16_t pfs, uint8_t, bool none) { return !(pfs == 1 && none); },
     "ERROR: switch-mode 'partitioning' requires pf-count to be greater than 1 if pf-vlans\nare "
     "'None'.\n"},
    {GPXE_SWITCH_MODE_partitioning_with_sriov, [](uint16_t, uint8_t vfs, bool) { return vfs > 0; },
     "ERROR: switch-mode 'partitioning-with-sriov' requires vf-count to be greater than\n 0.\n"},
    {GPXE_SWITCH_MODE_partitioning_with_sriov, [](uint16_t, uint8_t, bool none) { return !none; },
     "ERROR: switch-mode 'partitioning-with-sriov' requires pf-vlans to not be 'None'.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t pfs, uint8_t, bool) { return pfs != 1; },
     "ERROR: switch-mode 'pfiov' requires pf-count to be greater than 1.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'pfiov' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'pfiov' requires pf-vlans to be 'None'.\n"},
};

} // namespace

int check_switch_mode(twgpxe_context* ctx, uint32_t switch_mode) {
  // The port is looked up first: the counts and tags below depend on the same
  // lookup, and its failure is the one the user is told about.
  uint32_t vswitch;
  int rc = gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);
  if (rc != 0) {
    log_error(twgpxe_format("ERROR: Failed to the read switch-mode from the adapter, code %x\n",
                            static_cast<unsigned>(rc)));
    return rc;
  }

  uint16_t pfs = 1;
  uint8_t vfs = 0;
  char vlans[GPXE_LIST_TEXT_SIZE] = "None";
  rc = gpxe_pf_count_get(ctx, &pfs);
  if (rc == 0) rc = gpxe_vf_count_get(ctx, &vfs);
  if (rc == 0) rc = gpxe_pf_vlans_get(ctx, vlans);
  if (rc != 0) return rc;
  vlans[sizeof vlans - 1] = '\0';
  const bool no_vlans = strcasecmp(vlans, "None") == 0;

  // Partitioning is stored with or without VLAN tags; follow the tags the
  // port actually has.
  if (no_vlans && vswitch == VSWITCH_VLAN_PARTITIONING)
    gpxe_dyncfg_set_vswitch_type(ctx, VSWITCH_PLAIN_PARTITIONING);
  else if (!no_vlans && vswitch == VSWITCH_PLAIN_PARTITIONING)
    gpxe_dyncfg_set_vswitch_type(ctx, VSWITCH_VLAN_PARTITIONING);
  gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);

  if (switch_mode > static_cast<uint32_t>(GPXE_SWITCH_MODE_pfiov)) {
    log_error(twgpxe_format("ERROR: switch-mode was not recognised, internal value is %d\n",
                            static_cast<int>(vswitch)));
    return EINVAL;
  }
  int result = 0;
  for (const switch_mode_rule& rule : switch_mode_rules) {
    if (static_cast<uint32_t>(rule.mode) != switch_mode || rule.holds(pfs, vfs, no_vlans)) continue;
    log_error(rule.message);
    result = EINVAL;
  }
  return result;
}

int check_firmware_variant(twgpxe_context* ctx) {
  uint32_t variant = GPXE_FIRMWARE_VARIANT_full_feature;
  uint32_t switch_mode = GPXE_SWITCH_MODE_default;
  uint32_t vswitch = 0;
  int rc = gpxe_firmware_variant_get(ctx, &variant);
  if (rc == 0) rc = gpxe_switch_mode_get(ctx, &switch_mode);
  if (rc == 0) rc = gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);
  if (rc != 0) return rc;
  if (switch_mode == static_cast<uint32_t>(GPXE_SWITCH_MODE_default)) return 0;

  if (vswitch == VSWITCH_PLAIN_PARTITIONING) {
    if (variant == static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream) ||
        variant == static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1)) {
      log_error("\nERROR: Firmware variant capture-packed-stream requires switch-mode to be "
                "default.\n");
      return EINVAL;
    }
    return 0;
  }
  if (variant != static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_full_feature)) {
    log_error("\nERROR: Switch-modes other than default or partitioning (without pf-vlans)\n"
              "       require firmware-variant to be set to full-feature.\n");
    return EINVAL;
  }
  return 0;
}
