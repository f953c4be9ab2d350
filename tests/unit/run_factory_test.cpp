// The factory reset copies the factory-default partitions over the live ones
// only when both copies are sound and read the same twice: a damaged reply or
// a damaged default must never become the live configuration of an adapter,
// nor end with status 0.
#include "unit/run_harness.h"
#include "unit/scratch_dir.h"

namespace runtest {
namespace {

// The live partitions of the DAMSON2 adapter a factory reset writes.
struct live_state {
    std::vector<uint8_t> bootrom, dyn;
    bool operator==(const live_state&) const = default;
};

live_state live_of(const twsim_process& sim) {
    return {sim.partition(damson2.adapter_id, "bootrom-cfg"), stored_dyncfg(sim, damson2)};
}

// Every block slot of the partition is one the option ROM accepts.
bool blocks_valid(const std::vector<uint8_t>& partition) {
    for (unsigned slot = 0; slot < 16; slot++) {
        if (partition.size() < (slot + 1) * slot_size)
            return false;
        const std::vector<uint8_t> block(partition.begin() + slot * slot_size,
                                         partition.begin() + (slot + 1) * slot_size);
        if (!block_valid(damson2, slot, block))
            return false;
    }
    return true;
}

const std::vector<std::string> factory_reset = {"--factory-reset", "-i", "eth4"};

// Changes the live configuration, so that a reset has something to undo.
void configure(const twsim_process& sim) {
    const result r =
        twboot(sim, {"-i", "eth4", "boot-image=uefi", "pf-count=2", "switch-mode=partitioning"});
    ASSERT_EQ(r.status, 0) << describe(r);
}

// --- A damaged default, or a damaged reply -------------------------------------------------

struct damaged_case {
    const char* name;
    const char* planted; // factory-default partition planted with a flipped byte, or ""
    size_t flipped_at;   // its offset
    std::string rules;   // faults, or ""
    std::string err;     // standard error holds this
};

void PrintTo(const damaged_case& c, std::ostream* os) {
    *os << c.name;
}

class damaged_default : public ::testing::TestWithParam<damaged_case> {};

TEST_P(damaged_default, WritesNothingAndFails) {
    const damaged_case& c = GetParam();
    // The adapter is configured (and the default damaged) before the faults
    // start to count calls.
    const scratch_dir state("twboot_factory");
    {
        twsim_process setup({.preset = "damson2", .state_dir = state.path});
        configure(setup);
        if (c.planted[0] != '\0') {
            std::vector<uint8_t> bytes = setup.partition(damson2.adapter_id, c.planted);
            bytes.at(c.flipped_at) ^= 0x01;
            plant_partition(setup, damson2, c.planted, bytes);
        }
    }
    twsim_process sim({.preset = "damson2",
                       .faults_json = c.rules.empty() ? std::optional<std::string>{}
                                                      : std::optional<std::string>{faults(c.rules)},
                       .state_dir = state.path});
    const live_state before = live_of(sim);

    const result r = twboot(sim, factory_reset, "y\n");
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
    EXPECT_TRUE(contains(r.err, "ERROR: Error resetting to factory configuration for adapter eth4 "
                                "(02-1D-5A-0B-00-30) rc 61\n"))
        << r.err;
    EXPECT_TRUE(contains(r.out, "\nResetting dynamic config failed on eth4.\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nResetting expansion rom config failed on eth4.\n\n")) << r.out;
    EXPECT_FALSE(contains(r.err, "Firmware version information has been erased")) << r.err;
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    EXPECT_TRUE(live_of(sim) == before);
}

const std::string dyn_not_valid = "The factory-default dynamic configuration reached through eth4 "
                                  "does not validate; nothing was written.\n";
const std::string bootrom_not_valid = "The factory-default boot-ROM configuration reached through "
                                      "eth4 does not validate; nothing was written.\n";
const std::string dyn_differs = "The factory-default dynamic configuration reached through eth4 "
                                "read differently twice (a reply was damaged); nothing was "
                                "written.\n";
const std::string bootrom_differs = "The factory-default boot-ROM configuration reached through "
                                    "eth4 read differently twice (a reply was damaged); nothing "
                                    "was written.\n";

// In a factory reset the defaults are read first: the dynamic configuration
// (NVReadAll 1 and 2), then the boot-ROM partition (NVRead 1 and 2).
const damaged_case damaged_cases[] = {
    // A content byte of the stored default: its checksum no longer holds.
    {"stored_dynamic_config", "dynamic-cfg-defaults", 24, "", dyn_not_valid},
    // A byte of the second port's block in the stored default.
    {"stored_bootrom_block", "bootrom-cfg-defaults", slot_size + 1, "", bootrom_not_valid},
    // One damaged reply, in a part no check but the second read can see.
    {"first_dynamic_read", "", 0,
     R"({"method": "NVReadAll", "call": 1, "kind": "corrupt-data", "mode": "flip"})", dyn_differs},
    {"second_dynamic_read", "", 0,
     R"({"method": "NVReadAll", "call": 2, "kind": "corrupt-data", "mode": "flip"})", dyn_differs},
    {"first_bootrom_read", "", 0,
     R"({"method": "NVRead", "when": {"Length": "65536"}, "call": 1, "kind": "corrupt-data", "mode": "flip"})",
     bootrom_differs},
    {"second_bootrom_read", "", 0,
     R"({"method": "NVRead", "when": {"Length": "65536"}, "call": 2, "kind": "corrupt-data", "mode": "flip"})",
     bootrom_differs},
};

std::string damaged_name(const ::testing::TestParamInfo<damaged_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(defaults, damaged_default, ::testing::ValuesIn(damaged_cases),
                         damaged_name);

// --- Every single read -----------------------------------------------------------------

class factory_reset_fault : public ::testing::TestWithParam<const char*> {};

// Damages or refuses each call in turn. A reset that ends with status 0 must
// have stored exactly what the reset without a fault stores; any other run
// must leave every block and the dynamic configuration readable.
TEST_P(factory_reset_fault, NeverReportsSuccessForWrongBytes) {
    live_state wanted;
    size_t setup_calls = 0, reset_calls = 0;
    {
        twsim_process sim({.preset = "damson2"});
        configure(sim);
        setup_calls = sim.calls().size();
        const result r = twboot(sim, factory_reset, "y\n");
        ASSERT_EQ(r.status, 0) << describe(r);
        wanted = live_of(sim);
        reset_calls = sim.calls().size() - setup_calls;
    }
    ASSERT_GT(reset_calls, 10u);
    // The configuring run makes the same calls each time, so the fault lands on
    // the k-th call of the reset.
    for (size_t k = 1; k <= reset_calls; k++) {
        twsim_process sim(
            {.preset = "damson2",
             .faults_json = faults(R"({"method": "*", "call": )" + std::to_string(setup_calls + k) +
                                   ", " + GetParam() + "}")});
        configure(sim);
        const result r = twboot(sim, factory_reset, "y\n");
        const live_state got = live_of(sim);
        if (r.status == 0) {
            EXPECT_TRUE(got == wanted) << "call " << k << " was damaged, yet success was reported\n"
                                       << describe(r);
        } else {
            EXPECT_TRUE(blocks_valid(got.bootrom)) << "call " << k << "\n" << describe(r);
            EXPECT_TRUE(dyncfg_valid(got.dyn)) << "call " << k << "\n" << describe(r);
        }
    }
}

std::string fault_name(const ::testing::TestParamInfo<const char*>& param) {
    if (contains(param.param, "cim-error"))
        return "refused";
    return contains(param.param, "flip") ? "flip" : "short_data";
}

INSTANTIATE_TEST_SUITE_P(calls, factory_reset_fault,
                         ::testing::Values(R"("kind": "corrupt-data", "mode": "flip")",
                                           R"("kind": "corrupt-data", "mode": "truncate")",
                                           R"("kind": "cim-error", "code": 1)"),
                         fault_name);

} // namespace
} // namespace runtest
