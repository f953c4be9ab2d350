// Reports and stored configuration of one adapter of each family, fresh,
// after changes and after a clear, end to end against twsim.
#include "unit/run_harness.h"

namespace runtest {
namespace {

// Settings that touch the block and both kinds of dynamic record (per port
// and adapter-wide), with the values they must read back as.
const std::vector<std::string> changes = {"boot-image=uefi",
                                          "switch-mode=partitioning",
                                          "pf-count=2",
                                          "pf-vlans=10,20",
                                          "msix-limit=64",
                                          "firmware-variant=full-feature",
                                          "event-merge-timeout=5000"};

struct stored_value {
    const char* name;
    const char* fresh;
    const char* changed;
};
const stored_value stored_values[] = {
    {"boot-image", nullptr, "uefi"}, // a fresh block does not hold it
    {"switch-mode", "default", "partitioning"},
    {"pf-count", "1", "2"},
    {"msix-limit", "32", "64"},
    {"firmware-variant", "auto", "full-feature"},
    {"event-merge-timeout", nullptr, "5000"}, // the fresh value depends on the family
};

class family_run : public ::testing::TestWithParam<family> {
  protected:
    twsim_process sim{{.preset = GetParam().preset}};
    const family& f = GetParam();

    std::string setting(unsigned port_index, const char* name) const {
        return stored_setting(f, port_index, stored_block(sim, f, port_index),
                              stored_dyncfg(sim, f), name);
    }
};

TEST_P(family_run, FreshAdapterReportWritesNothing) {
    const result r = twboot(sim, {"-i", f.first_port});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.err, "");
    expect_golden(std::string(f.preset) + "_fresh.txt", r.out);
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    for (const stored_value& v : stored_values) {
        if (v.fresh != nullptr) {
            EXPECT_EQ(setting(0, v.name), v.fresh) << v.name;
        }
    }
}

TEST_P(family_run, ChangesLandInBlockAndDynamicConfiguration) {
    const std::vector<uint8_t> dyn_before = stored_dyncfg(sim, f);
    std::vector<std::string> args = {"-i", f.first_port};
    args.insert(args.end(), changes.begin(), changes.end());
    const result r = twboot(sim, args);
    ASSERT_EQ(r.status, 0) << describe(r);
    expect_golden(std::string(f.preset) + "_configured.txt", r.out);

    const std::vector<uint8_t> block = stored_block(sim, f, 0);
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, f);
    EXPECT_TRUE(checksum_ok(block));
    EXPECT_TRUE(dyncfg_valid(dyn));
    EXPECT_GT(dyncfg_generation(dyn), dyncfg_generation(dyn_before));
    for (const stored_value& v : stored_values)
        EXPECT_EQ(stored_setting(f, 0, block, dyn, v.name), v.changed) << v.name;
    EXPECT_EQ(setting(0, "pf-vlans"), "10,20");

    // A report-only run afterwards shows the stored values and writes nothing.
    const size_t writes = sim.count("NVWriteAll");
    const result again = twboot(sim, {"-i", f.first_port});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_TRUE(contains(again.out, "Boot image                            UEFI only"))
        << again.out;
    EXPECT_TRUE(contains(again.out, "VLAN tags                             10,20")) << again.out;
    EXPECT_EQ(sim.count("NVWriteAll"), writes);
}

// With --adapter, --clear resets the port's settings but keeps the global
// ones (boot-image among them).
TEST_P(family_run, ClearOfNamedPortKeepsGlobalSettings) {
    std::vector<std::string> args = {"-i", f.first_port};
    args.insert(args.end(), changes.begin(), changes.end());
    ASSERT_EQ(twboot(sim, args).status, 0);

    const result r = twboot(sim, {"-i", f.first_port, "--clear"});
    ASSERT_EQ(r.status, 0) << describe(r);
    expect_golden(std::string(f.preset) + "_cleared.txt", r.out);
    EXPECT_EQ(setting(0, "boot-image"), "uefi");
    EXPECT_EQ(setting(0, "pf-count"), "1");
    EXPECT_EQ(setting(0, "switch-mode"), "default");
    EXPECT_TRUE(checksum_ok(stored_block(sim, f, 0)));
    EXPECT_TRUE(dyncfg_valid(stored_dyncfg(sim, f)));
}

std::string family_name(const ::testing::TestParamInfo<family>& param) {
    return param.param.preset;
}

INSTANTIATE_TEST_SUITE_P(families, family_run, ::testing::ValuesIn(all_families), family_name);

} // namespace
} // namespace runtest
