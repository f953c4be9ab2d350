// Adapter-level checks of the dynamic configuration: interrupt and VF budgets,
// VF aperture, VI limits, descriptor-cache fitting, switch-mode rules and the
// firmware variant that a switch mode needs.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/images.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_checks.h"
#include "twgpxe/dyncfg_resources.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/twgpxe.h"

using namespace twtest;

namespace {

// An image counts as valid when dyncfg_problem reports an empty string, so any text it returns
// fails the expectation and is printed.
#define EXPECT_VALID(image) EXPECT_EQ(dyncfg_problem(image), "")

// Builds one PF record for the builder. The defaults are no VFs, 32 vectors for the PF and 8 per
// VF, the same counts the budget cases expect for absent or unset fields.
pf_record pf(uint8_t port, uint8_t vfs = 0, uint16_t msix = 32, uint16_t vf_msix = 8) {
    pf_record r;
    r.port_allocation = port;
    r.vfs_total = vfs;
    r.vectors_per_pf = msix;
    r.vectors_per_vf = vf_msix;
    return r;
}

// A two-port DAMSON2 layout with the given PFs in slots 0, 1, ... and
// max_pf_number set to match.
bytes adapter_with(const std::vector<pf_record>& pfs, uint32_t port_mode = 2) {
    // Each PF goes into the slot matching its position, so the vector cannot describe gaps; tests
    // that need gaps use dyncfg_builder directly.
    dyncfg_builder b;
    // The size is cast to int16_t before subtracting one, so an empty vector gives a highest PF
    // number of -1 (no PFs) rather than an unsigned wrap.
    b.port_mode(port_mode).pcie_config(static_cast<int16_t>(pfs.size()) - 1);
    for (unsigned slot = 0; slot < pfs.size(); ++slot)
        b.pf(slot, pfs[slot]);
    return b.build();
}

// Messages are compared byte for byte, so the double space and the trailing newline are part of
// what the check must print.
const char* const MSIX_MESSAGE =
    "Error: The total MSIX limit per adapter is 2048, the current configuration exceeds the  "
    "available resources.\nPlease check pf-count, vf-count, msix-limit and vf-msix-limit are "
    "set to appropriate values.\n";

// ---------------------------------------------------------------------------
// Interrupt and VF budget

struct budget_case {
    // Case label, also used as the gtest parameter name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    bytes image;
    // Expected return of sum_over_pfs; resources and vfs are compared only when this is 0.
    int sum_rc;
    uint32_t resources;
    unsigned vfs;
    // Expected return of check_resources, and the exact log text it must leave.
    int check_rc;
    std::string message;
};

// Eight PFs at 256 vectors make exactly 2048, the adapter limit; raising one to 257 gives 2049 and
// ERANGE. In the VF rows, two PFs at 32 plus 240 VFs at one vector each sum to 304. The 241st VF
// breaks the 240-VF limit before vectors matter. With highest PF 3 and only slot 1 present, three
// absent PFs count 32 each and slot 1 adds 32 + 2 × 8, giving 144. All-ones fields read as no VFs
// and 32 or 8 vectors.
std::vector<budget_case> budget_cases() {
    std::vector<pf_record> eight(8, pf(0, 0, 256));
    std::vector<pf_record> over = eight;
    over[7].vectors_per_pf = 257;
    return {
        {"exactly_2048_vectors", adapter_with(eight), 0, 2048, 0, 0, ""},
        {"one_vector_over", adapter_with(over), 0, 2049, 0, ERANGE, MSIX_MESSAGE},
        {"exactly_240_vfs", adapter_with({pf(0, 120, 32, 1), pf(1, 120, 32, 1)}), 0, 304, 240, 0,
         ""},
        {"241_vfs", adapter_with({pf(0, 121, 32, 1), pf(1, 120, 32, 1)}), 0, 305, 241, ERANGE,
         "Error: The number of vfs enabled (241) exceeds maximum number available (240).\n Please "
         "reduce the vf-count on one or more pfs.\n"},
        {"records_beyond_max_pf_number_ignored",
         dyncfg_builder{}.pcie_config(0).pf(0).pf(1, pf(1, 200, 2000, 100)).build(), 0, 32, 0, 0,
         ""},
        {"missing_records_count_32", dyncfg_builder{}.pcie_config(3).pf(1, pf(1, 2)).build(), 0,
         32 * 3 + 32 + 2 * 8, 2, 0, ""},
        {"unset_fields_read_as_defaults",
         dyncfg_builder{}.pcie_config(0).pf(0, pf(0, 0xFF, 0xFFFF, 0xFFFF)).build(), 0, 32, 0, 0,
         ""},
        {"unset_vf_vectors_count_8",
         dyncfg_builder{}.pcie_config(0).pf(0, pf(0, 3, 0xFFFF, 0xFFFF)).build(), 0, 32 + 24, 3, 0,
         ""},
        {"no_pfs", dyncfg_builder{}.pcie_config(-1).pf(0, pf(0, 9)).build(), 0, 0, 0, 0, ""},
        // A highest PF number of 40 is impossible: only the 16 slots count, and a
        // record under a tag beyond them is not a PF.
        {"damaged_max_pf_number_counts_the_slots",
         dyncfg_builder{}
             .pcie_config(40)
             .pf(0)
             .pf(15)
             .item(TLV_TAG_PER_PF_PCIE_CONFIG(20), pf(0, 200, 2000, 100).encode())
             .build(),
         0, 16 * 32, 0, 0, ""},
        {"no_pcie_record", dyncfg_builder{}.pf(0).build(), dyncfg::setter_code(TLV_NOT_FOUND), 0, 0,
         dyncfg::setter_code(TLV_NOT_FOUND), ""},
    };
}

class BudgetTest : public ::testing::TestWithParam<budget_case> {};

// The sum is checked first; then the check runs on the same image, and its log output and return
// are compared separately.
TEST_P(BudgetTest, SumsAndChecks) {
    const budget_case& c = GetParam();
    engine_fixture fx(device_id_damson2(), 0, c.image);
    uint32_t resources = 0;
    unsigned vfs = 0;
    ASSERT_EQ(sum_over_pfs(fx.dyncfg().data(), fx.dyncfg().size(), &resources, &vfs), c.sum_rc);
    if (c.sum_rc == 0) {
        EXPECT_EQ(resources, c.resources);
        EXPECT_EQ(vfs, c.vfs);
    }
    // Drains whatever fixture setup and sum_over_pfs logged, so the next comparison sees only what
    // check_resources prints.
    engine_fixture::take_messages();
    EXPECT_EQ(check_resources(fx.ctx()->log, fx.dyncfg().data(), fx.dyncfg().size()), c.check_rc);
    EXPECT_EQ(engine_fixture::take_messages(), c.message);
    // Both budget functions only read the image; any byte they change fails here.
    EXPECT_EQ(fx.dyncfg(), c.image) << "checking changes nothing";
}

// The generator turns each case's name into the test name, so every name must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Budgets, BudgetTest, ::testing::ValuesIn(budget_cases()),
                         [](const ::testing::TestParamInfo<budget_case>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// VF aperture

struct aperture_case {
    const char* name;
    // PFs in slot order, built with adapter_with, so slot i holds pfs[i].
    std::vector<pf_record> pfs;
    uint32_t port_mode;
    // Expected return of set_vf_aper_size; the later checks are skipped unless it is 0.
    int rc;
    uint16_t aperture;
};

class ApertureTest : public ::testing::TestWithParam<aperture_case> {};

// set_vf_aper_size writes the aperture into the image. The result must still be valid, and the
// stored value is read back for port 0.
TEST_P(ApertureTest, FollowsTheVfsPerPort) {
    const aperture_case& c = GetParam();
    engine_fixture fx(device_id_damson2(), 0, adapter_with(c.pfs, c.port_mode));
    ASSERT_EQ(set_vf_aper_size(fx.ctx()), c.rc);
    // On failure nothing is read back, so the aperture field of failing cases is not checked.
    if (c.rc != 0)
        return;
    EXPECT_VALID(fx.dyncfg());
    uint16_t aperture = 0;
    gpxe_dyncfg_get_vf_aper(fx.ctx(), &aperture, 0);
    EXPECT_EQ(aperture, c.aperture);
}

// The expected aperture falls as VFs per port rise. Without VFs it is 16. With 8 per port or
// fewer, even one VF on one of two ports, it is 23. 50 + 46 VFs over two ports average 48 and give
// 20, the same as 64 per port, while 65 per port gives 19. One port with 200 gives 18. Port mode 9
// passes without VFs but fails with -EIO once a VF is present.
INSTANTIATE_TEST_SUITE_P(
    Apertures, ApertureTest,
    ::testing::Values(aperture_case{"no_vfs", {pf(0), pf(1)}, 2, 0, 16},
                      aperture_case{"no_vfs_without_ports", {pf(0)}, 9, 0, 16},
                      aperture_case{"48_per_port", {pf(0, 50), pf(1, 46)}, 2, 0, 20},
                      aperture_case{"64_per_port", {pf(0, 64), pf(1, 64)}, 2, 0, 20},
                      aperture_case{"65_per_port", {pf(0, 65), pf(1, 65)}, 2, 0, 19},
                      aperture_case{"8_per_port", {pf(0, 8), pf(1, 8)}, 2, 0, 23},
                      aperture_case{"less_than_one_per_port", {pf(0, 1), pf(1)}, 2, 0, 23},
                      aperture_case{"one_port_200", {pf(0, 200)}, 1, 0, 18},
                      aperture_case{"vfs_without_ports", {pf(0, 4)}, 9, -EIO, 0}),
    [](const ::testing::TestParamInfo<aperture_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// VI limits

struct vi_case {
    const char* name;
    // A function rather than a value, so each case reads the device id only when its fixture is
    // built.
    uint32_t (*device)();
    uint32_t port_mode;
    // Expected return of both VI getters; min and max are compared only when it is 0.
    int rc;
    uint16_t min;
    uint16_t max;
    // Expected descriptor-cache budget, compared in every case, even when the VI getters fail.
    uint32_t budget;
};

class ViLimitTest : public ::testing::TestWithParam<vi_case> {};

// The image carries only a port mode, so all VI limits come from the device and that mode.
TEST_P(ViLimitTest, ByFamilyChipAndPorts) {
    const vi_case& c = GetParam();
    engine_fixture fx(c.device(), 0, dyncfg_builder{}.port_mode(c.port_mode).build());
    uint16_t min = 0;
    uint16_t max = 0;
    EXPECT_EQ(get_min_vi_count(fx.ctx(), &min), c.rc);
    EXPECT_EQ(get_max_usable_vi_count(fx.ctx(), &max), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
    }
    EXPECT_EQ(get_max_descriptor_cache_size(fx.ctx()), c.budget);
}

// On cress the maximum doubles with the ports: 1024, 2048 and then 4096. The damson rows give a
// minimum equal to the port count (4 and 2) and a maximum of 2048. Port mode 5 on cumin makes both
// getters return EINVAL, yet the cache budget of 114678 is still reported; the damson devices
// report 114688.
INSTANTIATE_TEST_SUITE_P(
    Limits, ViLimitTest,
    ::testing::Values(vi_case{"cress_one_port", device_id_cress, 0, 0, 3, 1024, 114678},
                      vi_case{"cress_two_ports", device_id_cress, 2, 0, 1026, 2048, 114678},
                      vi_case{"cress_four_ports", device_id_cress, 4, 0, 3074, 4096, 114678},
                      vi_case{"cumin_two_ports", device_id_cumin, 2, 0, 514, 1024, 114678},
                      vi_case{"cedar_no_ports", device_id_cumin, 5, EINVAL, 0, 0, 114678},
                      vi_case{"damson_four_ports", device_id_damson, 4, 0, 4, 2048, 114688},
                      vi_case{"damson2_two_ports", device_id_damson2, 2, 0, 2, 2048, 114688}),
    [](const ::testing::TestParamInfo<vi_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Descriptor caches

constexpr uint8_t UNSET8 = 0xFF;
// All-ones marks a descriptor-cache field left unset; the check reads such fields as its defaults.
constexpr uint16_t UNSET16 = 0xFFFF;

// Record layout: rx byte, tx byte, then the VI count as a little-endian 16-bit value. The rows
// treat rx and tx as exponents, so each VI costs 2^rx + 2^tx entries.
bytes dc_record(uint8_t rx, uint8_t tx, uint16_t vis) {
    bytes v{rx, tx};
    const bytes n = le16(vis);
    v.insert(v.end(), n.begin(), n.end());
    return v;
}

// A two-port damson2 image whose only extra record is the descriptor-cache record.
bytes two_ports_with_caches(uint8_t rx, uint8_t tx, uint16_t vis) {
    return dyncfg_builder{}
        .port_mode(2)
        .item(TLV_TAG_DESCRIPTOR_CACHE_CONFIG, dc_record(rx, tx, vis))
        .build();
}

// Demand is VIs × (2^rx + 2^tx) against 114688. 896 × (64 + 64) is exactly 114688 and passes,
// while 897 × 128 = 114816 fails. Two VIs of size 3 pass, but one VI is below the two-port
// minimum.
TEST(DescriptorCacheCheck, DemandAgainstTheBudgetAndTheMinimum) {
    struct row {
        uint8_t rx, tx;
        uint16_t vis;
        int rc;
    };
    const row rows[] = {
        {UNSET8, UNSET8, UNSET16, 0}, // defaults: 2048 x (32 + 16) = 98304
        {6, 6, 896, 0},               // exactly 114688
        {6, 6, 897, EINVAL},
        {6, 6, 2048, EINVAL},
        {3, 3, 2, 0},
        {3, 3, 1, EINVAL},   // below the minimum of one VI per port
        {200, 3, 2, EINVAL}, // an absurd exponent never passes
    };
    // Each row gets a fresh fixture, so rows cannot affect one another.
    for (const row& r : rows) {
        engine_fixture fx(device_id_damson2(), 0, two_ports_with_caches(r.rx, r.tx, r.vis));
        // rx and tx are cast to int so the failure message prints uint8_t values as numbers, not
        // characters.
        EXPECT_EQ(check_smc_config(fx.ctx()), r.rc)
            << "rx " << int(r.rx) << " tx " << int(r.tx) << " vis " << r.vis;
    }
}

struct fit_case {
    const char* name;
    // Only options named here count as set by the user; set_smc_config may change the others.
    std::vector<const char*> written; // options the update wrote
    bytes record;                     // descriptor-cache record before fitting
    bytes expected;                   // ... and after
    int check_rc;
};

class FitTest : public ::testing::TestWithParam<fit_case> {};

// The test marks the listed options as written, lets set_smc_config fill in the rest, then checks
// the result. set_smc_config must return 0 even when no fit exists, so a misfit shows only in the
// later check.
TEST_P(FitTest, FitsWhatTheUserLeftOpen) {
    const fit_case& c = GetParam();
    engine_fixture fx(
        device_id_damson2(), 0,
        dyncfg_builder{}.port_mode(2).item(TLV_TAG_DESCRIPTOR_CACHE_CONFIG, c.record).build());
    for (const char* name : c.written) {
        // The lookup must find every listed name; ASSERT stops the test at an unknown name instead
        // of writing through null.
        twgpxe_option_ref* ref = twgpxe_find_option_by_name(fx.ctx(), name);
        ASSERT_NE(ref, nullptr) << name;
        // Setting the flag directly stands in for the user having given the option, which is what
        // set_smc_config looks at.
        ref->written = 1;
    }
    ASSERT_EQ(set_smc_config(fx.ctx()), 0);
    EXPECT_VALID(fx.dyncfg());
    // The whole record is compared, so an unwritten field must come out exactly as expected and
    // written fields must stay untouched.
    EXPECT_EQ(dyncfg_value(fx.dyncfg(), TLV_TAG_DESCRIPTOR_CACHE_CONFIG), c.expected);
    EXPECT_EQ(check_smc_config(fx.ctx()), c.check_rc);
}

// Several fits land on the defaults' total: 1024 × (64 + 32) and 2048 × (32 + 16) both give 98304,
// and 1365 × (8 + 64) = 98280. Caches of size 3 leave room for all 2048 VIs, and two VIs keep both
// caches at 6. rx 10 over 2048 VIs cannot fit even with tx lowered to 3, so the check fails. A
// record with every field written is left unchanged even though it fails.
INSTANTIATE_TEST_SUITE_P(Fitting, FitTest,
                         ::testing::Values(fit_case{"only_rx_3",
                                                    {"rx-dc-size"},
                                                    dc_record(3, UNSET8, UNSET16),
                                                    dc_record(3, 6, 1365),
                                                    0},
                                           fit_case{"only_vi_1024",
                                                    {"vi-count"},
                                                    dc_record(UNSET8, UNSET8, 1024),
                                                    dc_record(6, 5, 1024),
                                                    0},
                                           fit_case{"only_vi_2048",
                                                    {"vi-count"},
                                                    dc_record(UNSET8, UNSET8, 2048),
                                                    dc_record(5, 4, 2048),
                                                    0},
                                           fit_case{"small_caches_give_every_vi",
                                                    {"rx-dc-size", "tx-dc-size"},
                                                    dc_record(3, 3, UNSET16),
                                                    dc_record(3, 3, 2048),
                                                    0},
                                           fit_case{"minimum_vis_keep_big_caches",
                                                    {"vi-count"},
                                                    dc_record(UNSET8, UNSET8, 2),
                                                    dc_record(6, 6, 2),
                                                    0},
                                           fit_case{"cannot_fit_stops",
                                                    {"vi-count", "rx-dc-size"},
                                                    dc_record(10, UNSET8, 2048),
                                                    dc_record(10, 3, 2048),
                                                    EINVAL},
                                           fit_case{"all_three_written_left_alone",
                                                    {"vi-count", "rx-dc-size", "tx-dc-size"},
                                                    dc_record(6, 6, 2048),
                                                    dc_record(6, 6, 2048),
                                                    EINVAL},
                                           fit_case{"none_written_left_alone",
                                                    {},
                                                    dc_record(UNSET8, 4, UNSET16),
                                                    dc_record(UNSET8, 4, UNSET16),
                                                    0}),
                         [](const ::testing::TestParamInfo<fit_case>& p) {
                             return std::string(p.param.name);
                         });

// ---------------------------------------------------------------------------
// Switch mode

constexpr uint32_t NO_VSWITCH = 0xFFFFFFFF;

struct switch_case {
    const char* name;
    // PFs on port 0; port 1 always gets exactly one PF.
    int pfs;                     // PFs of port 0
    uint8_t vfs;                 // VFs of each of them
    // VLAN tags in the same order as port 0's PFs, so there may be no more of them than pfs.
    std::vector<uint32_t> vlans; // one per PF of port 0, or none
    // Switch type stored for port 0 before the check; NO_VSWITCH writes no record at all.
    uint32_t vswitch;            // stored for port 0
    uint32_t mode;
    int rc;
    std::string messages;
    // Switch type stored for port 0 after the check, NO_VSWITCH if absent.
    uint32_t vswitch_after;
};

// Port 0 gets `pfs` PFs in slots 0, 2, 4, ... and port 1 one PF in slot 1.
bytes switch_image(const switch_case& c) {
    // Port 0's first PF takes slot 0 and each later one slot i + 1, leaving slot 1 for port 1's
    // PF; two PFs therefore sit in slots 0 and 2.
    dyncfg_builder b;
    b.port_mode(2);
    std::vector<unsigned> slots;
    for (int i = 0; i < c.pfs; ++i)
        slots.push_back(i == 0 ? 0 : static_cast<unsigned>(i + 1));
    for (unsigned slot : slots)
        b.pf(slot, pf(0, c.vfs));
    b.pf(1, pf(1));
    // Each tag goes to the slot of the PF at the same position.
    for (size_t i = 0; i < c.vlans.size(); ++i)
        b.vlan(slots[i], c.vlans[i]);
    if (c.vswitch != NO_VSWITCH)
        b.vswitch(0, c.vswitch);
    return b.build();
}

class SwitchModeTest : public ::testing::TestWithParam<switch_case> {};

// Runs the check for one switch mode, compares its full log, and confirms the image stays valid.
// It also confirms what switch type port 0 is left with.
TEST_P(SwitchModeTest, RulesOfTheMode) {
    const switch_case& c = GetParam();
    engine_fixture fx(device_id_damson2(), 0, switch_image(c));
    // Clears setup output so only the check's messages are compared.
    engine_fixture::take_messages();
    EXPECT_EQ(check_switch_mode(fx.ctx(), c.mode), c.rc);
    EXPECT_EQ(engine_fixture::take_messages(), c.messages);
    EXPECT_VALID(fx.dyncfg());
    // An absent record reads as NO_VSWITCH, so a check that removed the record would be caught.
    const auto stored = dyncfg_u32(fx.dyncfg(), TLV_TAG_VSWITCH_TYPE(0));
    EXPECT_EQ(stored.value_or(NO_VSWITCH), c.vswitch_after);
}

// Going by the messages, modes 0 to 4 are default, sriov, partitioning, partitioning-with-sriov
// and pfiov; every broken rule prints its own line. Partitioning stores 1 when port 0 has VLAN
// tags and 4 when it has none, and it rewrites a stored value that does not match. Other passing
// cases keep the stored type. For mode 5, the message quotes the stored type 2, not the mode.
INSTANTIATE_TEST_SUITE_P(
    Rules, SwitchModeTest,
    ::testing::Values(
        switch_case{"default_passes", 1, 0, {}, 0, 0, 0, "", 0},
        switch_case{"default_breaks_every_rule",
                    2,
                    4,
                    {10, 20},
                    0,
                    0,
                    EINVAL,
                    "ERROR: switch-mode 'default' requires pf-count to be 1.\n"
                    "ERROR: switch-mode 'default' requires vf-count to be 0.\n"
                    "ERROR: switch-mode 'default' requires pf-vlans to be 'None'.\n",
                    0},
        switch_case{"sriov_passes", 1, 4, {}, 0, 1, 0, "", 0},
        switch_case{"sriov_without_vfs",
                    1,
                    0,
                    {},
                    0,
                    1,
                    EINVAL,
                    "ERROR: switch-mode 'sriov' requires vf-count to be greater than 0.\n",
                    0},
        switch_case{"sriov_with_pfs_and_vlans",
                    2,
                    4,
                    {10, 20},
                    0,
                    1,
                    EINVAL,
                    "ERROR: switch-mode 'sriov' requires pf-count to be 1.\n"
                    "ERROR: switch-mode 'sriov' requires pf-vlans to be 'None'.\n",
                    0},
        switch_case{"partitioning_one_pf_no_vlans",
                    1,
                    0,
                    {},
                    4,
                    2,
                    EINVAL,
                    "ERROR: switch-mode 'partitioning' requires pf-count to be greater than 1 if "
                    "pf-vlans\nare 'None'.\n",
                    4},
        switch_case{"partitioning_one_pf_one_vlan", 1, 0, {10}, 1, 2, 0, "", 1},
        switch_case{"partitioning_two_pfs", 2, 0, {}, 4, 2, 0, "", 4},
        switch_case{"partitioning_with_vfs",
                    2,
                    3,
                    {},
                    4,
                    2,
                    EINVAL,
                    "ERROR: switch-mode 'partitioning' requires vf-count to be 0.\n",
                    4},
        switch_case{"partitioning_with_sriov_passes", 2, 2, {10, 20}, 1, 3, 0, "", 1},
        switch_case{"partitioning_with_sriov_breaks_both",
                    2,
                    0,
                    {},
                    4,
                    3,
                    EINVAL,
                    "ERROR: switch-mode 'partitioning-with-sriov' requires vf-count to be greater "
                    "than\n 0.\n"
                    "ERROR: switch-mode 'partitioning-with-sriov' requires pf-vlans to not be "
                    "'None'.\n",
                    4},
        switch_case{"pfiov_passes", 2, 0, {}, 2, 4, 0, "", 2},
        switch_case{"pfiov_one_pf",
                    1,
                    0,
                    {},
                    2,
                    4,
                    EINVAL,
                    "ERROR: switch-mode 'pfiov' requires pf-count to be greater than 1.\n",
                    2},
        switch_case{"pfiov_vfs_and_vlans",
                    2,
                    1,
                    {10, 20},
                    2,
                    4,
                    EINVAL,
                    "ERROR: switch-mode 'pfiov' requires vf-count to be 0.\n"
                    "ERROR: switch-mode 'pfiov' requires pf-vlans to be 'None'.\n",
                    2},
        // The stored partitioning flavour follows the VLAN tags the port has.
        switch_case{"vlan_flavour_without_tags", 2, 0, {}, 1, 2, 0, "", 4},
        switch_case{"plain_flavour_with_tags", 2, 0, {10, 20}, 4, 2, 0, "", 1},
        switch_case{"unknown_mode",
                    1,
                    0,
                    {},
                    2,
                    5,
                    EINVAL,
                    "ERROR: switch-mode was not recognised, internal value is 2\n",
                    2}),
    [](const ::testing::TestParamInfo<switch_case>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Firmware variant

constexpr uint32_t NO_VARIANT = 0xFFFFFFFF;
// Starts with a newline and is compared verbatim, as is the capture message below.
const char* const FULL_FEATURE_MESSAGE =
    "\nERROR: Switch-modes other than default or partitioning (without pf-vlans)\n"
    "       require firmware-variant to be set to full-feature.\n";
const char* const CAPTURE_MESSAGE =
    "\nERROR: Firmware variant capture-packed-stream requires switch-mode to be default.\n";

struct variant_case {
    const char* name;
    // Switch type stored for port 0; with type 0 the VF count separates the cases: none passes
    // with variant 6, while four are rejected unless the variant is 0.
    uint32_t vswitch;
    uint8_t vfs;
    // When set, the port-0 PFs in slots 0 and 2 get tags 10 and 20.
    bool vlans;
    uint32_t variant; // NO_VARIANT: no record (auto)
    int rc;
    const char* message;
};

class FirmwareVariantTest : public ::testing::TestWithParam<variant_case> {};

// Port 0 has PFs in slots 0 and 2 with c.vfs each, and port 1 one PF in slot 1. Only the switch
// type, the tags and the variant record vary.
TEST_P(FirmwareVariantTest, MatchesTheSwitchMode) {
    const variant_case& c = GetParam();
    dyncfg_builder b;
    b.port_mode(2).pf(0, pf(0, c.vfs)).pf(1, pf(1)).pf(2, pf(0, c.vfs)).vswitch(0, c.vswitch);
    if (c.vlans)
        b.vlan(0, 10).vlan(2, 20);
    if (c.variant != NO_VARIANT)
        b.firmware_variant(c.variant);
    engine_fixture fx(device_id_damson2(), 0, b.build());
    engine_fixture::take_messages();
    EXPECT_EQ(check_firmware_variant(fx.ctx()), c.rc);
    EXPECT_EQ(engine_fixture::take_messages(), c.message);
}

// Plain partitioning (type 4) passes with variant 6 but is rejected with the capture message for
// variants 2 and 4. Partitioning with tags (type 1) and pfiov (type 2) get the full-feature
// message. A missing variant record is rejected the same way as variant 6.
INSTANTIATE_TEST_SUITE_P(
    Variants, FirmwareVariantTest,
    ::testing::Values(
        variant_case{"default_mode_any_variant", 0, 0, false, 6, 0, ""},
        variant_case{"sriov_full_feature", 0, 4, false, 0, 0, ""},
        variant_case{"sriov_dpdk", 0, 4, false, 6, EINVAL, FULL_FEATURE_MESSAGE},
        variant_case{"sriov_auto", 0, 4, false, NO_VARIANT, EINVAL, FULL_FEATURE_MESSAGE},
        variant_case{"partitioning_with_vlans_l3xudp", 1, 0, true, 7, EINVAL, FULL_FEATURE_MESSAGE},
        variant_case{"plain_partitioning_dpdk", 4, 0, false, 6, 0, ""},
        variant_case{"plain_partitioning_capture", 4, 0, false, 2, EINVAL, CAPTURE_MESSAGE},
        variant_case{"plain_partitioning_capture_hash", 4, 0, false, 4, EINVAL, CAPTURE_MESSAGE},
        variant_case{"pfiov_ultra_low_latency", 2, 0, false, 1, EINVAL, FULL_FEATURE_MESSAGE}),
    [](const ::testing::TestParamInfo<variant_case>& p) { return std::string(p.param.name); });

// Port mode 9 gives both checks a positive EIO, unlike set_vf_aper_size, which returns -EIO for
// the same mode.
TEST(FirmwareVariantCheck, UnusablePortModeIsReported) {
    engine_fixture fx(device_id_damson2(), 0,
                      dyncfg_builder{}.port_mode(9).vswitch(0, 0).firmware_variant(6).build());
    EXPECT_EQ(check_firmware_variant(fx.ctx()), EIO);
    EXPECT_EQ(check_switch_mode(fx.ctx(), 1), EIO);
}

// When the port lookup fails, the check returns the lookup's error and logs one line quoting a
// numeric code. The image must be left exactly as built.
TEST(SwitchModeCheck, FailedPortLookupIsReportedWithItsCode) {
    struct row {
        const char* what;
        uint32_t (*device)();
        uint32_t port_mode;
        int rc;
        const char* message;
    };
    const row rows[] = {
        {"no ports", device_id_damson2, 9, EIO,
         "ERROR: Failed to the read switch-mode from the adapter, code 5\n"},
        // Three ports on DAMSON have no stride.
        {"no stride", device_id_damson, 6, EINVAL,
         "ERROR: Failed to the read switch-mode from the adapter, code 16\n"},
    };
    for (const row& r : rows) {
        // One PF on port 0 with stored switch type 1 gives the check something to read once the
        // port lookup succeeds.
        const bytes image =
            dyncfg_builder{}.port_mode(r.port_mode).pf(0, pf(0)).vswitch(0, 1).build();
        engine_fixture fx(r.device(), 0, image);
        engine_fixture::take_messages();
        // Partitioning is requested so that success would rewrite the stored type; the image
        // comparison below shows the failure path writes nothing.
        EXPECT_EQ(check_switch_mode(fx.ctx(), GPXE_SWITCH_MODE_partitioning), r.rc) << r.what;
        EXPECT_EQ(engine_fixture::take_messages(), r.message) << r.what;
        EXPECT_EQ(fx.dyncfg(), image) << r.what;
    }
}

} // namespace
