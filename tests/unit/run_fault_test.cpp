// Provider failures during a configuring run: the program must never report
// success for changes that did not land, and must never leave a partition
// that the adapter cannot read.
#include "current_objects.h"
#include "nvapi/cim_nv.h"
#include "nvstore/dynamic_cfg.h"
#include "unit/run_harness.h"

namespace runtest {
namespace {

// The state a run leaves: every boot-ROM block of the adapter's first two
// ports and the dynamic configuration.
struct adapter_state {
    std::vector<uint8_t> block0, block1, dyn;
    bool operator==(const adapter_state&) const = default;
};

adapter_state state_of(const twsim_process& sim, const family& f) {
    return {stored_block(sim, f, 0), stored_block(sim, f, 1), stored_dyncfg(sim, f)};
}

const std::vector<std::string> configuring = {"boot-image=uefi", "msix-limit=64"};

std::vector<std::string> configuring_args(const family& f) {
    std::vector<std::string> args = {"-i", f.first_port};
    args.insert(args.end(), configuring.begin(), configuring.end());
    return args;
}

// --- Faults at each stage of the run --------------------------------------------------

struct stage_fault_case {
    const char* name;
    std::string rules;
    int status;
    const char* err;                 // standard error holds this
    const char* out;                 // and standard output this
    std::vector<std::string> writes; // partition writes that reached twsim
};

class stage_fault : public ::testing::TestWithParam<stage_fault_case> {};

TEST_P(stage_fault, FailsAndWritesOnlyWhatLogShows) {
    const stage_fault_case& c = GetParam();
    twsim_process sim({.preset = "cedar", .faults_json = faults(c.rules)});
    const adapter_state before = state_of(sim, cedar);
    const result r = twboot(sim, configuring_args(cedar));
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
    EXPECT_TRUE(contains(r.out, c.out)) << describe(r);

    std::vector<std::string> landed;
    std::vector<twsim_call> calls = sim.calls();
    const std::vector<std::string> writes = partition_writes(calls);
    size_t i = 0;
    for (const twsim_call& call : calls) {
        if (call.method != "NVWriteAll")
            continue;
        if (call.executed && call.result == "0")
            landed.push_back(writes[i]);
        i++;
    }
    EXPECT_EQ(landed, c.writes);
    if (c.writes.empty()) {
        EXPECT_TRUE(state_of(sim, cedar) == before);
    }
    EXPECT_TRUE(checksum_ok(stored_block(sim, cedar, 0)));
    EXPECT_TRUE(dyncfg_valid(stored_dyncfg(sim, cedar)));
}

const stage_fault_case stage_fault_cases[] = {
    // No port of the adapter opens the boot-ROM partition.
    {"probe",
     R"({"method": "NVOpen", "when": {"Type": "4"}, "kind": "return", "value": "1"})",
     19,
     "ERROR: Error processing adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     {}},
    // Only eth0's own partition fails to open: that is a failure, not a port
    // whose options live elsewhere.
    {"probe_of_own_partition",
     R"({"method": "NVOpen", "when": {"Device": "eth0", "Type": "4"}, "kind": "return", "value": "1"})",
     19,
     "ERROR: Error processing adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     {}},
    // The block read of the load (the probe reads 4 bytes, the load the block).
    {"load",
     R"({"method": "NVRead", "when": {"Length": "4096"}, "kind": "return", "value": "1"})",
     5,
     "Failed to read Expansion ROM config for adapter eth0\nERROR: Error processing options for "
     "adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     {}},
    {"dynamic_open",
     R"({"method": "NVOpen", "when": {"Type": "1"}, "kind": "return", "value": "1"})",
     5,
     "WARNING: Non-fatal error processing adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     {}},
    {"dynamic_read",
     R"({"method": "NVReadAll", "kind": "cim-error"})",
     5,
     "WARNING: Non-fatal error processing adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     {}},
    {"block_write",
     R"({"method": "NVWriteAll", "call": 1, "kind": "return", "value": "1"})",
     5,
     "eeprom_write gave error -5\nERROR: Error processing options for adapter eth0 "
     "(02-1D-5A-09-00-10)\n",
     "",
     {}},
    {"dynamic_write",
     R"({"method": "NVWriteAll", "call": 2, "kind": "return", "value": "1"})",
     5,
     "Failed to sync dynamic_config for eth0 -1\nWARNING: Non-fatal error processing adapter eth0 "
     "(02-1D-5A-09-00-10)\n",
     "",
     {"eth0/4"}},
    // The copy of the new boot image to the other port (eth0's own block
    // holds it already and is not written again).
    {"boot_image_copy",
     R"({"method": "NVWriteAll", "call": 3, "kind": "return", "value": "1"})",
     5,
     "ERROR: Error processing options for adapter eth0 (02-1D-5A-09-00-10)\n",
     "Failed to synchronise boot-image setting across all functions on the adapter.\n",
     {"eth0/4", "eth0/1"}},
    // The probe of the other port before the copy: it cannot be passed over.
    {"probe_before_copy",
     R"({"method": "NVOpen", "when": {"Device": "eth1"}, "kind": "return", "value": "1"})",
     5,
     "ERROR: Error processing options for adapter eth0 (02-1D-5A-09-00-10)\n",
     "Failed to synchronise boot-image setting across all functions on the adapter.\n",
     {"eth0/4", "eth0/1"}},
};

std::string stage_name(const ::testing::TestParamInfo<stage_fault_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(stages, stage_fault, ::testing::ValuesIn(stage_fault_cases), stage_name);

// A clear of a named port keeps its global settings, so a block that could
// not be read is not replaced by an empty one.
TEST(clear_of_unreadable_block, WritesNothing) {
    twsim_process sim({.preset = "cedar",
                       .faults_json = faults(R"({"method": "NVRead", "when": {"Length": "4096"},
                                               "kind": "return", "value": "1"})")});
    const adapter_state before = state_of(sim, cedar);
    const result r = twboot(sim, {"-i", "eth0", "--clear"});
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_TRUE(contains(r.err, "Failed to read Expansion ROM config for adapter eth0\n")) << r.err;
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    EXPECT_TRUE(state_of(sim, cedar) == before);
}

// --- Every single call ------------------------------------------------------------------

struct sweep_case {
    family fam;
    const char* name;
    const char* kind; // a fault rule's kind and its arguments
};

class every_call_fault : public ::testing::TestWithParam<sweep_case> {};

// Fails each provider call of a configuring run in turn. A run that ends with
// status 0 must have stored exactly what the run without a fault stores; any
// other run must leave every block and the dynamic configuration readable.
TEST_P(every_call_fault, NeverReportsSuccessForLostChanges) {
    const family& f = GetParam().fam;
    adapter_state wanted;
    size_t call_count = 0;
    {
        twsim_process sim({.preset = f.preset});
        const result r = twboot(sim, configuring_args(f));
        ASSERT_EQ(r.status, 0) << describe(r);
        wanted = state_of(sim, f);
        call_count = sim.calls().size();
    }
    ASSERT_GT(call_count, 10u);
    for (size_t k = 1; k <= call_count; k++) {
        twsim_process sim({.preset = f.preset,
                           .faults_json = faults(R"({"method": "*", "call": )" + std::to_string(k) +
                                                 ", " + GetParam().kind + "}")});
        const result r = twboot(sim, configuring_args(f));
        const adapter_state got = state_of(sim, f);
        if (r.status == 0) {
            EXPECT_TRUE(got == wanted) << "call " << k << " failed, yet success was reported\n"
                                       << describe(r);
        } else {
            EXPECT_TRUE(block_valid(f, 0, got.block0)) << "call " << k;
            EXPECT_TRUE(block_valid(f, 1, got.block1)) << "call " << k;
            EXPECT_TRUE(dyncfg_valid(got.dyn)) << "call " << k;
        }
    }
}

std::string sweep_name(const ::testing::TestParamInfo<sweep_case>& param) {
    return std::string(param.param.fam.preset) + "_" + param.param.name;
}

const char* const short_data = R"("kind": "corrupt-data", "mode": "truncate")";
const char* const flipped_data = R"("kind": "corrupt-data", "mode": "flip")";

INSTANTIATE_TEST_SUITE_P(
    calls, every_call_fault,
    ::testing::Values(sweep_case{cedar, "return", R"("kind": "return", "value": "1")"},
                      sweep_case{damson, "return", R"("kind": "return", "value": "1")"},
                      sweep_case{damson2, "return", R"("kind": "return", "value": "1")"},
                      sweep_case{cedar, "close", R"("kind": "close")"},
                      sweep_case{damson2, "close", R"("kind": "close")"},
                      // Data that arrives three bytes short (calls without data are
                      // answered whole).
                      sweep_case{cedar, "short_data", short_data},
                      sweep_case{damson, "short_data", short_data},
                      sweep_case{damson2, "short_data", short_data},
                      // One bit of the data flipped (calls without data are answered
                      // whole): a damaged read must never be written back.
                      sweep_case{cedar, "flip", flipped_data},
                      sweep_case{damson, "flip", flipped_data},
                      sweep_case{damson2, "flip", flipped_data}),
    sweep_name);

// A write without a partition handle has written nothing.
TEST(nv_write_all, WithoutHandleFails) {
    const uint8_t data[4] = {1, 2, 3, 4};
    // No request is made: the session's server does not exist.
    const auto session = cim_session_open("tarnwick/cimv2", "http://127.0.0.1:1/", "u", "p");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(nv_write_all_result(*session, nullptr, data, sizeof data, true, no_progress),
              nv_outcome::failed);
}

} // namespace
} // namespace runtest
