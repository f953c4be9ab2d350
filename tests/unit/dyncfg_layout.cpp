// PCIe physical-function layout: strides, port numbers, PF counts, the
// interleaved slot order, VF routing bases and the per-port clears.
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/images.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"

using namespace twtest;

namespace {

// Empty text from dyncfg_problem counts as a valid image; any other text is printed by the failing
// EXPECT_EQ, so a broken edit shows what is wrong and not only that the check failed.
#define EXPECT_VALID(image) EXPECT_EQ(dyncfg_problem(image), "")

constexpr uint32_t NO_MODE = 0xFFFFFFFF; // no port-mode item stored

// Builds an image with at most a port-mode item. Passing NO_MODE stores none, so the board subtype
// picks the mode; the cumin_board_default and unknown_board cases depend on this.
bytes with_mode(uint32_t mode) {
    dyncfg_builder b;
    if (mode != NO_MODE)
        b.port_mode(mode);
    return b.build();
}

using ports_t = std::vector<std::optional<uint8_t>>;

// The PF ports of the first `n` slots, and nothing in the rest.
ports_t layout(std::initializer_list<std::optional<uint8_t>> first) {
    // Pads the listed slots with empty optionals up to DYNCFG_MAX_PFS, so comparing with
    // dyncfg_pf_ports also checks that every later slot holds no PF. For example, layout({0, 1,
    // 1}) means slots 0 to 2 sit on ports 0, 1 and 1, and nothing follows.
    ports_t p(first);
    p.resize(DYNCFG_MAX_PFS);
    return p;
}

// Sets only the port and the VF count; every other field keeps the pf_record default. Tests can
// then compare whole records with what the engine writes, for instance new PFs made from the PF
// defaults.
pf_record on_port(uint8_t port, uint8_t vfs = 0) {
    pf_record r;
    r.port_allocation = port;
    r.vfs_total = vfs;
    return r;
}

// ---------------------------------------------------------------------------
// Stride and one-port-per-core, by family, chip and effective port mode.

struct mode_case {
    const char* name;
    // Held as a function, so the device ID is fetched when the test runs and not while the static
    // table is built.
    uint32_t (*device)();
    // NO_MODE stores no port-mode item, which leaves the board subtype to decide the mode.
    uint32_t stored_mode;
    unsigned subtype;
    // Expected return code; value is checked only when this is 0.
    int rc;
    unsigned value;
};

// gtest appends this to the test name, so each name in a table must be unique and use only
// letters, digits and underscores.
std::string case_name(const ::testing::TestParamInfo<mode_case>& p) {
    return p.param.name;
}

class StrideTest : public ::testing::TestWithParam<mode_case> {};

TEST_P(StrideTest, FollowsFamilyChipAndMode) {
    const mode_case& c = GetParam();
    // Port index 0 and an empty block; the subtype argument only matters for the NO_MODE cases.
    engine_fixture fx(c.device(), 0, with_mode(c.stored_mode), make_empty_block(), c.subtype);
    // 99 matches no expected stride, so a call that returns 0 but never writes the output still
    // fails the check.
    unsigned stride = 99;
    EXPECT_EQ(get_stride(fx.ctx(), &stride), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(stride, c.value);
    }
}

// Given to every case that stores its own port mode. Only the two NO_MODE cases name a board (22
// and 99).
constexpr unsigned DEFAULT_SUBTYPE = 0xFFFFFFFF;

// CRESS has stride 1 in each mode shown except 3 and 5, which give EINVAL. CUMIN has stride 2 in
// modes 2 and 3, DAMSON in mode 3, and DAMSON2 keeps 1 in modes 3 and 13. With no stored mode,
// board 22 resolves and board 99 gives EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Modes, StrideTest,
    ::testing::Values(mode_case{"cress_0", device_id_cress, 0, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_1", device_id_cress, 1, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_2", device_id_cress, 2, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_3_undefined", device_id_cress, 3, DEFAULT_SUBTYPE, EINVAL,
                                0},
                      mode_case{"cress_4", device_id_cress, 4, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_5", device_id_cress, 5, DEFAULT_SUBTYPE, EINVAL, 0},
                      mode_case{"cumin_0", device_id_cumin, 0, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cumin_2", device_id_cumin, 2, DEFAULT_SUBTYPE, 0, 2},
                      mode_case{"cumin_3", device_id_cumin, 3, DEFAULT_SUBTYPE, 0, 2},
                      mode_case{"cumin_4", device_id_cumin, 4, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_1", device_id_damson, 1, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_3", device_id_damson, 3, DEFAULT_SUBTYPE, 0, 2},
                      mode_case{"damson_5", device_id_damson, 5, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_8", device_id_damson, 8, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_22", device_id_damson, 22, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_6", device_id_damson, 6, DEFAULT_SUBTYPE, EINVAL, 0},
                      mode_case{"damson2_3", device_id_damson2, 3, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson2_13", device_id_damson2, 13, DEFAULT_SUBTYPE, 0, 1},
                      // Board 22 defaults to mode 3: stride 2 on a CUMIN chip.
                      mode_case{"cumin_board_default", device_id_cumin, NO_MODE, 22, 0, 2},
                      mode_case{"unknown_board", device_id_damson2, NO_MODE, 99, EINVAL, 0}),
    case_name);

class OnePortPerCoreTest : public ::testing::TestWithParam<mode_case> {};

TEST_P(OnePortPerCoreTest, FollowsFamilyChipAndMode) {
    const mode_case& c = GetParam();
    engine_fixture fx(c.device(), 0, with_mode(c.stored_mode), make_empty_block(), c.subtype);
    // 99 is neither 0 nor 1, so a flag the call never wrote would fail the comparison.
    int flag = 99;
    EXPECT_EQ(get_one_port_per_core_mode(fx.ctx(), &flag), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(flag, static_cast<int>(c.value));
    }
}

// Same table shape as the stride cases, but the value is a 0 or 1 flag. CRESS mode 3 gives EINVAL
// for the stride, yet here it returns 0 with flag 0.
INSTANTIATE_TEST_SUITE_P(
    Modes, OnePortPerCoreTest,
    ::testing::Values(mode_case{"cress_0", device_id_cress, 0, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_1", device_id_cress, 1, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cress_2", device_id_cress, 2, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"cress_3", device_id_cress, 3, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"cress_4", device_id_cress, 4, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"cumin_2", device_id_cumin, 2, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cumin_3", device_id_cumin, 3, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"cumin_4", device_id_cumin, 4, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"cedar_5", device_id_cumin, 5, DEFAULT_SUBTYPE, EINVAL, 0},
                      mode_case{"damson_0", device_id_damson, 0, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson_2", device_id_damson, 2, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"damson_8", device_id_damson, 8, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"damson_9", device_id_damson, 9, DEFAULT_SUBTYPE, EINVAL, 0},
                      mode_case{"damson2_10", device_id_damson2, 10, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson2_11", device_id_damson2, 11, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson2_12", device_id_damson2, 12, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"damson2_18", device_id_damson2, 18, DEFAULT_SUBTYPE, 0, 0},
                      mode_case{"damson2_19", device_id_damson2, 19, DEFAULT_SUBTYPE, EINVAL, 0},
                      mode_case{"damson2_22", device_id_damson2, 22, DEFAULT_SUBTYPE, 0, 1},
                      mode_case{"damson2_23", device_id_damson2, 23, DEFAULT_SUBTYPE, EINVAL, 0}),
    case_name);

// ---------------------------------------------------------------------------
// Port of this context

struct port_case {
    const char* name;
    uint32_t (*device)();
    uint32_t stored_mode;
    // Index of the context's port. The expected physical port is this index times the stride, or
    // DYNCFG_NO_PORT when the index is past the port count.
    unsigned port_index;
    int rc;
    uint8_t port;
};

class InferPortTest : public ::testing::TestWithParam<port_case> {};

// Worked case: CUMIN in mode 2 has stride 2, so index 1 gives port 2. DAMSON2 in mode 2 has two
// ports, so index 2 gives DYNCFG_NO_PORT with return code 0.
TEST_P(InferPortTest, IndexTimesStrideOrNone) {
    const port_case& c = GetParam();
    engine_fixture fx(c.device(), c.port_index, with_mode(c.stored_mode));
    uint8_t port = 77;
    EXPECT_EQ(infer_port_number(fx.ctx(), &port), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(port, c.port);
    }
}

// The CRESS mode 3 rows show the order of checks. Index 2 is past the port count and returns
// DYNCFG_NO_PORT with 0. Index 0 reaches the stride lookup, which fails with EINVAL. Modes without
// ports (CUMIN 5, DAMSON2 9) give EIO.
INSTANTIATE_TEST_SUITE_P(
    Ports, InferPortTest,
    ::testing::Values(port_case{"damson2_first", device_id_damson2, 2, 0, 0, 0},
                      port_case{"damson2_second", device_id_damson2, 2, 1, 0, 1},
                      port_case{"damson2_beyond", device_id_damson2, 2, 2, 0, DYNCFG_NO_PORT},
                      port_case{"damson2_four_ports", device_id_damson2, 4, 3, 0, 3},
                      port_case{"cumin_stride_two", device_id_cumin, 2, 1, 0, 2},
                      port_case{"damson_stride_two", device_id_damson, 3, 1, 0, 2},
                      port_case{"cedar_no_ports", device_id_cumin, 5, 0, EIO, 0},
                      port_case{"damson2_no_ports", device_id_damson2, 9, 0, EIO, 0},
                      port_case{"cress_3_beyond", device_id_cress, 3, 2, 0, DYNCFG_NO_PORT},
                      port_case{"cress_3_no_stride", device_id_cress, 3, 0, EINVAL, 0}),
    [](const ::testing::TestParamInfo<port_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Port of a slot

TEST(DyncfgPortAllocation, UnrecordedPortIsDealtFromTheSlot) {
    // Two ports, stride 1: slot 5 belongs to port 1.
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}.port_mode(2).pf(5).pf(6, on_port(0)).build());
    uint8_t port = 0;
    // Slot 5 has no stored port. With slots dealt alternately to two ports, the odd slot falls to
    // port index 1, and stride 1 makes that physical port 1.
    ASSERT_EQ(gpxe_dyncfg_get_port_allocation(fx.ctx(), 5, &port, DYNCFG_NO_PORT), 0);
    EXPECT_EQ(port, 1);
    ASSERT_EQ(gpxe_dyncfg_get_port_allocation(fx.ctx(), 6, &port, DYNCFG_NO_PORT), 0);
    EXPECT_EQ(port, 0) << "a recorded port wins over the slot";
    // Slot 7 holds no PF, so the call still returns 0 and hands back the caller's default of 42.
    ASSERT_EQ(gpxe_dyncfg_get_port_allocation(fx.ctx(), 7, &port, 42), 0);
    EXPECT_EQ(port, 42) << "a slot without a PF gives the default";

    // Stride 2 (CUMIN, mode 2): slot 5 belongs to physical port 2.
    engine_fixture cumin(device_id_cumin(), 0, dyncfg_builder{}.port_mode(2).pf(5).build());
    // Same slot with stride 2: port index 1 times 2 gives physical port 2.
    ASSERT_EQ(gpxe_dyncfg_get_port_allocation(cumin.ctx(), 5, &port, DYNCFG_NO_PORT), 0);
    EXPECT_EQ(port, 2);
}

TEST(DyncfgPortAllocation, UnrecordedPortWithoutPortsIsAnError) {
    engine_fixture fx(device_id_damson2(), 0, dyncfg_builder{}.port_mode(9).pf(5).build());
    uint8_t port = 0;
    // Mode 9 leaves DAMSON2 without ports, so no port can be dealt to an unrecorded slot.
    EXPECT_EQ(gpxe_dyncfg_get_port_allocation(fx.ctx(), 5, &port, DYNCFG_NO_PORT), EIO);
    // After the EIO the output holds 0xFF, not the 0 it started with.
    EXPECT_EQ(port, 0xFF);
}

TEST(DyncfgLayout, MakeExplicitRecordsComputedPorts) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}.port_mode(2).pf(0).pf(1).pf(5).build());
    // Writes each PF's port into its record and packs the PFs into the low slots in port order,
    // which is how slot 5 ends up in slot 2.
    ASSERT_EQ(make_explicit_pfs(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    // Slot 5 (port 1) is port 1's second PF; renumbering puts it after port 0's
    // only PF and port 1's first.
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 1, 1}));
}

TEST(DyncfgLayout, MakeExplicitGivesEveryPortOnePf) {
    // No PF items at all, and mode 4 gives four ports.
    engine_fixture fx(device_id_damson2(), 0, dyncfg_builder{}.port_mode(4).build());
    ASSERT_EQ(make_explicit_pfs(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    // One new PF per port, in port order, in the lowest slots.
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 1, 2, 3}));
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 2), on_port(2)) << "new PFs start from the PF defaults";
}

// ---------------------------------------------------------------------------
// Counting

TEST(DyncfgLayout, CountsPerPortAndInTotal) {
    // Port 0 holds slots 0 and 2, ports 1 and 3 hold one slot each, and port 2 holds none. Slot 7
    // leaves a gap after slot 2.
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}
                          .port_mode(4)
                          .pf(0, on_port(0))
                          .pf(1, on_port(1))
                          .pf(2, on_port(0))
                          .pf(7, on_port(3))
                          .build());
    int16_t n = 0;
    get_per_port_pf_count(fx.ctx(), 0, &n, -1);
    EXPECT_EQ(n, 2);
    get_per_port_pf_count(fx.ctx(), 2, &n, -1);
    EXPECT_EQ(n, -1) << "no PFs gives the default";
    get_total_pf_count(fx.ctx(), &n);
    EXPECT_EQ(n, 4);

    int slot = -9;
    // Port 0's PFs are in slots 0 and 2. The call with 2 and 0 finds slot 2; the call with 3 and 0
    // finds nothing and returns -1.
    ASSERT_EQ(find_nth_pf_on_port(fx.ctx(), 2, 0, &slot), 0);
    EXPECT_EQ(slot, 2);
    EXPECT_EQ(find_nth_pf_on_port(fx.ctx(), 3, 0, &slot), -1);

    // Stores the total count minus one as the highest PF number: four PFs give 3, even though slot
    // 7 is in use.
    ASSERT_EQ(update_total_pf_count(fx.ctx()), 0);
    int16_t max_pf = 0;
    gpxe_dyncfg_get_max_pf_number(fx.ctx(), &max_pf, -9);
    EXPECT_EQ(max_pf, 3);
}

// ---------------------------------------------------------------------------
// Changing PF counts

TEST(DyncfgLayout, TwoPortAdapterInterleavesAndBasesVfs) {
    engine_fixture fx(
        device_id_damson2(), 0,
        dyncfg_builder{}.port_mode(2).pcie_config(1).pf(0, on_port(0)).pf(1, on_port(1)).build());
    // Context port 0 asks for two PFs. The new one goes to slot 2, the first free slot after port
    // 1's slot 1.
    ASSERT_EQ(gpxe_dyncfg_set_pf_count(fx.ctx(), 2), 0);
    // With three PFs the highest PF number becomes 2.
    ASSERT_EQ(update_total_pf_count(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 1, 0}));
    int16_t max_pf = 0;
    gpxe_dyncfg_get_max_pf_number(fx.ctx(), &max_pf, -9);
    EXPECT_EQ(max_pf, 2);

    ASSERT_EQ(gpxe_dyncfg_set_per_pf_vf_count(fx.ctx(), 0, 4), 0);
    ASSERT_EQ(gpxe_dyncfg_set_per_pf_vf_count(fx.ctx(), 2, 2), 0);
    // Worked bases: the running VF number starts at the highest PF number plus one, which is 3.
    // Slot 0 has 4 VFs, so its base is 3 minus slot 0, and the counter moves to 7. Slot 1 has none
    // and is skipped. Slot 2 gets 7 minus 2, which is 5.
    ASSERT_EQ(update_vf_base(fx.dyncfg().data(), fx.dyncfg().size()), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 0)->vf_base, 3);
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 1)->vf_base, 0xFF) << "a PF without VFs keeps its base";
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 2)->vf_base, 5);
}

TEST(DyncfgLayout, NewPfsCopyThePortsFirstPfThenMoveIntoOrder) {
    // A first PF with VFs and a vector count, so copies can be told apart from PF defaults.
    pf_record first = on_port(0, 3);
    first.vectors_per_pf = 64;
    engine_fixture fx(
        device_id_damson2(), 0,
        dyncfg_builder{}.port_mode(2).pf(0, first).pf(1, on_port(1)).vlan(1, 100).build());
    // Raises port 0 from one PF to three. The new ones take slots 2 and 3 because slots 0 and 1
    // are taken.
    ASSERT_EQ(set_per_port_pf_count(fx.ctx(), 0, 3), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 1, 0, 0}));
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 2), first);
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 3), first);
    // Slot 1 did not move, so its VLAN stays at index 1.
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_VPORT_VLAN_TAG(1)), 100u);
}

TEST(DyncfgLayout, LoweringRemovesTheHighestPfsAndMovesVlansWithTheirPfs) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}
                          .port_mode(2)
                          .pf(0, on_port(0, 10))
                          .pf(1, on_port(1, 11))
                          .pf(2, on_port(0, 12))
                          .pf(3, on_port(1, 13))
                          .pf(4, on_port(0, 14))
                          .vlan(1, 100)
                          .vlan(3, 300)
                          .build());
    // Port 0 keeps slot 0 and loses slots 2 and 4. Port 1's slot 3 then moves down into the freed
    // slot 2.
    ASSERT_EQ(set_per_port_pf_count(fx.ctx(), 0, 1), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 1, 1}));
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 0)->vfs_total, 10) << "the lowest PF of the port stays";
    EXPECT_EQ(dyncfg_pf(fx.dyncfg(), 2)->vfs_total, 13) << "port 1's second PF moved down";
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_VPORT_VLAN_TAG(1)), 100u);
    // Slot 3's VLAN 300 follows its PF to index 2, and index 3 is left without a VLAN.
    EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_VPORT_VLAN_TAG(2)), 300u);
    EXPECT_FALSE(dyncfg_value(fx.dyncfg(), TLV_TAG_VPORT_VLAN_TAG(3)).has_value());
}

TEST(DyncfgLayout, MoreThanTheFreeSlotsFailsAfterFillingThem) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}.port_mode(2).pf(0, on_port(0)).pf(1, on_port(1)).build());
    // Port 0 asks for 17 while port 1 holds one, which needs more slots than exist. The call fills
    // every free slot and then returns EINVAL, and the image is still well formed.
    EXPECT_EQ(set_per_port_pf_count(fx.ctx(), 0, 17), EINVAL);
    EXPECT_VALID(fx.dyncfg());
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot)
        EXPECT_TRUE(dyncfg_pf(fx.dyncfg(), slot).has_value()) << "slot " << slot;
}

TEST(DyncfgLayout, NegativeCountIsRefusedUntouched) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}.port_mode(2).pf(0, on_port(0)).pf(1, on_port(1)).build());
    const bytes before = fx.dyncfg();
    // Refused before any change: the image stays identical byte for byte.
    EXPECT_EQ(set_per_port_pf_count(fx.ctx(), 0, -1), EINVAL);
    EXPECT_EQ(fx.dyncfg(), before);
}

TEST(DyncfgLayout, PortModeChangeRemovesUnusedPortsAndFillsUsedOnes) {
    // CUMIN in mode 2 uses physical ports 0 and 2 (stride 2).
    engine_fixture fx(device_id_cumin(), 1,
                      dyncfg_builder{}
                          .port_mode(2)
                          .pf(0, on_port(0))
                          .pf(1, on_port(1))
                          .pf(2, on_port(3))
                          .pf(3, on_port(1))
                          .build());
    uint8_t port = 0;
    // Port index 1 times stride 2 gives physical port 2.
    ASSERT_EQ(infer_port_number(fx.ctx(), &port), 0);
    EXPECT_EQ(port, 2);
    // Ports 1 and 3 are not used in this mode, so slots 1 to 3, which hold them, are dropped. Port
    // 2 had no PF and gets one, packed after port 0's slot 0.
    ASSERT_EQ(create_or_destroy_ports(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    EXPECT_EQ(dyncfg_pf_ports(fx.dyncfg()), layout({0, 2}));
}

TEST(DyncfgLayout, ContextWithoutAPortChangesNothing) {
    const bytes image = dyncfg_builder{}
                            .port_mode(2)
                            .pf(0, on_port(0))
                            .pf(1, on_port(1))
                            .vlan(0, 10)
                            .vlan(1, 20)
                            .build();
    // Port index 2 is past the two ports of mode 2, so the context has no port.
    engine_fixture fx(device_id_damson2(), 2, image);
    EXPECT_EQ(gpxe_dyncfg_set_pf_count(fx.ctx(), 3), 0);
    EXPECT_EQ(clear_vlan_tags(fx.ctx()), 0);
    EXPECT_EQ(clear_rate_limits(fx.ctx()), 0);
    // Every call returned 0 and the image is unchanged, VLANs included.
    EXPECT_EQ(fx.dyncfg(), image);
}

// ---------------------------------------------------------------------------
// Exchanging slots

TEST(DyncfgLayout, SwapMovesALoneRecordAndCompletesAShortOne) {
    // Two bytes, while a per-PF record holds DYNCFG_PER_PF_ITEM_SIZE.
    const bytes short_value{5, 0};
    bytes image = dyncfg_builder{}.item(TLV_TAG_PER_PF_PCIE_CONFIG(3), short_value).build();
    // Only slot 3 exists, so the swap moves it to slot 2 instead of exchanging. It also pads the
    // record to full size with 0xFF bytes, as the 16-byte expected value shows.
    ASSERT_EQ(swap_pf_structs(image.data(), image.size(), TLV_TAG_PER_PF_PCIE_CONFIG(3),
                              TLV_TAG_PER_PF_PCIE_CONFIG(2), DYNCFG_PER_PF_ITEM_SIZE),
              0);
    EXPECT_VALID(image);
    EXPECT_FALSE(dyncfg_value(image, TLV_TAG_PER_PF_PCIE_CONFIG(3)).has_value());
    bytes expected(16, 0xFF);
    expected[0] = 5;
    expected[1] = 0;
    EXPECT_EQ(dyncfg_value(image, TLV_TAG_PER_PF_PCIE_CONFIG(2)), expected);

    const bytes untouched = image;
    ASSERT_EQ(swap_pf_structs(image.data(), image.size(), TLV_TAG_VPORT_VLAN_TAG(3),
                              TLV_TAG_VPORT_VLAN_TAG(2), DYNCFG_VLAN_ITEM_SIZE),
              0);
    // Compares tag lists, not whole images.
    EXPECT_EQ(dyncfg_tags(image), dyncfg_tags(untouched)) << "neither exists: nothing to do";
}

// ---------------------------------------------------------------------------
// VF routing bases

TEST(DyncfgVfBase, NothingToDoWithoutPfsAndAnErrorWithoutTheRecord) {
    // A highest PF number of -1 reads as unset, so there are no PFs to give bases to and the image
    // is left alone.
    bytes none = dyncfg_builder{}.pcie_config(-1).pf(0, on_port(0, 4)).build();
    const bytes before = none;
    EXPECT_EQ(update_vf_base(none.data(), none.size()), 0);
    EXPECT_EQ(none, before);

    bytes missing = dyncfg_builder{}.pf(0, on_port(0, 4)).build();
    // Without the PCIe config item, the not-found status comes back in the setter's code form.
    EXPECT_EQ(update_vf_base(missing.data(), missing.size()), dyncfg::setter_code(TLV_NOT_FOUND));
}

TEST(DyncfgVfBase, DamagedHighestPfNumberStaysWithinTheSlots) {
    // A highest PF number of 40 is impossible; only the 16 slots are visited.
    bytes image = dyncfg_builder{}
                      .pcie_config(40)
                      .pf(0, on_port(0, 2))
                      .pf(15, on_port(1, 3))
                      .item(TLV_TAG_PER_PF_PCIE_CONFIG(20), on_port(0, 9).encode())
                      .build();
    // Worked bases with the counter starting at 40 plus one. Slot 0 gets 41 minus 0, and the
    // counter becomes 43. Slot 15 gets 43 minus 15, which is 28. Slot 20's item lies outside the
    // slots and keeps 0xFF.
    ASSERT_EQ(update_vf_base(image.data(), image.size()), 0);
    EXPECT_VALID(image);
    EXPECT_EQ(dyncfg_pf(image, 0)->vf_base, 41);
    EXPECT_EQ(dyncfg_pf(image, 15)->vf_base, static_cast<uint8_t>(43 - 15));
    EXPECT_EQ(pf_record::decode(*dyncfg_value(image, TLV_TAG_PER_PF_PCIE_CONFIG(20))).vf_base,
              0xFF);
}

// ---------------------------------------------------------------------------
// Clears

TEST(DyncfgClear, PerPortClearResetsVswitchesAndDropsVlansAndRateLimits) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}
                          .port_mode(2)
                          .pf(0, on_port(0))
                          .pf(1, on_port(1))
                          .vlan(0, 10)
                          .vlan(1, 20)
                          .rate_limit(0)
                          .rate_limit(9)
                          .build());
    // The context is port 0, but this clear still sets every port's vswitch item.
    ASSERT_EQ(twgpxe_clear_per_port_dyncfg(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port)
        EXPECT_EQ(dyncfg_u32(fx.dyncfg(), TLV_TAG_VSWITCH_TYPE(port)), 0u) << "port " << port;
    // What remains is the port mode, both PF records and one vswitch item per port. Both VLANs and
    // both rate limits are gone, including rate limit 9, whose slot holds no PF.
    const std::vector<uint32_t> kept{TLV_TAG_GLOBAL_PORT_MODE,      TLV_TAG_PER_PF_PCIE_CONFIG(0),
                                     TLV_TAG_PER_PF_PCIE_CONFIG(1), TLV_TAG_VSWITCH_TYPE(0),
                                     TLV_TAG_VSWITCH_TYPE(1),       TLV_TAG_VSWITCH_TYPE(2),
                                     TLV_TAG_VSWITCH_TYPE(3)};
    EXPECT_EQ(dyncfg_tags(fx.dyncfg()), kept);
}

// Wrapped as functions so the table below can hold them as pointers.
uint32_t vlan_tag_of(unsigned slot) {
    return TLV_TAG_VPORT_VLAN_TAG(slot);
}
uint32_t rate_limit_tag_of(unsigned slot) {
    return TLV_TAG_RATE_LIMIT(slot);
}

TEST(DyncfgClear, PortClearsRemoveOnlyThisPortsItems) {
    struct row {
        const char* name;
        int (*clear)(twgpxe_context*);
        uint32_t (*tag)(unsigned);
    };
    const row rows[] = {{"vlan", clear_vlan_tags, vlan_tag_of},
                        {"rate_limit", clear_rate_limits, rate_limit_tag_of}};
    for (const row& r : rows) {
        dyncfg_builder b;
        // Port 0 owns slots 0 and 2, and port 1 owns slot 1. Each slot gets an item with the value
        // 100 plus the slot number.
        b.port_mode(2).pf(0, on_port(0)).pf(1, on_port(1)).pf(2, on_port(0));
        for (unsigned slot : {0u, 1u, 2u})
            b.item(r.tag(slot), le32(100 + slot));
        engine_fixture fx(device_id_damson2(), 0, b.build());
        // The context is port 0, so only slots 0 and 2 lose their items.
        ASSERT_EQ(r.clear(fx.ctx()), 0) << r.name;
        EXPECT_VALID(fx.dyncfg());
        EXPECT_FALSE(dyncfg_value(fx.dyncfg(), r.tag(0)).has_value()) << r.name;
        EXPECT_FALSE(dyncfg_value(fx.dyncfg(), r.tag(2)).has_value()) << r.name;
        EXPECT_EQ(dyncfg_u32(fx.dyncfg(), r.tag(1)), 101u) << r.name << ": port 1 keeps its item";
    }
}

} // namespace
