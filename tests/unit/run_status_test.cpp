// The port loop's paths, messages and exit statuses: ports without options
// of their own, unreadable partitions with and without repair, factory resets
// that cannot be done or fail in part, and the statuses of the front end.
#include <set>

#include "unit/run_harness.h"

namespace runtest {
namespace {

// Every boot-ROM partition of the adapter looks absent ("6" from the provider).
const std::string bootrom_absent =
    faults(R"({"method": "NVOpen", "when": {"Type": "4"}, "kind": "return", "value": "6"})");

const std::string corrupt_advice =
    "ERROR: Error processing adapter eth0 (02-1D-5A-09-00-10)\n"
    "\nDynamic configuration maybe corrupt. Run 'twboot -i eth0 --repair' to revert back to "
    "firmware defaults.\n\nPlease contact support@tarnwick.com to report this incident and for "
    "more information on recovery procedure\n";

struct status_case {
    const char* name;
    const char* preset;
    std::string faults_json; // empty: none
    bool connect;            // give the connection options
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err; // standard error holds this
    std::string out; // standard output holds this
    bool writes;     // whether any partition write may happen
};

class loop_status : public ::testing::TestWithParam<status_case> {};

TEST_P(loop_status, EndsWithStatusAndMessages) {
    const status_case& c = GetParam();
    twtest::twsim_config config{.preset = c.preset};
    if (!c.faults_json.empty())
        config.faults_json = c.faults_json;
    twsim_process sim(config);
    const result r = c.connect ? twboot(sim, c.args, c.input) : cli::run(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
    EXPECT_TRUE(contains(r.out, c.out)) << describe(r);
    if (!c.writes) {
        EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    }
}

const status_case status_cases[] = {
    {"help_without_connection",
     "default",
     "",
     false,
     {"--help", "--list", "boot-image=uefi"},
     "",
     0,
     "",
     "\nUsage: twboot [-i adapter] [options] [configurable parameters]\n",
     false},
    {"version_and_list",
     "default",
     "",
     true,
     {"--version", "--list", "boot-image=uefi"},
     "",
     0,
     "",
     "Tarnwick boot configuration utility: v8.2.0.1002\nAdapter list:\n  eth0\n",
     false},
    {"port_reached_through_other_port",
     "default",
     "",
     true,
     {"-i", "eth3", "boot-image=uefi"},
     "",
     0,
     "\neth3:\n  Interface-specific boot options are not available. Adapter-wide options are\n"
     "  available via eth2 (02-1D-5A-0A-00-20).\n",
     "",
     false},
    {"virtual_function",
     "default",
     "",
     true,
     {"-i", "eth6"},
     "",
     0,
     "\neth6:\n  Interface-specific boot options are not available. Adapter-wide options are\n"
     "  available via eth4 (02-1D-5A-0B-00-30).\n",
     "",
     false},
    {"virtual_function_without_reachable_partition",
     "default",
     bootrom_absent,
     true,
     {"-i", "eth6"},
     "",
     0,
     "\neth6:\n  Interface-specific boot options are not available.\n\nNo devices processed. You "
     "may need to run this utility as root.\n",
     "",
     false},
    {"factory_reset_of_second_ports_only",
     "default",
     "",
     true,
     {"--factory-reset", "-i", "eth1,eth5"},
     "",
     0,
     "\nNo devices processed. You may need to run this utility as root.\n",
     "",
     false},
    {"factory_reset_unsupported",
     "default",
     "",
     true,
     {"--factory-reset", "-i", "eth0,eth2"},
     "",
     0,
     "ERROR: Error resetting to factory configuration for adapter eth0 (02-1D-5A-09-00-10) rc 22\n"
     "ERROR: Error resetting to factory configuration for adapter eth2 (02-1D-5A-0A-00-20) rc 22\n",
     "\nThe factory reset option is not supported on eth0. Please use --clear\n\n",
     false},
    {"enumeration_failed",
     "default",
     faults(R"({"method": "GetTWUDevices", "kind": "return", "value": "1"})"),
     true,
     {},
     "",
     19,
     "",
     "ERROR: Unable to enumerate device. Check if:\n",
     false},
    {"no_adapters",
     "empty",
     "",
     true,
     {},
     "",
     19,
     "No supported Tarnwick adapters found.\nPlease check that the drivers are loaded.\n",
     "",
     false},
    {"partition_unreadable",
     "cedar",
     bootrom_absent,
     true,
     {"-i", "eth0"},
     "",
     19,
     corrupt_advice,
     "",
     false},
    {"repair_with_settings_only_advises",
     "cedar",
     bootrom_absent,
     true,
     {"-i", "eth0", "--repair", "boot-image=uefi"},
     "",
     19,
     corrupt_advice,
     "",
     false},
    {"repair_fails",
     "cedar",
     faults(R"({"method": "NVOpen", "when": {"Type": "4"}, "kind": "return", "value": "6"},
               {"method": "NVWriteAll", "kind": "return", "value": "1"})"),
     true,
     {"-i", "eth0", "--repair"},
     "",
     19,
     "\nDynamic config repair failed. Please contact support@tarnwick.com\n",
     "",
     true},
    {"unknown_option",
     "default",
     "",
     true,
     {"-f"},
     "",
     22,
     "For usage information, run",
     "",
     false},
    {"no_valid_identifier",
     "default",
     "",
     true,
     {"-i", "nosuch", "boot-image=uefi"},
     "",
     22,
     "ERROR: No valid device identifier was provided.\n",
     "",
     false},
    {"confirmation_declined",
     "default",
     "",
     true,
     {"-i", "eth0,nosuch", "boot-image=uefi"},
     "n\n",
     22,
     "|_Do you want to continue? (y/N)\n",
     "",
     false},
    {"only_invalid_identifiers",
     "default",
     "",
     true,
     {"-i", "nosuch"},
     "",
     22,
     "WARNING: \"nosuch\" is not a valid MAC address or Tarnwick adapter name\n",
     "",
     false},
    {"unknown_setting",
     "cedar",
     "",
     true,
     {"-i", "eth0", "nosuch=1"},
     "",
     22,
     "",
     "Error: Option \"nosuch\" is unknown.\n",
     false},
    {"setting_without_value",
     "cedar",
     "",
     true,
     {"-i", "eth0", "boot-image="},
     "",
     22,
     "",
     "Error: boot-image has no value.\n",
     false},
    {"dynamic_configuration_unreadable",
     "cedar",
     faults(R"({"method": "NVOpen", "when": {"Type": "1"}, "kind": "return", "value": "1"})"),
     true,
     {"-i", "eth0"},
     "",
     5,
     "WARNING: Non-fatal error processing adapter eth0 (02-1D-5A-09-00-10)\n",
     "",
     false},
};

std::string status_name(const ::testing::TestParamInfo<status_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(paths, loop_status, ::testing::ValuesIn(status_cases), status_name);

// --repair on a port whose partition cannot be found writes the dynamic
// configuration back as the store opened it: a healthy one unchanged apart
// from its new generation, a damaged one as an empty configuration.
TEST(repair, WritesBackHealthyConfigurationUnchanged) {
    twsim_process sim({.preset = "cedar", .faults_json = bootrom_absent});
    const std::vector<uint8_t> before = stored_dyncfg(sim, cedar);
    const result r = twboot(sim, {"-i", "eth0", "--repair"});
    EXPECT_EQ(r.status, 19) << describe(r);
    EXPECT_TRUE(contains(r.err, "ERROR: Error processing adapter eth0 (02-1D-5A-09-00-10)\n"
                                "\nAttempting to fix dynamic config\n\nDynamic config has been "
                                "reverted back to firmware defaults.\n"))
        << r.err;
    const std::vector<uint8_t> after = stored_dyncfg(sim, cedar);
    EXPECT_TRUE(dyncfg_valid(after));
    EXPECT_EQ(records_of(after), records_of(before));
    EXPECT_EQ(dyncfg_generation(after), dyncfg_generation(before) + 2);
    EXPECT_EQ(partition_writes(sim.calls()), std::vector<std::string>{"eth0/1"});
}

TEST(repair, ReplacesDamagedConfigurationWithEmptyOne) {
    twsim_process sim({.preset = "cedar", .faults_json = bootrom_absent});
    std::vector<uint8_t> damaged = stored_dyncfg(sim, cedar);
    const uint32_t generation = dyncfg_generation(damaged);
    damaged[40] ^= 0x5A; // inside the records: the checksum no longer holds
    plant_partition(sim, cedar, "dynamic-cfg", damaged);
    ASSERT_FALSE(dyncfg_valid(stored_dyncfg(sim, cedar)));

    const result r = twboot(sim, {"-i", "eth0", "--repair"});
    EXPECT_EQ(r.status, 19) << describe(r);
    EXPECT_TRUE(contains(r.err, "\nDynamic config has been reverted back to firmware defaults.\n"));
    const std::vector<uint8_t> after = stored_dyncfg(sim, cedar);
    EXPECT_TRUE(dyncfg_valid(after));
    EXPECT_GT(dyncfg_generation(after), generation);
    EXPECT_EQ(stored_setting(cedar, 0, stored_block(sim, cedar, 0), after, "pf-count"), "1");
}

// A factory reset that failed in part is not a success, although the other
// half is still done and the loop goes on.
struct partial_reset_case {
    const char* name;
    std::string rules;
    std::string out;           // standard output holds this
    bool bootrom_reset;        // the boot-ROM partition now holds the defaults
    bool versions_erased_note; // the closing note about erased versions
    int rc;                    // of the reset's error line; 0: none
};

class partial_factory_reset : public ::testing::TestWithParam<partial_reset_case> {};

TEST_P(partial_factory_reset, EndsWithFailure) {
    const partial_reset_case& c = GetParam();
    twsim_process sim({.preset = "damson2", .faults_json = faults(c.rules)});
    // A live partition that differs from the defaults (in a part no block uses).
    std::vector<uint8_t> live = sim.partition(damson2.adapter_id, "bootrom-cfg-defaults");
    live[adapter_bootrom_size - 1] ^= 0xFF;
    plant_partition(sim, damson2, "bootrom-cfg", live);

    const result r = twboot(sim, {"--factory-reset"}, "y\n");
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    EXPECT_EQ(sim.partition(damson2.adapter_id, "bootrom-cfg") ==
                  sim.partition(damson2.adapter_id, "bootrom-cfg-defaults"),
              c.bootrom_reset);
    EXPECT_EQ(contains(r.err, "Firmware version information has been erased"),
              c.versions_erased_note)
        << r.err;
    EXPECT_TRUE(dyncfg_valid(stored_dyncfg(sim, damson2)));
    const std::string error_line =
        "ERROR: Error resetting to factory configuration for adapter eth4 (02-1D-5A-0B-00-30) rc ";
    if (c.rc != 0)
        EXPECT_TRUE(contains(r.err, error_line + std::to_string(c.rc) + "\n")) << r.err;
    else
        EXPECT_FALSE(contains(r.err, error_line)) << r.err;
}

const partial_reset_case partial_reset_cases[] = {
    {"dynamic_half",
     R"({"method": "NVOpen", "when": {"Type": "13"}, "kind": "return", "value": "1"})",
     "\nResetting dynamic config failed on eth4.\n\n", true, false, 0},
    {"dynamic_write", R"({"method": "NVWriteAll", "call": 1, "kind": "return", "value": "1"})",
     "\nResetting dynamic config failed on eth4.\n\n", true, false, 0},
    {"bootrom_half",
     R"({"method": "NVOpen", "when": {"Type": "14"}, "kind": "return", "value": "1"})",
     "\nResetting expansion rom config failed on eth4.\n\n", false, true, ENODATA},
};

std::string partial_name(const ::testing::TestParamInfo<partial_reset_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(halves, partial_factory_reset, ::testing::ValuesIn(partial_reset_cases),
                         partial_name);

// A port whose boot-ROM partition is there but empty has no boot ROM: it is
// told so and left alone, and the adapter's other port is configured as usual,
// its boot image copied to no port that cannot hold it.
TEST(no_boot_rom, PortIsToldAndLeftAlone) {
    const std::string host = R"({"adapters": [{
      "id": "cedar0", "family": "CEDAR", "serial": "SCD01R000001", "ports": [
        {"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0",
         "bootrom_cfg_size": 0},
        {"netif": "eth1", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"}]}]})";
    twsim_process sim({.host_json = host});

    const result alone = twboot(sim, {"-i", "eth0", "boot-image=uefi"});
    EXPECT_EQ(alone.status, 0) << describe(alone);
    EXPECT_TRUE(contains(alone.out, "reserved.\n\neth0: Does not support Tarnwick BootROM\n\n"))
        << describe(alone);
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);

    const result both = twboot(sim, {"boot-image=uefi"});
    EXPECT_EQ(both.status, 0) << describe(both);
    EXPECT_TRUE(contains(both.out, "\neth0: Does not support Tarnwick BootROM\n\n"))
        << describe(both);
    EXPECT_TRUE(sim.partition(cedar.adapter_id, "bootrom-cfg-port0").empty());
    EXPECT_EQ(stored_setting(cedar, 1, stored_block(sim, cedar, 1), stored_dyncfg(sim, cedar),
                             "boot-image"),
              "uefi");
}

// A damaged dynamic configuration opens as an empty one, which the settings
// alone cannot complete: the run says to clear, writes nothing, and after the
// clear the same settings go in.
TEST(incomplete_configuration, AdvisesTheClearAndWritesNothing) {
    struct incomplete_case {
        const family& f;
        const char* advice_end;
    };
    const incomplete_case cases[] = {{damson, "."}, {damson2, " or the factory-reset option."}};
    for (const incomplete_case& c : cases) {
        SCOPED_TRACE(c.f.preset);
        twsim_process sim({.preset = c.f.preset});
        std::vector<uint8_t> damaged = stored_dyncfg(sim, c.f);
        damaged[40] ^= 0x5A;
        plant_partition(sim, c.f, "dynamic-cfg", damaged);

        const result refused = twboot(sim, {"-i", c.f.first_port, "boot-image=uefi"});
        EXPECT_EQ(refused.status, 1) << describe(refused);
        const std::string advice = std::string("\nThe configuration may be incomplete. This may be "
                                               "resolved by using the clear\noption") +
                                   c.advice_end +
                                   "\n\nERROR: Error processing options for adapter ";
        EXPECT_TRUE(contains(refused.err, advice)) << describe(refused);
        EXPECT_EQ(sim.count("NVWriteAll"), 0u);
        EXPECT_EQ(stored_dyncfg(sim, c.f), damaged);

        ASSERT_EQ(twboot(sim, {"-i", c.f.first_port, "--clear"}).status, 0);
        EXPECT_TRUE(dyncfg_valid(stored_dyncfg(sim, c.f)));
        const result applied = twboot(sim, {"-i", c.f.first_port, "boot-image=uefi"});
        EXPECT_EQ(applied.status, 0) << describe(applied);
        EXPECT_EQ(stored_setting(c.f, 0, stored_block(sim, c.f, 0), stored_dyncfg(sim, c.f),
                                 "boot-image"),
                  "uefi");
    }
}

// A firmware subtype the server could not be asked about is not one the
// adapter lacks: the search stops at the first question that got no reply.
// A question the provider answered with an error has been answered: that
// subtype is not there, and the search goes on in its order.
TEST(subtype_search, StopsOnlyWhereNoReplyCame) {
    struct search_case {
        const char* what;
        const char* rule;
        size_t asked;
        int status;
    };
    const search_case cases[] = {
        {"every question refused", R"({"method": "NVExists", "kind": "return", "value": "1"})", 33,
         22},
        {"every question a CIM error", R"({"method": "NVExists", "kind": "cim-error"})", 33, 22},
        {"the first two refused", R"({"method": "NVExists", "call": [1, 2], "kind": "return",
                                    "value": "1"})",
         15, 0},
        {"no CIM reply", R"({"method": "NVExists", "kind": "not-xml"})", 1, 22},
        {"no CIM reply to the third", R"({"method": "NVExists", "call": 3, "kind": "not-xml"})", 3,
         22},
    };
    for (const search_case& c : cases) {
        SCOPED_TRACE(c.what);
        twsim_process sim({.preset = "damson", .faults_json = faults(c.rule)});
        const result r = twboot(sim, {"-i", "eth2", "boot-image=uefi"});
        EXPECT_EQ(r.status, c.status) << describe(r);
        EXPECT_EQ(sim.count("NVExists"), c.asked);
        if (c.status != 0) {
            EXPECT_TRUE(
                contains(r.out, "\nCould not determine controller firmware subtype for eth2.\n\n"))
                << describe(r);
            EXPECT_EQ(sim.count("NVWriteAll"), 0u);
        }
    }
}

} // namespace
} // namespace runtest

namespace runtest {
namespace {

// The server frees a partition handle only when asked: every run closes
// what it opened, however it ends, so that runs from cron do not exhaust it.
TEST(handles, EveryRunClosesWhatItOpened) {
    twsim_process sim({.preset = "default"});
    struct run_case {
        std::vector<std::string> args;
        std::string input;
    };
    const run_case runs[] = {
        {{}, ""},
        {{"-i", "eth2", "boot-image=uefi"}, ""},
        {{"-i", "eth0", "boot-image=bogus"}, ""},        // settings that do not validate
        {{"-i", "eth4", "port-mode=[4x10/25G]"}, "n\n"}, // a refused port-mode change
        {{"-y", "-i", "eth4", "port-mode=[4x10/25G]"}, ""},
        {{"-i", "eth3,eth6"}, ""}, // ports without a partition of their own
        {{"--factory-reset", "-i", "eth4"}, "y\n"},
        {{"-i", "eth9", "boot-image=uefi"}, ""}, // an unknown port
        {{"--clear", "--yes"}, ""},
    };
    for (int round = 0; round < 3; round++)
        for (const run_case& c : runs)
            twboot(sim, c.args, c.input);

    std::multiset<std::string> open;
    size_t opened = 0;
    for (const twsim_call& call : sim.calls()) {
        if (call.method == "NVOpen" && call.result == "0") {
            open.insert(call.out.at("NVContext"));
            opened++;
        } else if (call.method == "NVClose" && call.result == "0") {
            const auto it = open.find(call.param("NVContext").value_or(""));
            ASSERT_NE(it, open.end()) << "a close of a handle that was not open";
            open.erase(it);
        }
    }
    EXPECT_GT(opened, 100u);
    EXPECT_TRUE(open.empty()) << open.size() << " handles left open";
}

} // namespace
} // namespace runtest
