// Record accessors of the dynamic configuration: defaults, field layout,
// in-place updates and the partition framing after every edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "support/images.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"

using namespace twtest;

namespace {

// A DAMSON2 adapter on its default board: port mode 2, two ports, stride 1.
engine_fixture damson2(bytes image, unsigned port_index = 0) {
    // Moves the image into the fixture; the port index is 0 unless given.
    return engine_fixture(device_id_damson2(), port_index, std::move(image));
}

// Empty text from dyncfg_problem means the image is well formed; any other text is printed on
// failure.
#define EXPECT_VALID(image) EXPECT_EQ(dyncfg_problem(image), "")

// One adapter-wide field: how to write and read it through the accessors, and
// which bytes a write of `value` to a fresh partition leaves in its item.
struct adapter_field {
    const char* name;
    // Several fields share one tag (PCIE_CONFIG, DESCRIPTOR_CACHE_CONFIG), so item_after_set shows
    // which bytes each field owns, with all the other bytes left 0xFF.
    uint32_t tag;
    // Both callables take and return uint32_t, so one table can hold fields of 8, 16 and 32 bits.
    std::function<int(twgpxe_context*, uint32_t)> set;
    std::function<uint32_t(twgpxe_context*, uint32_t)> get;
    uint32_t value;
    // Little-endian value bytes of the item after writing value into an empty partition.
    bytes item_after_set;
    uint32_t all_ones; // the field's unset value
};

// Wraps a typed getter. Going through the unsigned type avoids sign extension, so an int16_t -1
// comes back as 0xFFFF and not 0xFFFFFFFF, which matches max_pf_number's all_ones.
template <class T>
std::function<uint32_t(twgpxe_context*, uint32_t)> getter(void (*g)(twgpxe_context*, T*, T)) {
    return [g](twgpxe_context* ctx, uint32_t def) {
        T out{};
        g(ctx, &out, static_cast<T>(def));
        return static_cast<uint32_t>(static_cast<std::make_unsigned_t<T>>(out));
    };
}

// The narrowing cast lets 0xFFFF reach an int16_t setter as -1.
template <class T>
std::function<int(twgpxe_context*, uint32_t)> setter(int (*s)(twgpxe_context*, T)) {
    return [s](twgpxe_context* ctx, uint32_t v) { return s(ctx, static_cast<T>(v)); };
}

// Worked layouts: 0x1810 is stored as 10 18 00 00. vi_count 512 fills bytes 2 and 3 of the cache
// config as 00 02. max_pf_number and vf_aper take bytes 0-1 and 4-5 of the 8-byte PCIe config. The
// event-merge timeout takes bytes 4-7 of its record.
const adapter_field adapter_fields[] = {
    {"firmware_variant",
     TLV_TAG_FIRMWARE_OPTIONS,
     setter(gpxe_dyncfg_set_firmware_variant),
     getter(gpxe_dyncfg_get_firmware_variant),
     6,
     {6, 0, 0, 0},
     0xFFFFFFFF},
    {"max_pf_number",
     TLV_TAG_PCIE_CONFIG,
     setter(gpxe_dyncfg_set_max_pf_number),
     getter(gpxe_dyncfg_get_max_pf_number),
     3,
     {3, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     0xFFFF},
    {"vf_aper",
     TLV_TAG_PCIE_CONFIG,
     setter(gpxe_dyncfg_set_vf_aper),
     getter(gpxe_dyncfg_get_vf_aper),
     20,
     {0xFF, 0xFF, 0xFF, 0xFF, 20, 0, 0xFF, 0xFF},
     0xFFFF},
    {"port_mode",
     TLV_TAG_GLOBAL_PORT_MODE,
     setter(gpxe_dyncfg_set_port_mode),
     getter(gpxe_dyncfg_get_port_mode),
     4,
     {4, 0, 0, 0},
     0xFFFFFFFF},
    {"privilege_mask_add",
     TLV_TAG_PRIVILEGE_MASK_ADD,
     setter(gpxe_dyncfg_set_privilege_mask_add),
     getter(gpxe_dyncfg_get_privilege_mask_add),
     0x1810,
     {0x10, 0x18, 0, 0},
     0xFFFFFFFF},
    {"privilege_mask_rem",
     TLV_TAG_PRIVILEGE_MASK_REM,
     setter(gpxe_dyncfg_set_privilege_mask_rem),
     getter(gpxe_dyncfg_get_privilege_mask_rem),
     0x800,
     {0, 8, 0, 0},
     0xFFFFFFFF},
    {"pf_privilege_mask",
     TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS,
     setter(gpxe_dyncfg_set_pf_privilege_mask),
     getter(gpxe_dyncfg_get_pf_privilege_mask),
     0x1800,
     {0, 0x18, 0, 0},
     0xFFFFFFFF},
    {"ocsd",
     TLV_TAG_OCSD,
     setter(gpxe_dyncfg_set_ocsd),
     getter(gpxe_dyncfg_get_ocsd),
     1,
     {1, 0, 0, 0},
     0xFFFFFFFF},
    {"rx_dc_size",
     TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
     setter(gpxe_dyncfg_set_rx_dc_size),
     getter(gpxe_dyncfg_get_rx_dc_size),
     5,
     {5, 0xFF, 0xFF, 0xFF},
     0xFF},
    {"tx_dc_size",
     TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
     setter(gpxe_dyncfg_set_tx_dc_size),
     getter(gpxe_dyncfg_get_tx_dc_size),
     4,
     {0xFF, 4, 0xFF, 0xFF},
     0xFF},
    {"vi_count",
     TLV_TAG_DESCRIPTOR_CACHE_CONFIG,
     setter(gpxe_dyncfg_set_vi_count),
     getter(gpxe_dyncfg_get_vi_count),
     512,
     {0xFF, 0xFF, 0x00, 0x02},
     0xFFFF},
    {"event_merge_timeout",
     TLV_TAG_RX_EVENT_MERGING_CONFIG,
     setter(gpxe_dyncfg_set_event_merge_timeout),
     getter(gpxe_dyncfg_get_event_merge_timeout),
     0x01020304,
     {0xFF, 0xFF, 0xFF, 0xFF, 4, 3, 2, 1},
     0xFFFFFFFF},
    {"sensor_set",
     TLV_TAG_ALTERNATE_SENSOR_LIMITS,
     setter(gpxe_dyncfg_set_sensor_set),
     getter(gpxe_dyncfg_get_sensor_set),
     1,
     {1, 0, 0, 0},
     0xFFFFFFFF},
};

class AdapterFieldTest : public ::testing::TestWithParam<adapter_field> {};

TEST_P(AdapterFieldTest, FreshPartitionReadsTheDefault) {
    const adapter_field& f = GetParam();
    // make_empty_dyncfg gives a partition with no items.
    auto fx = damson2(make_empty_dyncfg());
    const bytes before = fx.dyncfg();
    // 77 is the default; with no item it must come back unchanged, and reading must not write.
    EXPECT_EQ(f.get(fx.ctx(), 77), 77u);
    EXPECT_EQ(fx.dyncfg(), before) << "a getter changed the image";
}

TEST_P(AdapterFieldTest, WriteCreatesTheWholeRecordAndReadsBack) {
    const adapter_field& f = GetParam();
    auto fx = damson2(make_empty_dyncfg());
    // A write to a missing record creates the whole record, so the bytes of other fields under the
    // same tag start as 0xFF.
    ASSERT_EQ(f.set(fx.ctx(), f.value), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), f.tag), f.item_after_set);
    EXPECT_EQ(f.get(fx.ctx(), 77), f.value);
}

TEST_P(AdapterFieldTest, UnsetFieldReadsTheDefault) {
    const adapter_field& f = GetParam();
    auto fx = damson2(make_empty_dyncfg());
    // Writing all_ones stores the unset value, which reads back as the default and not as
    // all_ones.
    ASSERT_EQ(f.set(fx.ctx(), f.all_ones), 0);
    EXPECT_EQ(f.get(fx.ctx(), 77), 77u);
}

TEST_P(AdapterFieldTest, SecondWriteRewritesTheItemInPlace) {
    const adapter_field& f = GetParam();
    auto fx = damson2(dyncfg_builder{}.port_mode(2).pf(0).build());
    ASSERT_EQ(f.set(fx.ctx(), f.value), 0);
    // Measured after the first write, so the second write can only rewrite the existing item.
    const uint32_t length = dyncfg_total_length(fx.dyncfg());
    const uint32_t generation = dyncfg_generation(fx.dyncfg());
    const auto tags = dyncfg_tags(fx.dyncfg());

    // XOR with 1 flips the low bit and keeps the width, for example 6 becomes 7.
    ASSERT_EQ(f.set(fx.ctx(), f.value ^ 1), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_total_length(fx.dyncfg()), length);
    // Each edit raises the partition generation by exactly one.
    EXPECT_EQ(dyncfg_generation(fx.dyncfg()), generation + 1);
    EXPECT_EQ(dyncfg_tags(fx.dyncfg()), tags);
    EXPECT_EQ(f.get(fx.ctx(), 77), f.value ^ 1);
}

INSTANTIATE_TEST_SUITE_P(Fields, AdapterFieldTest, ::testing::ValuesIn(adapter_fields),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DyncfgRecords, FieldWriteKeepsTheOtherFieldsOfTheRecord) {
    // The existing cache config is 6 6 0 2; only byte 0 may change.
    auto fx = damson2(dyncfg_builder{}.item(TLV_TAG_DESCRIPTOR_CACHE_CONFIG, {6, 6, 0, 2}).build());
    ASSERT_EQ(gpxe_dyncfg_set_rx_dc_size(fx.ctx(), 4), 0);
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_DESCRIPTOR_CACHE_CONFIG), (bytes{4, 6, 0, 2}));
    EXPECT_VALID(fx.dyncfg());
}

TEST(DyncfgRecords, EventMergeTimeoutKeepsMaxEvents) {
    // Bytes 0-3 hold 77 and bytes 4-7 hold the timeout of 100.
    bytes value = le32(77);
    const bytes timeout = le32(100);
    value.insert(value.end(), timeout.begin(), timeout.end());
    auto fx = damson2(dyncfg_builder{}.item(TLV_TAG_RX_EVENT_MERGING_CONFIG, value).build());
    ASSERT_EQ(gpxe_dyncfg_set_event_merge_timeout(fx.ctx(), 200), 0);
    const auto stored = dyncfg_value(fx.dyncfg(), TLV_TAG_RX_EVENT_MERGING_CONFIG);
    ASSERT_TRUE(stored.has_value());
    // The timeout write leaves the first four bytes alone.
    EXPECT_EQ(bytes(stored->begin(), stored->begin() + 4), le32(77));
    EXPECT_EQ(bytes(stored->begin() + 4, stored->end()), le32(200));
}

TEST(DyncfgRecords, SignedMaxPfNumberReadsBackNegative) {
    auto fx = damson2(dyncfg_builder{}.pcie_config(5).build());
    int16_t max_pf = 0;
    gpxe_dyncfg_get_max_pf_number(fx.ctx(), &max_pf, -7);
    EXPECT_EQ(max_pf, 5);
    // -1 is stored as 0xFFFF, the unset value.
    ASSERT_EQ(gpxe_dyncfg_set_max_pf_number(fx.ctx(), -1), 0);
    gpxe_dyncfg_get_max_pf_number(fx.ctx(), &max_pf, -7);
    EXPECT_EQ(max_pf, -7) << "-1 is the all-ones unset value";
}

// ---------------------------------------------------------------------------
// Indexed fields: the default only when the record is missing.

struct indexed_field {
    const char* name;
    uint32_t (*tag)(unsigned);
    std::function<int(twgpxe_context*, unsigned, uint32_t)> set;
    std::function<uint32_t(twgpxe_context*, unsigned, uint32_t)> get;
    // Unlike adapter fields, a stored all-ones value is returned as it is.
    uint32_t all_ones;
    bytes new_record_for_5; // value bytes after writing 5 into a missing record
};

uint32_t per_pf_tag(unsigned pf) {
    return TLV_TAG_PER_PF_PCIE_CONFIG(pf);
}
uint32_t vlan_tag(unsigned pf) {
    return TLV_TAG_VPORT_VLAN_TAG(pf);
}
uint32_t vswitch_tag(unsigned port) {
    return TLV_TAG_VSWITCH_TYPE(port);
}

// Converts with a plain cast, without going through the unsigned type as getter does.
template <class T>
std::function<uint32_t(twgpxe_context*, unsigned, uint32_t)>
indexed_getter(void (*g)(twgpxe_context*, unsigned, T*, T)) {
    return [g](twgpxe_context* ctx, unsigned i, uint32_t def) {
        T out{};
        g(ctx, i, &out, static_cast<T>(def));
        return static_cast<uint32_t>(out);
    };
}

template <class T>
std::function<int(twgpxe_context*, unsigned, uint32_t)> indexed_setter(int (*s)(twgpxe_context*,
                                                                                unsigned, T)) {
    return
        [s](twgpxe_context* ctx, unsigned i, uint32_t v) { return s(ctx, i, static_cast<T>(v)); };
}

// Overwrites bytes starting at at; at plus v.size() must stay within b.
bytes with_first(bytes b, size_t at, bytes v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    return b;
}

// Per-PF records are 16 bytes: the VF count is byte 0, the MSI-X limit bytes 2-3 and the VF MSI-X
// limit bytes 4-5. VLAN and vswitch items are single 32-bit values.
const indexed_field indexed_fields[] = {
    {"pf_vlan", vlan_tag, indexed_setter(gpxe_dyncfg_set_pf_vlan),
     indexed_getter(gpxe_dyncfg_get_pf_vlan), 0xFFFFFFFF, le32(5)},
    {"per_pf_msix_limit", per_pf_tag, indexed_setter(gpxe_dyncfg_set_per_pf_msix_limit),
     indexed_getter(gpxe_dyncfg_get_per_pf_msix_limit), 0xFFFF,
     with_first(bytes(16, 0xFF), 2, le16(5))},
    {"per_pf_vf_msix_limit", per_pf_tag, indexed_setter(gpxe_dyncfg_set_per_pf_vf_msix_limit),
     indexed_getter(gpxe_dyncfg_get_per_pf_vf_msix_limit), 0xFFFF,
     with_first(bytes(16, 0xFF), 4, le16(5))},
    {"per_pf_vf_count", per_pf_tag, indexed_setter(gpxe_dyncfg_set_per_pf_vf_count),
     indexed_getter(gpxe_dyncfg_get_per_pf_vf_count), 0xFF, with_first(bytes(16, 0xFF), 0, {5})},
    {"port_vswitch_type", vswitch_tag, indexed_setter(gpxe_dyncfg_set_port_vswitch_type),
     indexed_getter(gpxe_dyncfg_get_port_vswitch_type), 0xFFFFFFFF, le32(5)},
};

class IndexedFieldTest : public ::testing::TestWithParam<indexed_field> {};

TEST_P(IndexedFieldTest, MissingRecordReadsTheDefaultAndIsCreatedAllOnes) {
    const indexed_field& f = GetParam();
    auto fx = damson2(make_empty_dyncfg());
    // Record 3 is missing, so the default 42 comes back.
    EXPECT_EQ(f.get(fx.ctx(), 3, 42), 42u);
    ASSERT_EQ(f.set(fx.ctx(), 3, 5), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), f.tag(3)), f.new_record_for_5);
    EXPECT_EQ(f.get(fx.ctx(), 3, 42), 5u);
    EXPECT_FALSE(dyncfg_value(fx.dyncfg(), f.tag(2)).has_value()) << "only index 3 is written";
}

TEST_P(IndexedFieldTest, StoredAllOnesIsReturnedAsStored) {
    const indexed_field& f = GetParam();
    auto fx = damson2(make_empty_dyncfg());
    // Index 1 is written with the field's all-ones value.
    ASSERT_EQ(f.set(fx.ctx(), 1, f.all_ones), 0);
    EXPECT_EQ(f.get(fx.ctx(), 1, 42), f.all_ones);
}

INSTANTIATE_TEST_SUITE_P(Fields, IndexedFieldTest, ::testing::ValuesIn(indexed_fields),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(DyncfgRecords, PortAllocationWriteKeepsTheRestOfThePfRecord) {
    pf_record rec;
    rec.vfs_total = 7;
    rec.vectors_per_pf = 64;
    auto fx = damson2(dyncfg_builder{}.pf(4, rec).build());
    // Changes only the port allocation; the VF total and the vector count stay.
    ASSERT_EQ(gpxe_dyncfg_set_port_allocation(fx.ctx(), 4, 1), 0);
    rec.port_allocation = 1;
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 4), rec);
}

// ---------------------------------------------------------------------------
// Port-level accessors

// Two ports; port 0 has slots 0 and 2, port 1 has slot 1.
bytes two_port_layout() {
    // Designated initializers must follow pf_record's member order; fields left out keep their
    // defaults.
    pf_record p0{.vfs_total = 4, .port_allocation = 0, .vectors_per_pf = 64, .vectors_per_vf = 16};
    // 0xFFFF is the unset vector count.
    pf_record p1{.vfs_total = 2, .port_allocation = 1, .vectors_per_pf = 0xFFFF};
    pf_record p0b{.vfs_total = 9, .port_allocation = 0, .vectors_per_pf = 128};
    // A highest PF number of 2 matches the three slots in use.
    return dyncfg_builder{}.port_mode(2).pcie_config(2).pf(0, p0).pf(1, p1).pf(2, p0b).build();
}

TEST(DyncfgPortAccessors, ReadTheFirstPfOfThePort) {
    auto fx = damson2(two_port_layout());
    uint16_t msix = 0;
    uint16_t vf_msix = 0;
    uint8_t vfs = 0;
    // Port 0's first PF is slot 0, so the values come from p0 and not from slot 2.
    gpxe_dyncfg_get_msix_limit(fx.ctx(), &msix, 32);
    gpxe_dyncfg_get_vf_msix_limit(fx.ctx(), &vf_msix, 8);
    gpxe_dyncfg_get_vf_count(fx.ctx(), &vfs, 0);
    EXPECT_EQ(msix, 64);
    EXPECT_EQ(vf_msix, 16);
    EXPECT_EQ(vfs, 4);

    // Port 1's only PF is slot 1.
    fx.set_port_index(1);
    gpxe_dyncfg_get_msix_limit(fx.ctx(), &msix, 32);
    gpxe_dyncfg_get_vf_count(fx.ctx(), &vfs, 0);
    EXPECT_EQ(msix, 32) << "0xFFFF reads as the default";
    EXPECT_EQ(vfs, 2);
}

TEST(DyncfgPortAccessors, PortWithoutPfsOrBeyondThePortCountReadsTheDefault) {
    for (unsigned port_index : {1u, 2u}) {
        // Port 1 has no PF; port index 2 does not exist in a two-port mode.
        auto fx = damson2(dyncfg_builder{}.port_mode(2).pf(0, {.port_allocation = 0}).build(),
                          port_index);
        uint16_t msix = 0;
        uint8_t vfs = 0;
        // Port 1 has no PF and port index 2 has no port; both fall back to the caller's defaults.
        gpxe_dyncfg_get_msix_limit(fx.ctx(), &msix, 99);
        gpxe_dyncfg_get_vf_count(fx.ctx(), &vfs, 7);
        EXPECT_EQ(msix, 99) << "port index " << port_index;
        EXPECT_EQ(vfs, 7) << "port index " << port_index;
    }
}

TEST(DyncfgPortAccessors, SettersChangeEveryPfOfThisPortOnly) {
    auto fx = damson2(two_port_layout());
    // Port 0 owns slots 0 and 2, so both are written.
    ASSERT_EQ(gpxe_dyncfg_set_msix_limit(fx.ctx(), 256), 0);
    ASSERT_EQ(gpxe_dyncfg_set_vf_msix_limit(fx.ctx(), 4), 0);
    ASSERT_EQ(gpxe_dyncfg_set_vf_count(fx.ctx(), 3), 0);
    EXPECT_VALID(fx.dyncfg());
    for (unsigned slot : {0u, 2u}) {
        const auto rec = dyncfg_pf(fx.dyncfg(), slot);
        ASSERT_TRUE(rec.has_value());
        EXPECT_EQ(rec->vectors_per_pf, 256) << "slot " << slot;
        EXPECT_EQ(rec->vectors_per_vf, 4) << "slot " << slot;
        EXPECT_EQ(rec->vfs_total, 3) << "slot " << slot;
    }
    // Slot 1 belongs to port 1 and keeps its values.
    const auto other = dyncfg_pf(fx.dyncfg(), 1);
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->vectors_per_pf, 0xFFFF);
    EXPECT_EQ(other->vfs_total, 2);
}

TEST(DyncfgPortAccessors, ContextBeyondThePortCountChangesNothing) {
    auto fx = damson2(two_port_layout(), 2);
    const bytes before = fx.dyncfg();
    // Every setter returns 0 while the image stays the same.
    EXPECT_EQ(gpxe_dyncfg_set_msix_limit(fx.ctx(), 256), 0);
    EXPECT_EQ(gpxe_dyncfg_set_vf_count(fx.ctx(), 3), 0);
    EXPECT_EQ(gpxe_dyncfg_set_vswitch_type(fx.ctx(), 1), 0);
    EXPECT_EQ(gpxe_dyncfg_set_pf_count(fx.ctx(), 3), 0);
    EXPECT_EQ(fx.dyncfg(), before);

    uint32_t vswitch = 0;
    int16_t pfs = 0;
    // Getters also return 0 and hand back the defaults.
    EXPECT_EQ(gpxe_dyncfg_get_vswitch_type(fx.ctx(), &vswitch, 9), 0);
    EXPECT_EQ(gpxe_dyncfg_get_pf_count(fx.ctx(), &pfs, 1), 0);
    EXPECT_EQ(vswitch, 9u);
    EXPECT_EQ(pfs, 1);
}

TEST(DyncfgPortAccessors, UnusablePortModeIsReportedByTheCountingAccessors) {
    // Stored mode 9 gives no ports on DAMSON2.
    auto fx = damson2(dyncfg_builder{}.port_mode(9).pf(0).build());
    uint32_t vswitch = 0;
    int16_t pfs = 0;
    // Mode 9 has no ports, so these return EIO and leave the defaults in the outputs. The setters
    // fail the same way.
    EXPECT_EQ(gpxe_dyncfg_get_vswitch_type(fx.ctx(), &vswitch, 9), EIO);
    EXPECT_EQ(vswitch, 9u);
    EXPECT_EQ(gpxe_dyncfg_get_pf_count(fx.ctx(), &pfs, 1), EIO);
    EXPECT_EQ(pfs, 1);
    EXPECT_EQ(gpxe_dyncfg_set_vswitch_type(fx.ctx(), 1), EIO);
    EXPECT_EQ(gpxe_dyncfg_set_msix_limit(fx.ctx(), 64), EIO);
}

TEST(DyncfgPortAccessors, VswitchTypeOfThisPort) {
    // Port index 1, with a vswitch item stored only for port 1.
    auto fx = damson2(dyncfg_builder{}.port_mode(2).vswitch(1, 4).build(), 1);
    uint32_t vswitch = 0;
    ASSERT_EQ(gpxe_dyncfg_get_vswitch_type(fx.ctx(), &vswitch, 0), 0);
    EXPECT_EQ(vswitch, 4u);
    ASSERT_EQ(gpxe_dyncfg_set_vswitch_type(fx.ctx(), 2), 0);
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_VSWITCH_TYPE(1)), 2u);
    // The write touches only port 1's item; port 0 gets none.
    EXPECT_FALSE(dyncfg_value(fx.dyncfg(), TLV_TAG_VSWITCH_TYPE(0)).has_value());
}

// ---------------------------------------------------------------------------
// UDP ports, bundle-update flag, preset, bypass privilege

bytes ports_value(std::initializer_list<uint16_t> ports) {
    // Appends each port as two little-endian bytes.
    bytes v;
    for (uint16_t p : ports) {
        const bytes b = le16(p);
        v.insert(v.end(), b.begin(), b.end());
    }
    return v;
}

TEST(DyncfgL3xudpPorts, MissingItemGivesNoPorts) {
    auto fx = damson2(make_empty_dyncfg());
    uint16_t ports[DYNCFG_L3XUDP_PORTS_MAX];
    unsigned count = 99;
    // A missing item is not an error; the count becomes 0.
    EXPECT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), ports, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(DyncfgL3xudpPorts, WriteAndReadBack) {
    auto fx = damson2(make_empty_dyncfg());
    const uint16_t in[] = {4789, 0, 65535};
    // Three ports, including 0 and 65535, stored as six bytes.
    ASSERT_EQ(gpxe_dyncfg_set_l3xudp_ports(fx.ctx(), in, 3), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_L3XUDP_PORTS), ports_value({4789, 0, 65535}));
    uint16_t out[DYNCFG_L3XUDP_PORTS_MAX] = {};
    unsigned count = 0;
    ASSERT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), out, &count), 0);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(out[0], 4789);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 65535);

    // A zero count with a null list stores an empty item and does not remove it.
    ASSERT_EQ(gpxe_dyncfg_set_l3xudp_ports(fx.ctx(), nullptr, 0), 0);
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_L3XUDP_PORTS), bytes{}) << "an empty item stays";
    ASSERT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), out, &count), 0);
    EXPECT_EQ(count, 0u);
}

TEST(DyncfgL3xudpPorts, OddByteIsIgnoredAndLongListsAreCutToTheRoom) {
    // Two ports followed by a stray fifth byte.
    bytes odd = ports_value({1, 2});
    odd.push_back(0x33);
    {
        auto fx = damson2(dyncfg_builder{}.item(TLV_TAG_L3XUDP_PORTS, odd).build());
        uint16_t out[DYNCFG_L3XUDP_PORTS_MAX] = {};
        unsigned count = 0;
        ASSERT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), out, &count), 0);
        // The odd byte is dropped: five bytes give two ports.
        EXPECT_EQ(count, 2u);
    }
    bytes many;
    // 20 ports, more than the caller has room for.
    for (uint16_t p = 1; p <= 20; ++p) {
        const bytes b = le16(p);
        many.insert(many.end(), b.begin(), b.end());
    }
    auto fx = damson2(dyncfg_builder{}.item(TLV_TAG_L3XUDP_PORTS, many).build());
    uint16_t out[DYNCFG_L3XUDP_PORTS_MAX] = {};
    unsigned count = 0;
    ASSERT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), out, &count), 0);
    EXPECT_EQ(count, DYNCFG_L3XUDP_PORTS_MAX) << "never more than the caller can hold";
    // The first DYNCFG_L3XUDP_PORTS_MAX ports are kept, so entry 15 holds port 16.
    EXPECT_EQ(out[15], 16);
}

TEST(DyncfgL3xudpPorts, WriteNeverReadsBeyondTheListRoom) {
    auto fx = damson2(make_empty_dyncfg());
    // A parser that counted 20 pieces holds only the first 16.
    const auto ports = std::make_unique<uint16_t[]>(DYNCFG_L3XUDP_PORTS_MAX);
    for (unsigned i = 0; i < DYNCFG_L3XUDP_PORTS_MAX; ++i)
        ports[i] = static_cast<uint16_t>(i + 1);
    // The count of 20 is cut to the room, so the item holds 2 * DYNCFG_L3XUDP_PORTS_MAX bytes.
    ASSERT_EQ(gpxe_dyncfg_set_l3xudp_ports(fx.ctx(), ports.get(), 20), 0);
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_L3XUDP_PORTS)->size(), 2 * DYNCFG_L3XUDP_PORTS_MAX);
}

TEST(DyncfgBundleUpdate, FlagItemComesAndGoes) {
    auto fx = damson2(make_empty_dyncfg());
    uint32_t disabled = 7;
    // No item reads as not disabled.
    ASSERT_EQ(gpxe_dyncfg_get_bundle_update(fx.ctx(), &disabled), 0);
    EXPECT_EQ(disabled, 0u);

    // The flag is an empty item whose presence means disabled.
    ASSERT_EQ(gpxe_dyncfg_set_bundle_update(fx.ctx(), 1), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_BUNDLE_UPDATE_DISABLED), bytes{});
    ASSERT_EQ(gpxe_dyncfg_get_bundle_update(fx.ctx(), &disabled), 0);
    EXPECT_EQ(disabled, 1u);

    ASSERT_EQ(gpxe_dyncfg_set_bundle_update(fx.ctx(), 1), 0);
    EXPECT_EQ(dyncfg_tags(fx.dyncfg()).size(), 1u) << "set twice, stored once";

    // Clearing removes the item, and clearing again is not an error.
    ASSERT_EQ(gpxe_dyncfg_set_bundle_update(fx.ctx(), 0), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_FALSE(dyncfg_value(fx.dyncfg(), TLV_TAG_BUNDLE_UPDATE_DISABLED).has_value());
    EXPECT_EQ(gpxe_dyncfg_set_bundle_update(fx.ctx(), 0), 0) << "clearing a clear flag";
}

TEST(DyncfgPreset, ZeroingThePresetRefreshesThePartition) {
    auto fx = damson2(dyncfg_builder{}.preset(5).generation(9).build());
    // The preset becomes 0, and the generation goes from 9 to 10 as with any edit.
    ASSERT_EQ(twgpxe_zero_dyncfg_preset(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_preset(fx.dyncfg()), 0);
    EXPECT_EQ(dyncfg_generation(fx.dyncfg()), 10u);
}

TEST(DyncfgBypassPrivilege, GrantedOnFamiliesWithInsecureFilters) {
    // On DAMSON2, bit 0x4 is ORed into the added privilege mask, so 0x10 becomes 0x14.
    auto fx = damson2(dyncfg_builder{}.item(TLV_TAG_PRIVILEGE_MASK_ADD, le32(0x10)).build());
    ASSERT_EQ(twgpxe_set_bypass_privilege(fx.ctx()), 0);
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_PRIVILEGE_MASK_ADD), 0x14u);

    auto fresh = damson2(make_empty_dyncfg());
    // Without the item, the mask is created holding only 0x4.
    ASSERT_EQ(twgpxe_set_bypass_privilege(fresh.ctx()), 0);
    EXPECT_EQ(dyncfg_u32(fresh.dyncfg(), TLV_TAG_PRIVILEGE_MASK_ADD), 0x4u);
    EXPECT_VALID(fresh.dyncfg());
}

TEST(DyncfgBypassPrivilege, FamilyWithoutInsecureFiltersIsLeftAlone) {
    // On BIRCH the call returns 0 and leaves the image byte for byte unchanged.
    engine_fixture fx(device_id_birch(), 0, make_empty_dyncfg());
    const bytes before = fx.dyncfg();
    EXPECT_EQ(twgpxe_set_bypass_privilege(fx.ctx()), 0);
    EXPECT_EQ(fx.dyncfg(), before);
}

// ---------------------------------------------------------------------------
// Damaged and full images: never a read or write outside the image.

TEST(DyncfgDamaged, BadChecksumReadsDefaultsAndRefusesEveryWrite) {
    bytes image = dyncfg_builder{}.port_mode(2).pf(0, {.vectors_per_pf = 64}).build();
    image[28] ^= 1; // a byte of the per-PF record
    auto fx = damson2(image);
    const bytes before = fx.dyncfg();

    uint32_t mode = 0;
    // With the checksum broken, getters return the caller's defaults even where an item exists.
    gpxe_dyncfg_get_port_mode(fx.ctx(), &mode, 0x1234);
    EXPECT_EQ(mode, 0x1234u);
    uint16_t msix = 0;
    gpxe_dyncfg_get_per_pf_msix_limit(fx.ctx(), 0, &msix, 32);
    EXPECT_EQ(msix, 32);

    // Setters return 1 here, not an errno value. get_bundle_update returns EIO and
    // get_l3xudp_ports returns 1.
    EXPECT_EQ(gpxe_dyncfg_set_vi_count(fx.ctx(), 512), 1);
    EXPECT_EQ(gpxe_dyncfg_set_per_pf_vf_count(fx.ctx(), 0, 1), 1);
    EXPECT_EQ(gpxe_dyncfg_set_l3xudp_ports(fx.ctx(), nullptr, 0), 1);
    EXPECT_EQ(gpxe_dyncfg_set_bundle_update(fx.ctx(), 1), 1);
    uint32_t disabled = 0;
    EXPECT_EQ(gpxe_dyncfg_get_bundle_update(fx.ctx(), &disabled), EIO);
    uint16_t ports[DYNCFG_L3XUDP_PORTS_MAX];
    unsigned count = 0;
    EXPECT_EQ(gpxe_dyncfg_get_l3xudp_ports(fx.ctx(), ports, &count), 1);
    EXPECT_EQ(twgpxe_zero_dyncfg_preset(fx.ctx()), 1);
    EXPECT_EQ(fx.dyncfg(), before);
}

TEST(DyncfgDamaged, ItemLengthRunningPastTheImageIsNeverFollowed) {
    // The buffer ends right after the end marker; the per-PF record claims far
    // more bytes than remain.
    bytes image = dyncfg_builder{}.pf(0).build(20 + 24 + 16 + 4);
    image[24] = 0xF0;
    image[25] = 0xFF;
    // The checksum is recomputed so that only the item length is wrong.
    dyncfg_fix_checksum(image);
    auto fx = damson2(image);
    const bytes before = fx.dyncfg();
    uint8_t vfs = 0;
    // The oversized length is not followed, so the default 9 comes back.
    gpxe_dyncfg_get_per_pf_vf_count(fx.ctx(), 0, &vfs, 9);
    EXPECT_EQ(vfs, 9);
    EXPECT_EQ(gpxe_dyncfg_set_per_pf_vf_count(fx.ctx(), 0, 1), 1);
    EXPECT_EQ(fx.dyncfg(), before);
}

TEST(DyncfgDamaged, ShortRecordReadsItsOwnBytesOnlyAndIsCompletedOnWrite) {
    // A per-PF record of 4 bytes instead of 16, at the very end of the buffer.
    const bytes short_value{3, 1, 0x40, 0x00};
    // The build size leaves no spare room after the end marker.
    bytes image = dyncfg_builder{}
                      .port_mode(2)
                      .item(TLV_TAG_PER_PF_PCIE_CONFIG(0), short_value)
                      .build(20 + 12 + 12 + 16 + 4);
    auto fx = damson2(image);
    uint8_t vfs = 0;
    uint16_t msix = 0;
    uint16_t vf_msix = 0;
    gpxe_dyncfg_get_per_pf_vf_count(fx.ctx(), 0, &vfs, 9);
    gpxe_dyncfg_get_per_pf_msix_limit(fx.ctx(), 0, &msix, 9);
    gpxe_dyncfg_get_per_pf_vf_msix_limit(fx.ctx(), 0, &vf_msix, 9);
    // Worked read: byte 0 gives 3 VFs, and bytes 2-3 (40 00, little-endian) give 64.
    EXPECT_EQ(vfs, 3);
    EXPECT_EQ(msix, 64);
    EXPECT_EQ(vf_msix, 0xFFFF) << "bytes the record lacks read as unset";

    // The buffer has no room for a longer record: refused, image untouched.
    const bytes before = fx.dyncfg();
    // There is no room to extend the record to 16 bytes, so the write returns TLV_NO_SPACE.
    EXPECT_EQ(gpxe_dyncfg_set_per_pf_vf_msix_limit(fx.ctx(), 0, 4),
              dyncfg::setter_code(TLV_NO_SPACE));
    EXPECT_EQ(fx.dyncfg(), before);

    // With room, the write completes the record with unset bytes.
    auto roomy = damson2(
        dyncfg_builder{}.port_mode(2).item(TLV_TAG_PER_PF_PCIE_CONFIG(0), short_value).build());
    // The default-sized build leaves room to grow the record.
    ASSERT_EQ(gpxe_dyncfg_set_per_pf_vf_msix_limit(roomy.ctx(), 0, 4), 0);
    EXPECT_VALID(roomy.dyncfg());
    // The short record's fields, with the bytes it lacked unset, plus the new VF MSI-X limit.
    pf_record expected = pf_record::decode(short_value);
    expected.vectors_per_vf = 4;
    EXPECT_EQ(dyncfg_pf(roomy.dyncfg(), 0), expected);
}

TEST(DyncfgDamaged, FullPartitionRefusesToGrowAndStaysValid) {
    // Sized so a new item cannot fit beside the port-mode item.
    bytes image = dyncfg_builder{}.port_mode(2).build(20 + 12 + 16 + 4);
    auto fx = damson2(image);
    // A new item needs room that does not exist, so the image stays unchanged.
    EXPECT_EQ(gpxe_dyncfg_set_vi_count(fx.ctx(), 512), dyncfg::setter_code(TLV_NO_SPACE));
    EXPECT_EQ(fx.dyncfg(), image);
    // Rewriting the existing item in place still works.
    EXPECT_EQ(gpxe_dyncfg_set_port_mode(fx.ctx(), 3), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_GLOBAL_PORT_MODE), 3u);
}

TEST(DyncfgLookup, FindsTheFirstItemOrNothing) {
    // Two items share VLAN tag 2.
    bytes image = dyncfg_builder{}.vlan(2, 10).vlan(2, 20).build();
    nvram_partition_t part;
    uint32_t* item =
        find_struct_for_tag(TLV_TAG_VPORT_VLAN_TAG(2), &part, image.data(), image.size());
    ASSERT_NE(item, nullptr);
    // The first of the two is returned, at byte 20 of the image.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(item), image.data() + 20);
    EXPECT_EQ(find_struct_for_tag(TLV_TAG_VPORT_VLAN_TAG(3), &part, image.data(), image.size()),
              nullptr);
}

} // namespace
