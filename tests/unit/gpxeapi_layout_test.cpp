// Adapter-wide settings that shape the PF layout and the adapter's resources:
// pf-count, port-mode, vf-count and the interrupt limits, descriptor caches,
// VI count, event merging, sensor set, firmware downgrade and the stubs.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

#include "support/images.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/twgpxe.h"

using namespace twtest;

namespace {

// Serves three purposes: as a layout() argument it means no port-mode item is stored;
// gpxe_port_mode_get reports it when nothing is stored; and as an option to gpxe_port_mode_set it
// asks for the board's default mode.
constexpr uint32_t UNSET = 0xFFFFFFFFu;

// Only the port and VF count are set; every other field keeps its pf_record default. In
// InterruptLimitsApplyToThePortsPfsOnly such records read as 32 vectors per PF and 8 per VF.
pf_record on_port(uint8_t port, uint8_t vfs = 0) {
    pf_record rec;
    rec.port_allocation = port;
    rec.vfs_total = vfs;
    return rec;
}

// An adapter whose PF slots 0, 1, ... belong to the ports listed, in order.
dyncfg_builder layout(const std::vector<uint8_t>& ports, uint32_t port_mode = UNSET) {
    dyncfg_builder b;
    if (port_mode != UNSET)
        b.port_mode(port_mode);
    // The PCIe config item holds the highest PF number, one less than the slot count, so a layout
    // of {0, 1, 0} stores 2.
    b.pcie_config(static_cast<int16_t>(ports.size()) - 1);
    for (unsigned slot = 0; slot < ports.size(); ++slot)
        b.pf(slot, on_port(ports[slot]));
    return b;
}

int count_on(const bytes& image, uint8_t port) {
    int n = 0;
    // A slot whose port reads as std::nullopt never compares equal to a port number, so such slots
    // are left out of every count.
    for (const std::optional<uint8_t>& p : dyncfg_pf_ports(image))
        n += p == port;
    return n;
}

// Decodes the highest PF number from the first two bytes, least significant first, as a signed
// value. A missing or short item yields -100 so that any comparison with a real layout fails.
int16_t max_pf_number(const bytes& image) {
    std::optional<bytes> v = dyncfg_value(image, TLV_TAG_PCIE_CONFIG);
    if (!v || v->size() < 2)
        return -100;
    return static_cast<int16_t>((*v)[0] | ((*v)[1] << 8));
}

// Reads bytes 4 and 5 of the PCIe config item, least significant first; a missing or short item
// reads as 0.
uint16_t vf_aper(const bytes& image) {
    std::optional<bytes> v = dyncfg_value(image, TLV_TAG_PCIE_CONFIG);
    if (!v || v->size() < 6)
        return 0;
    return static_cast<uint16_t>((*v)[4] | ((*v)[5] << 8));
}

// A port of an adapter, with the printed messages taken away at the start.
struct adapter : engine_fixture {
    adapter(uint32_t device, unsigned port_index, bytes image, unsigned subtype = 0xFFFFFFFFu)
        : engine_fixture(device, port_index, std::move(image), make_empty_block(), subtype) {
        take_messages();
    }
    // Runs when each test body ends, so every edit a test makes, including failed ones, must leave
    // the partition valid.
    ~adapter() { EXPECT_EQ(dyncfg_problem(dyncfg()), "") << "the partition must stay valid"; }
};

// ---- pf-count -------------------------------------------------------------

// Port 0 has one PF (tagged, rate-limited), port 1 has thirteen.
bytes thirteen_on_port1() {
    // Fourteen slots: slot 0 on port 0, slots 1 through 13 on port 1. Only slot 0 carries a VLAN
    // tag and a rate limit.
    std::vector<uint8_t> ports(14, 1);
    ports[0] = 0;
    return layout(ports).vlan(0, 100).rate_limit(0).build();
}

TEST(GpxeapiPfCount, AdapterTotalIsLimitedToSixteen) {
    adapter port(device_id_damson(), 0, thirteen_on_port1());
    bytes before = port.dyncfg();
    // Port 1 already holds 13 PFs, and 13 + 4 = 17 exceeds the adapter's 16, so the call is
    // refused and the image stays as it was.
    EXPECT_EQ(gpxe_pf_count_set(port.ctx(), 4), GPXE_PF_LIMIT_EXCEEDED);
    EXPECT_EQ(port.dyncfg(), before);
}

TEST(GpxeapiPfCount, RaisingTheCountDropsVlanTagsAndRateLimits) {
    adapter port(device_id_damson(), 0, thirteen_on_port1());
    // 3 + 13 = 16 fits exactly, so the highest PF number becomes 15.
    ASSERT_EQ(gpxe_pf_count_set(port.ctx(), 3), 0);
    EXPECT_EQ(count_on(port.dyncfg(), 0), 3);
    EXPECT_EQ(count_on(port.dyncfg(), 1), 13);
    EXPECT_EQ(max_pf_number(port.dyncfg()), 15);
    // Every one of the 16 slots is checked, including slot 0, whose tag and rate limit existed
    // before the change.
    for (unsigned slot = 0; slot < 16; ++slot) {
        EXPECT_FALSE(dyncfg_value(port.dyncfg(), TLV_TAG_VPORT_VLAN_TAG(slot))) << slot;
        EXPECT_FALSE(dyncfg_value(port.dyncfg(), TLV_TAG_RATE_LIMIT(slot))) << slot;
    }
    uint16_t count = 0;
    EXPECT_EQ(gpxe_pf_count_get(port.ctx(), &count), 0);
    EXPECT_EQ(count, 3);
}

TEST(GpxeapiPfCount, LoweringTheCountKeepsTheOtherPort) {
    // Port 1 owns slots 1, 3 and 4. Cutting it to one PF leaves port 0's two slots alone, which
    // makes three PFs and a highest PF number of 2.
    adapter port(device_id_damson2(), 1, layout({0, 1, 0, 1, 1}).build());
    ASSERT_EQ(gpxe_pf_count_set(port.ctx(), 1), 0);
    EXPECT_EQ(count_on(port.dyncfg(), 0), 2);
    EXPECT_EQ(count_on(port.dyncfg(), 1), 1);
    EXPECT_EQ(max_pf_number(port.dyncfg()), 2);
}

TEST(GpxeapiPfCount, NewPfsCopyTheFirstAndVfBasesFollow) {
    dyncfg_builder b;
    b.pcie_config(1).pf(0, on_port(0, 4)).pf(1, on_port(1, 2));
    adapter port(device_id_damson2(), 0, b.build());
    // Port 0 grows from one PF to two. The new slot 2 is assigned to port 0 and copies slot 0's
    // four VFs.
    ASSERT_EQ(gpxe_pf_count_set(port.ctx(), 2), 0);
    std::optional<pf_record> s0 = dyncfg_pf(port.dyncfg(), 0);
    std::optional<pf_record> s1 = dyncfg_pf(port.dyncfg(), 1);
    std::optional<pf_record> s2 = dyncfg_pf(port.dyncfg(), 2);
    ASSERT_TRUE(s0 && s1 && s2);
    EXPECT_EQ(s0->port_allocation, 0);
    EXPECT_EQ(s1->port_allocation, 1);
    EXPECT_EQ(s2->port_allocation, 0);
    EXPECT_EQ(s2->vfs_total, 4);
    // Routing IDs 0-2 are the PFs; the VFs follow in slot order.
    EXPECT_EQ(s0->vf_base, 3);
    EXPECT_EQ(s1->vf_base, 6);
    EXPECT_EQ(s2->vf_base, 7);
    EXPECT_EQ(max_pf_number(port.dyncfg()), 2);
    EXPECT_EQ(vf_aper(port.dyncfg()), 23);
}

TEST(GpxeapiPfCount, PortDisabledByThePortModeKeepsItsLayout) {
    // Index 2 on a two-port mode has no physical port.
    adapter port(device_id_damson(), 2, layout({0, 1}).build());
    uint16_t count = 0;
    EXPECT_EQ(gpxe_pf_count_get(port.ctx(), &count), 0);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(gpxe_pf_count_set(port.ctx(), 3), 0);
    EXPECT_EQ(dyncfg_pf_ports(port.dyncfg()), dyncfg_pf_ports(layout({0, 1}).build()));
}

TEST(GpxeapiPfCount, UnusablePortModeIsAnIoError) {
    // Subtype 20 of CEDAR; stored mode 5 gives no ports.
    adapter port(device_id_cress(), 0, layout({0}, 5).build(), 20);
    bytes before = port.dyncfg();
    // A stored mode that yields no ports makes both accessors fail with EIO. The getter leaves its
    // 0xEEEE output untouched, and no write happens.
    EXPECT_EQ(gpxe_pf_count_set(port.ctx(), 2), EIO);
    uint16_t count = 0xEEEE;
    EXPECT_EQ(gpxe_pf_count_get(port.ctx(), &count), EIO);
    EXPECT_EQ(count, 0xEEEE);
    EXPECT_EQ(port.dyncfg(), before);
}

TEST(GpxeapiLayout, UnusablePortModeFailsEveryLayoutSetterWithAPositiveError) {
    // The engine's callers tell failures by positive errno numbers: a setter whose
    // layout steps meet a port mode without ports must never answer below zero.
    struct row {
        const char* name;
        int (*set)(twgpxe_context*);
    };
    // The capture-less lambdas convert to plain function pointers, so each row can fix the
    // argument its setter is called with.
    const row rows[] = {
        {"pf-count", [](twgpxe_context* c) { return gpxe_pf_count_set(c, 2); }},
        {"vf-count", [](twgpxe_context* c) { return gpxe_vf_count_set(c, 4); }},
        {"msix-limit", [](twgpxe_context* c) { return gpxe_msix_limit_set(c, 64); }},
        {"vf-msix-limit", [](twgpxe_context* c) { return gpxe_vf_msix_limit_set(c, 16); }},
        {"port-mode",
         [](twgpxe_context* c) { return gpxe_port_mode_set(c, GPXE_PORT_MODE_1x10G_1x10G); }},
    };
    for (const row& r : rows) {
        // Subtype 20 of CEDAR; stored mode 5 gives no ports. One PF carries VFs.
        adapter port(device_id_cress(), 0,
                     dyncfg_builder{}.port_mode(5).pcie_config(0).pf(0, on_port(0, 8)).build(), 20);
        const bytes before = port.dyncfg();
        EXPECT_EQ(r.set(port.ctx()), EIO) << r.name;
        EXPECT_EQ(port.dyncfg(), before) << r.name;
    }
}

// BIRCH answers like the other unsupported cases: both accessors return 0, the output is not
// written and the image stays empty.
TEST(GpxeapiPfCount, OldestFamiliesHaveNoPfCount) {
    adapter port(device_id_birch(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_pf_count_supported(port.ctx()), 0);
    uint16_t count = 0xEEEE;
    EXPECT_EQ(gpxe_pf_count_get(port.ctx(), &count), 0);
    EXPECT_EQ(count, 0xEEEE);
    EXPECT_EQ(gpxe_pf_count_set(port.ctx(), 2), 0);
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
}

// ---- port-mode ------------------------------------------------------------------

TEST(GpxeapiPortMode, StoredModeReadsAsTheOptionValue) {
    struct row {
        const char* what;
        uint32_t device;
        std::optional<uint32_t> stored;
        uint32_t expected;
    };
    // One stored number can mean different modes on different families. Stored 5 has no option on
    // CEDAR but is 2x10G_2x10G on DAMSON, and a number without an option reads as
    // GPXE_PORT_MODE_unrecognised_value.
    const row rows[] = {
        {"nothing stored", device_id_damson2(), std::nullopt, UNSET},
        {"unset stored", device_id_cress(), UNSET, UNSET},
        {"CEDAR 4", device_id_cress(), 4, GPXE_PORT_MODE_4x10G},
        {"CEDAR 3", device_id_cumin(), 3, GPXE_PORT_MODE_1x40G_1x40G},
        {"CEDAR 5 has no option", device_id_cress(), 5, GPXE_PORT_MODE_unrecognised_value},
        {"DAMSON 5", device_id_damson(), 5, GPXE_PORT_MODE_2x10G_2x10G},
        {"DAMSON 7 has no option", device_id_damson(), 7, GPXE_PORT_MODE_unrecognised_value},
        {"DAMSON2 12", device_id_damson2(), 12, GPXE_PORT_MODE_1x50G_1x50G},
        {"DAMSON2 22", device_id_damson2(), 22, GPXE_PORT_MODE_NA_1x100G},
        {"DAMSON2 0 has no option", device_id_damson2(), 0, GPXE_PORT_MODE_unrecognised_value},
    };
    for (const row& r : rows) {
        dyncfg_builder b;
        if (r.stored)
            b.port_mode(*r.stored);
        adapter port(r.device, 0, b.build());
        // The 0xEEEE preload shows that the getter writes UNSET when nothing or UNSET is stored,
        // rather than leaving the output alone.
        uint32_t value = 0xEEEE;
        EXPECT_EQ(gpxe_port_mode_get(port.ctx(), &value), 0) << r.what;
        EXPECT_EQ(value, r.expected) << r.what;
    }
}

TEST(GpxeapiPortMode, ValidityFollowsFamilyAndBoard) {
    struct row {
        const char* what;
        uint32_t device;
        unsigned subtype;
        uint32_t option;
        int expected;
    };
    // EOPNOTSUPP marks a mode the family or board lacks, or a board default outside the board's
    // own modes. On the unknown board 99, the default is accepted but any specific mode gets
    // EINVAL.
    const row rows[] = {
        {"[1x100G] on CEDAR", device_id_cress(), 28, GPXE_PORT_MODE_1x100G, EOPNOTSUPP},
        {"[1x10G] on subtype 28", device_id_cress(), 28, GPXE_PORT_MODE_1x10G, 0},
        {"[1x40G] not on subtype 28", device_id_cress(), 28, GPXE_PORT_MODE_1x40G, EOPNOTSUPP},
        {"default on an unknown board", device_id_damson(), 99, UNSET, 0},
        {"a mode on an unknown board", device_id_damson(), 99, GPXE_PORT_MODE_1x10G_1x10G, EINVAL},
        {"[4x10/25G] on subtype 47", device_id_damson2(), 47, GPXE_PORT_MODE_4x10s25G, 0},
        {"unrecognised value", device_id_damson2(), 47, GPXE_PORT_MODE_unrecognised_value,
         EOPNOTSUPP},
        {"default of subtype 38 is not among its modes", device_id_damson2(), 38,
         GPXE_PORT_MODE_1x40s50G_1x40s50G, EOPNOTSUPP},
    };
    for (const row& r : rows) {
        adapter port(r.device, 0, make_empty_dyncfg(), r.subtype);
        EXPECT_EQ(gpxe_port_mode_valid(port.ctx(), r.option), r.expected) << r.what;
    }
}

// The exact text gpxe_port_mode_set prints when it refuses a mode; compared verbatim below.
const std::string MODE_REFUSED =
    "Error: The requested port-mode is not supported on this adapter.\n";

TEST(GpxeapiPortMode, UnsupportedModeIsRefusedWithAMessage) {
    struct row {
        const char* what;
        uint32_t option;
    };
    // One mode the family lacks and one mode the family has but board 47 lacks. The setter turns
    // both into ERANGE with the same message.
    const row rows[] = {
        {"no such mode on DAMSON2", GPXE_PORT_MODE_1x10G},
        {"the board lacks the mode", GPXE_PORT_MODE_1x10s25G_1x10s25G},
    };
    for (const row& r : rows) {
        // Subtype 47 with stored mode 12: two ports, one PF each.
        adapter port(device_id_damson2(), 0, layout({0, 1}, 12).build(), 47);
        bytes before = port.dyncfg();
        EXPECT_EQ(gpxe_port_mode_set(port.ctx(), r.option), ERANGE) << r.what;
        EXPECT_EQ(engine_fixture::take_messages(), MODE_REFUSED) << r.what;
        EXPECT_EQ(port.dyncfg(), before) << r.what;
    }
}

TEST(GpxeapiPortMode, MorePortsGetOnePfEach) {
    adapter port(device_id_damson2(), 0, layout({0, 1}, 12).build(), 47);
    // The option 4x10s25G is stored as the number 4. Ports 2 and 3 are new, so each gets one PF,
    // which makes four PFs and a highest PF number of 3.
    ASSERT_EQ(gpxe_port_mode_set(port.ctx(), GPXE_PORT_MODE_4x10s25G), 0);
    EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_GLOBAL_PORT_MODE), 4u);
    for (uint8_t p = 0; p < 4; ++p)
        EXPECT_EQ(count_on(port.dyncfg(), p), 1) << int(p);
    EXPECT_EQ(max_pf_number(port.dyncfg()), 3);
    uint32_t mode = 0;
    EXPECT_EQ(gpxe_port_mode_get(port.ctx(), &mode), 0);
    EXPECT_EQ(mode, static_cast<uint32_t>(GPXE_PORT_MODE_4x10s25G));
    // A successful mode change prints nothing.
    EXPECT_EQ(engine_fixture::take_messages(), "");
}

TEST(GpxeapiPortMode, VfBasesFollowTheNewPfs) {
    dyncfg_builder b;
    b.port_mode(12).pcie_config(1).pf(0, on_port(0, 2)).pf(1, on_port(1, 2));
    adapter port(device_id_damson2(), 0, b.build(), 47);
    ASSERT_EQ(gpxe_port_mode_set(port.ctx(), GPXE_PORT_MODE_4x10s25G), 0);
    std::optional<pf_record> s0 = dyncfg_pf(port.dyncfg(), 0);
    std::optional<pf_record> s1 = dyncfg_pf(port.dyncfg(), 1);
    ASSERT_TRUE(s0 && s1);
    // The four PFs now take routing IDs 0 to 3, so the first VF base moves from where two PFs put
    // it to 4.
    EXPECT_EQ(s0->vf_base, 4);
    EXPECT_EQ(s1->vf_base, 5);
    EXPECT_EQ(vf_aper(port.dyncfg()), 23);
}

TEST(GpxeapiPortMode, DefaultModeRemovesThePortsItLacks) {
    // Subtype 47 defaults to stored mode 12: two ports.
    adapter port(device_id_damson2(), 0, layout({0, 1, 2, 3}, 4).build(), 47);
    // Setting UNSET stores UNSET rather than the number 12. Ports 2 and 3, which the default
    // lacks, lose their PFs, and the highest PF number drops to 1.
    ASSERT_EQ(gpxe_port_mode_set(port.ctx(), UNSET), 0);
    EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_GLOBAL_PORT_MODE), UNSET);
    EXPECT_EQ(count_on(port.dyncfg(), 0), 1);
    EXPECT_EQ(count_on(port.dyncfg(), 1), 1);
    EXPECT_EQ(count_on(port.dyncfg(), 2), 0);
    EXPECT_EQ(count_on(port.dyncfg(), 3), 0);
    EXPECT_EQ(max_pf_number(port.dyncfg()), 1);
}

TEST(GpxeapiPortMode, NewPortsMustFitTheAdapterPfLimit) {
    // Sixteen PFs already exist: fifteen on port 0 and one on port 1. The two new ports need one
    // PF each, which would make 18.
    std::vector<uint8_t> ports(16, 0);
    ports[1] = 1;
    adapter port(device_id_damson2(), 0, layout(ports, 12).build(), 47);
    EXPECT_EQ(gpxe_port_mode_set(port.ctx(), GPXE_PORT_MODE_4x10s25G), GPXE_PF_LIMIT_EXCEEDED);
    // The update fails as a whole; the caller does not write the image back.
    EXPECT_EQ(dyncfg_u32(port.dyncfg(), TLV_TAG_GLOBAL_PORT_MODE), 4u);
    // Port 0 keeps all fifteen of its PFs. The change of mode number seen just above stays only in
    // the working image that the failed call leaves behind.
    EXPECT_EQ(count_on(port.dyncfg(), 0), 15);
}

TEST(GpxeapiPortMode, DescriptorCachesThatNoLongerFitAreUnset) {
    struct row {
        const char* what;
        bytes stored;
        bytes expected;
    };
    // The row labels give each stored cache setting. A setting that no longer fits after the mode
    // change becomes all 0xFF, which the getters treat as unset; one that fits is kept byte for
    // byte.
    const row rows[] = {
        {"2048 VIs of 64 + 64 exceed the budget", {6, 6, 0x00, 0x08}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"512 VIs of 8 + 8 fit", {3, 3, 0x00, 0x02}, {3, 3, 0x00, 0x02}},
    };
    for (const row& r : rows) {
        adapter port(device_id_damson2(), 0,
                     layout({0, 1}, 12).item(TLV_TAG_DESCRIPTOR_CACHE_CONFIG, r.stored).build(),
                     47);
        ASSERT_EQ(gpxe_port_mode_set(port.ctx(), GPXE_PORT_MODE_4x10s25G), 0) << r.what;
        EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_DESCRIPTOR_CACHE_CONFIG), r.expected)
            << r.what;
    }
}

// ---- vf-count and interrupt limits on the newer families ---------------------------

TEST(GpxeapiVfCount, SetsEveryPfOfThePortAndRecomputesTheLayout) {
    // Port 0 owns slots 0 and 2. Both get four VFs, and slot 1 on port 1 keeps zero.
    adapter port(device_id_damson(), 0, layout({0, 1, 0}).build());
    ASSERT_EQ(gpxe_vf_count_set(port.ctx(), 4), 0);
    std::optional<pf_record> s0 = dyncfg_pf(port.dyncfg(), 0);
    std::optional<pf_record> s1 = dyncfg_pf(port.dyncfg(), 1);
    std::optional<pf_record> s2 = dyncfg_pf(port.dyncfg(), 2);
    ASSERT_TRUE(s0 && s1 && s2);
    EXPECT_EQ(s0->vfs_total, 4);
    EXPECT_EQ(s1->vfs_total, 0);
    EXPECT_EQ(s2->vfs_total, 4);
    // VFs follow the three PFs' routing IDs: slot 0's at 3, slot 2's at 7.
    EXPECT_EQ(s0->vf_base, 3);
    EXPECT_EQ(s2->vf_base, 5);
    // 8 VFs over 2 ports: 4 per port gives the largest aperture.
    EXPECT_EQ(vf_aper(port.dyncfg()), 23);
    uint8_t count = 0;
    EXPECT_EQ(gpxe_vf_count_get(port.ctx(), &count), 0);
    EXPECT_EQ(count, 4);
}

TEST(GpxeapiVfCount, DefaultsDependOnTheArchitecture) {
    struct row {
        const char* what;
        uint32_t device;
        uint8_t expected;
    };
    // ALDER and BIRCH read vf-count from the boot-ROM block, whose fallback is 127. The newer
    // families read it from the PF records, which an empty dynamic configuration leaves at 0.
    const row rows[] = {
        {"ALDER keeps it in the block", device_id_alder(), 127},
        {"BIRCH keeps it in the block", device_id_birch(), 127},
        {"CEDAR", device_id_cress(), 0},
        {"DAMSON2", device_id_damson2(), 0},
    };
    for (const row& r : rows) {
        adapter port(r.device, 0, make_empty_dyncfg());
        uint8_t count = 0xEE;
        EXPECT_EQ(gpxe_vf_count_get(port.ctx(), &count), 0) << r.what;
        EXPECT_EQ(count, r.expected) << r.what;
    }
}

TEST(GpxeapiVfCount, InterruptLimitsApplyToThePortsPfsOnly) {
    // Port index 1 owns the odd slots 1 and 3. Only those take the new limits; slots 0 and 2 keep
    // reading 32 and 8.
    adapter port(device_id_damson(), 1, layout({0, 1, 0, 1}).build());
    ASSERT_EQ(gpxe_msix_limit_set(port.ctx(), 64), 0);
    ASSERT_EQ(gpxe_vf_msix_limit_set(port.ctx(), 2), 0);
    for (unsigned slot = 0; slot < 4; ++slot) {
        std::optional<pf_record> rec = dyncfg_pf(port.dyncfg(), slot);
        ASSERT_TRUE(rec) << slot;
        bool mine = slot % 2 == 1;
        EXPECT_EQ(rec->vectors_per_pf, mine ? 64 : 32) << slot;
        EXPECT_EQ(rec->vectors_per_vf, mine ? 2 : 8) << slot;
    }
    uint16_t limit = 0;
    EXPECT_EQ(gpxe_msix_limit_get(port.ctx(), &limit), 0);
    EXPECT_EQ(limit, 64);
    EXPECT_EQ(gpxe_vf_msix_limit_get(port.ctx(), &limit), 0);
    EXPECT_EQ(limit, 2);
    // On these families both limits live in the PF records, so the boot-ROM block must stay empty.
    EXPECT_EQ(port.block(), make_empty_block());
}

TEST(GpxeapiVfCount, UnsetLimitsReadAsTheDefaults) {
    // 0xFF VFs and 0xFFFF vector limits mean unset. The getters then report the defaults 32 and 8
    // and a VF count of 0.
    pf_record unset = on_port(0, 0xFF);
    unset.vectors_per_pf = 0xFFFF;
    unset.vectors_per_vf = 0xFFFF;
    dyncfg_builder b;
    b.pcie_config(0).pf(0, unset);
    adapter port(device_id_cumin(), 0, b.build());
    uint16_t limit = 0;
    EXPECT_EQ(gpxe_msix_limit_get(port.ctx(), &limit), 0);
    EXPECT_EQ(limit, 32);
    EXPECT_EQ(gpxe_vf_msix_limit_get(port.ctx(), &limit), 0);
    EXPECT_EQ(limit, 8);
    uint8_t count = 0xEE;
    EXPECT_EQ(gpxe_vf_count_get(port.ctx(), &count), 0);
    EXPECT_EQ(count, 0);
}

// ---- descriptor caches, VIs, event merging, sensor set --------------------------------

TEST(GpxeapiCaches, DefaultsFollowOnePortPerCore) {
    struct row {
        const char* what;
        uint32_t device;
        uint32_t mode;
        int status;
        uint8_t rx, tx;
        uint16_t vis;
    };
    // The labels tie the larger caches and the 1024 VIs to families in a one-port-per-core mode.
    // Mode 9 on DAMSON fails all three getters with EINVAL and leaves the 0xEE sentinels in place.
    const row rows[] = {
        {"DAMSON mode 2", device_id_damson(), 2, 0, 5, 4, 2048},
        {"DAMSON2 mode 1: one port per core", device_id_damson2(), 1, 0, 6, 5, 1024},
        {"CUMIN mode 2: one port per core", device_id_cumin(), 2, 0, 6, 5, 1024},
        {"CRESS mode 2", device_id_cress(), 2, 0, 5, 4, 2048},
        {"DAMSON mode 9 is unusable", device_id_damson(), 9, EINVAL, 0xEE, 0xEE, 0xEEEE},
    };
    for (const row& r : rows) {
        dyncfg_builder b;
        b.port_mode(r.mode);
        adapter port(r.device, 0, b.build());
        uint8_t rx = 0xEE, tx = 0xEE;
        uint16_t vis = 0xEEEE;
        EXPECT_EQ(gpxe_rx_dc_size_get(port.ctx(), &rx), r.status) << r.what;
        EXPECT_EQ(gpxe_tx_dc_size_get(port.ctx(), &tx), r.status) << r.what;
        EXPECT_EQ(gpxe_vi_count_get(port.ctx(), &vis), r.status) << r.what;
        EXPECT_EQ(rx, r.rx) << r.what;
        EXPECT_EQ(tx, r.tx) << r.what;
        EXPECT_EQ(vis, r.vis) << r.what;
    }
}

TEST(GpxeapiCaches, StoredValuesAndResetValues) {
    dyncfg_builder b;
    // Layout of the item: byte 0 is the rx size, byte 1 the tx size, and bytes 2 and 3 the VI
    // count, least significant first. So 0x00, 0x01 is 256.
    b.item(TLV_TAG_DESCRIPTOR_CACHE_CONFIG, {4, 3, 0x00, 0x01});
    adapter port(device_id_damson(), 0, b.build());
    uint8_t rx = 0, tx = 0;
    uint16_t vis = 0;
    EXPECT_EQ(gpxe_rx_dc_size_get(port.ctx(), &rx), 0);
    EXPECT_EQ(gpxe_tx_dc_size_get(port.ctx(), &tx), 0);
    EXPECT_EQ(gpxe_vi_count_get(port.ctx(), &vis), 0);
    EXPECT_EQ(rx, 4);
    EXPECT_EQ(tx, 3);
    EXPECT_EQ(vis, 256);

    // Only byte 1 changes; rx and the VI count are left as they were.
    ASSERT_EQ(gpxe_tx_dc_size_set(port.ctx(), 6), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_DESCRIPTOR_CACHE_CONFIG),
              (bytes{4, 6, 0x00, 0x01}));
    // 255, 255 and 65535 are the reset values. They write 0xFF into every byte, and afterwards the
    // VI count reads as the family default of 2048.
    ASSERT_EQ(gpxe_rx_dc_size_set(port.ctx(), 255), 0);
    ASSERT_EQ(gpxe_tx_dc_size_set(port.ctx(), 255), 0);
    ASSERT_EQ(gpxe_vi_count_set(port.ctx(), 65535), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_DESCRIPTOR_CACHE_CONFIG),
              (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(gpxe_vi_count_get(port.ctx(), &vis), 0);
    EXPECT_EQ(vis, 2048);
}

TEST(GpxeapiEventMerge, DefaultFollowsFamilyAndFirmwareVariant) {
    struct row {
        const char* what;
        uint32_t device;
        std::optional<uint32_t> variant;
        uint32_t expected;
    };
    // With no variant item, CEDAR reads 8740 and DAMSON 1500. On DAMSON and DAMSON2, the variants
    // 2 and 4 switch the default to 8700, while 0 and 6 keep 1500.
    const row rows[] = {
        {"CEDAR", device_id_cress(), std::nullopt, 8740},
        {"CEDAR capture", device_id_cress(), 2, 8740},
        {"DAMSON auto", device_id_damson(), std::nullopt, 1500},
        {"DAMSON capture", device_id_damson(), 2, 8700},
        {"DAMSON capture hash", device_id_damson(), 4, 8700},
        {"DAMSON full feature", device_id_damson(), 0, 1500},
        {"DAMSON2 capture", device_id_damson2(), 2, 8700},
        {"DAMSON2 dpdk", device_id_damson2(), 6, 1500},
    };
    for (const row& r : rows) {
        dyncfg_builder b;
        if (r.variant)
            b.firmware_variant(*r.variant);
        adapter port(r.device, 0, b.build());
        uint32_t timeout = 0;
        EXPECT_EQ(gpxe_event_merge_timeout_get(port.ctx(), &timeout), 0) << r.what;
        EXPECT_EQ(timeout, r.expected) << r.what;
    }
}

TEST(GpxeapiEventMerge, SetterKeepsMaxEventsAndResetUnsets) {
    dyncfg_builder b;
    // Bytes 0 to 3 hold a maximum event count of 7 and bytes 4 to 7 the timeout, both least
    // significant first. 0x10, 0x27 is 0x2710, which is 10000.
    b.item(TLV_TAG_RX_EVENT_MERGING_CONFIG, {7, 0, 0, 0, 0x10, 0x27, 0, 0});
    adapter port(device_id_damson(), 0, b.build());
    uint32_t timeout = 0;
    EXPECT_EQ(gpxe_event_merge_timeout_get(port.ctx(), &timeout), 0);
    EXPECT_EQ(timeout, 10000u);
    // 250000 is 0x0003D090, so bytes 4 to 7 become 0x90, 0xD0, 0x03, 0. The leading 7 is carried
    // over unchanged.
    ASSERT_EQ(gpxe_event_merge_timeout_set(port.ctx(), 250000), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_RX_EVENT_MERGING_CONFIG),
              (bytes{7, 0, 0, 0, 0x90, 0xD0, 0x03, 0}));
    // The all-ones value unsets the timeout, and the getter then falls back to DAMSON's 1500.
    ASSERT_EQ(gpxe_event_merge_timeout_set(port.ctx(), 4294967295u), 0);
    EXPECT_EQ(gpxe_event_merge_timeout_get(port.ctx(), &timeout), 0);
    EXPECT_EQ(timeout, 1500u);
}

TEST(GpxeapiSensorSet, OnlyDamson2HasIt) {
    adapter d2(device_id_damson2(), 0, make_empty_dyncfg());
    // On DAMSON2 the value is kept as a 32-bit item.
    ASSERT_EQ(gpxe_sensor_set_set(d2.ctx(), 1), 0);
    EXPECT_EQ(dyncfg_u32(d2.dyncfg(), TLV_TAG_ALTERNATE_SENSOR_LIMITS), 1u);
    uint32_t set = 0;
    EXPECT_EQ(gpxe_sensor_set_get(d2.ctx(), &set), 0);
    EXPECT_EQ(set, 1u);

    adapter d1(device_id_damson(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_sensor_set_supported(d1.ctx()), 0);
    // On DAMSON the setter still returns 0 but writes nothing.
    EXPECT_EQ(gpxe_sensor_set_set(d1.ctx(), 1), 0);
    EXPECT_EQ(d1.dyncfg(), make_empty_dyncfg());
}

// ---- firmware downgrade, ocsd ------------------------------------------------------------

TEST(GpxeapiFirmwareDowngrade, FlagItemFollowsTheValue) {
    adapter port(device_id_damson2(), 0, make_empty_dyncfg());
    uint32_t permitted = 0xEE;
    EXPECT_EQ(gpxe_firmware_downgrade_get(port.ctx(), &permitted), 0);
    EXPECT_EQ(permitted, 0u);

    // Permitting a downgrade stores the flag item with an empty value; its presence alone carries
    // the meaning.
    ASSERT_EQ(gpxe_firmware_downgrade_set(port.ctx(), GPXE_FIRMWARE_DOWNGRADE_yes), 0);
    EXPECT_EQ(dyncfg_value(port.dyncfg(), TLV_TAG_BUNDLE_UPDATE_DISABLED), bytes{});
    EXPECT_EQ(gpxe_firmware_downgrade_get(port.ctx(), &permitted), 0);
    EXPECT_EQ(permitted, 1u);

    // Forbidding it removes the item again, which reads back as 0, the same as the item never
    // having existed.
    ASSERT_EQ(gpxe_firmware_downgrade_set(port.ctx(), GPXE_FIRMWARE_DOWNGRADE_no), 0);
    EXPECT_FALSE(dyncfg_value(port.dyncfg(), TLV_TAG_BUNDLE_UPDATE_DISABLED));
    EXPECT_EQ(gpxe_firmware_downgrade_get(port.ctx(), &permitted), 0);
    EXPECT_EQ(permitted, 0u);
}

TEST(GpxeapiFirmwareDowngrade, AbsentBeforeDamson2) {
    adapter port(device_id_damson(), 0, make_empty_dyncfg());
    EXPECT_EQ(gpxe_firmware_downgrade_supported(port.ctx()), 0);
    EXPECT_EQ(gpxe_firmware_downgrade_set(port.ctx(), 1), 0);
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
}

TEST(GpxeapiOcsd, ExistsOnNoFamily) {
    for (uint32_t device : {device_id_alder(), device_id_birch(), device_id_cress(),
                            device_id_damson(), device_id_damson2()}) {
        // No family supports it. The setter returns 0 without writing, and the getter returns 0
        // while leaving its 0xEE output untouched.
        adapter port(device, 0, make_empty_dyncfg());
        EXPECT_EQ(gpxe_ocsd_supported(port.ctx()), 0);
        EXPECT_EQ(gpxe_ocsd_set(port.ctx(), 1), 0);
        uint32_t mode = 0xEE;
        EXPECT_EQ(gpxe_ocsd_get(port.ctx(), &mode), 0);
        EXPECT_EQ(mode, 0xEEu);
        EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
    }
}

// ---- features this program does not offer ------------------------------------------------

TEST(GpxeapiStubs, AnswerNotSupported) {
    adapter port(device_id_damson2(), 0, make_empty_dyncfg());
    twgpxe_context* c = port.ctx();
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    // One shared text buffer serves every string getter. Its size comes from the same header as
    // the accessors.
    char text[GPXE_LIST_TEXT_SIZE] = "";
    struct row {
        const char* what;
        int supported;
        int get;
        int set;
    };
    // Every accessor call in this initializer runs in row order before the checking loop begins;
    // the loop only inspects the recorded answers.
    const row rows[] = {
        {"pfiov", gpxe_pfiov_supported(c), gpxe_pfiov_get(c, &u8), gpxe_pfiov_set(c, 1)},
        {"rate-limits", gpxe_rate_limits_supported(c), gpxe_rate_limits_get(c, text),
         gpxe_rate_limits_set(c, "1")},
        {"initiator-dhcp", gpxe_initiator_dhcp_supported(c), gpxe_initiator_dhcp_get(c, &u8),
         gpxe_initiator_dhcp_set(c, 1)},
        {"ip", gpxe_ip_supported(c), gpxe_ip_get(c, &u32), gpxe_ip_set(c, 1)},
        {"netmask", gpxe_netmask_supported(c), gpxe_netmask_get(c, &u32), gpxe_netmask_set(c, 1)},
        {"gateway", gpxe_gateway_supported(c), gpxe_gateway_get(c, &u32), gpxe_gateway_set(c, 1)},
        {"dns", gpxe_dns_supported(c), gpxe_dns_get(c, &u32), gpxe_dns_set(c, 1)},
        {"initiator-iqn-dhcp", gpxe_initiator_iqn_dhcp_supported(c),
         gpxe_initiator_iqn_dhcp_get(c, &u8), gpxe_initiator_iqn_dhcp_set(c, 1)},
        {"initiator-iqn", gpxe_initiator_iqn_supported(c), gpxe_initiator_iqn_get(c, text),
         gpxe_initiator_iqn_set(c, "x")},
        {"lun-retries", gpxe_lun_retries_supported(c), gpxe_lun_retries_get(c, &u8),
         gpxe_lun_retries_set(c, 1)},
        {"target-dhcp", gpxe_target_dhcp_supported(c), gpxe_target_dhcp_get(c, &u8),
         gpxe_target_dhcp_set(c, 1)},
        {"server-name", gpxe_server_name_supported(c), gpxe_server_name_get(c, text),
         gpxe_server_name_set(c, "x")},
        {"port", gpxe_port_supported(c), gpxe_port_get(c, &u16), gpxe_port_set(c, 1)},
        {"lun", gpxe_lun_supported(c), gpxe_lun_get(c, &u64), gpxe_lun_set(c, 1)},
        {"target-name", gpxe_target_name_supported(c), gpxe_target_name_get(c, text),
         gpxe_target_name_set(c, "x")},
        {"dhcp-vendor-class", gpxe_dhcp_vendor_class_supported(c),
         gpxe_dhcp_vendor_class_get(c, text), gpxe_dhcp_vendor_class_set(c, "x")},
        {"chap", gpxe_chap_supported(c), gpxe_chap_get(c, &u8), gpxe_chap_set(c, 1)},
        {"username", gpxe_username_supported(c), gpxe_username_get(c, text),
         gpxe_username_set(c, "x")},
        {"password", gpxe_password_supported(c), gpxe_password_get(c, text),
         gpxe_password_set(c, "x")},
        {"chap-target", gpxe_chap_target_supported(c), gpxe_chap_target_get(c, &u8),
         gpxe_chap_target_set(c, 1)},
        {"reverse-username", gpxe_reverse_username_supported(c), gpxe_reverse_username_get(c, text),
         gpxe_reverse_username_set(c, "x")},
        {"reverse-password", gpxe_reverse_password_supported(c), gpxe_reverse_password_get(c, text),
         gpxe_reverse_password_set(c, "x")},
        {"mpio-priority", gpxe_mpio_priority_supported(c), gpxe_mpio_priority_get(c, &u8),
         gpxe_mpio_priority_set(c, 1)},
        {"mpio-attempts", gpxe_mpio_attempts_supported(c), gpxe_mpio_attempts_get(c, &u8),
         gpxe_mpio_attempts_set(c, 1)},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.supported, 0) << r.what;
        EXPECT_EQ(r.get, EOPNOTSUPP) << r.what;
        EXPECT_EQ(r.set, EOPNOTSUPP) << r.what;
    }
    // Neither the dynamic configuration nor the boot-ROM block may change after all these refused
    // calls.
    EXPECT_EQ(port.dyncfg(), make_empty_dyncfg());
    EXPECT_EQ(port.block(), make_empty_block());
}

} // namespace
