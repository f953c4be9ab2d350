// The questions of a run, answered through standard input: the port-mode
// change and the factory reset.
#include "nvstore/dynamic_cfg.h"
#include "unit/run_harness.h"

namespace runtest {
namespace {

// The exact text, with its leading and trailing line ends, that a port-mode change writes to
// standard error before it waits for an answer; the tests count its occurrences to learn how many
// times the question was put.
const std::string port_mode_question =
    "\nChanging the port mode requires resetting all per-port settings on this adapter. Do you "
    "want to continue? (y/n)\n";
const std::string factory_question =
    "To continue, press Y then Enter\nTo skip this adapter, press Enter\n";
// Every port-mode test asks for this same mode, so that the only thing that varies is the answer
// and the ports selected; a mode the adapter lacks takes the separate refusal path tested further
// down.
const char* const cedar_dual_mode = "port-mode=[1x10G][1x10G]";

// The search resumes one character past each hit, not past the whole match, so overlapping matches
// all count: "aaa" holds "aa" twice. With an empty part, find matches at every position from 0 to
// size, giving text.size() + 1.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Reads a port's stored msix-limit through the block and the adapter's dynamic configuration. In
// these tests a port that was reset reads "32", and a port set during the run reads "64" or "128".
std::string msix_limit(const twsim_process& sim, const family& f, unsigned port) {
    return stored_setting(f, port, stored_block(sim, f, port), stored_dyncfg(sim, f), "msix-limit");
}

// --- Port-mode change ----------------------------------------------------------------

struct port_mode_case {
    // Becomes the gtest name suffix through port_mode_name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    // Inserted between the port and the port-mode setting, as --yes is in the case that skips the
    // question.
    std::vector<std::string> options;
    // Fed to standard input; an empty string means end of input right away.
    std::string input;
    // Expected exit status; 0 also selects the checks that the change took effect.
    int status;
    // Whether the question text must appear on standard error.
    bool asked;
};

class port_mode_prompt : public ::testing::TestWithParam<port_mode_case> {};

// The change resets every port's own settings first (eth1's here), so a
// refusal must leave everything as it was.
TEST_P(port_mode_prompt, AnswerDecidesWhetherAdapterIsTouched) {
    const port_mode_case& c = GetParam();
    twsim_process sim({.preset = "cedar"});
    // Moves eth1's msix-limit away from its fresh "32", so that the reset a change does first
    // shows up as eth1 reading "32" again.
    ASSERT_EQ(twboot(sim, {"-i", "eth1", "msix-limit=64"}).status, 0);
    // Both snapshots are taken after the setup run, so a refused change can be shown to add no
    // write and to leave the bytes exactly as they were.
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, cedar);
    const size_t writes = sim.count("NVWriteAll");

    std::vector<std::string> args = {"-i", "eth0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(cedar_dual_mode);
    const result r = twboot(sim, args, c.input);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(contains(r.err, port_mode_question), c.asked) << r.err;
    // On success, eth0 holds the new mode, eth1's earlier 64 has gone back to 32 through the
    // reset, and the rewritten dynamic configuration still validates.
    if (c.status == 0) {
        EXPECT_EQ(stored_setting(cedar, 0, stored_block(sim, cedar, 0), stored_dyncfg(sim, cedar),
                                 "port-mode"),
                  "[1x10G][1x10G]");
        EXPECT_EQ(msix_limit(sim, cedar, 1), "32");
        EXPECT_TRUE(dyncfg_valid(stored_dyncfg(sim, cedar)));
    } else {
        // On refusal, the write count and the dynamic configuration bytes must match the snapshots
        // taken before the run.
        EXPECT_TRUE(contains(r.err, "Interface will not be updated\n")) << r.err;
        EXPECT_EQ(sim.count("NVWriteAll"), writes);
        EXPECT_EQ(stored_dyncfg(sim, cedar), dyn);
    }
}

// Blank answer lines are passed over until a real answer comes; leading blanks and a capital Y
// still accept; end of input, even after blank lines, counts as a refusal with status 22; --yes
// skips the question altogether.
const port_mode_case port_mode_cases[] = {
    {"declined", {}, "n\n", 22, true},
    {"line_ends_then_yes", {}, "\n\ny\n", 0, true},
    {"blanks_then_capital_yes", {}, "  Y\n", 0, true},
    {"end_of_input", {}, "", 22, true},
    {"empty_lines_then_end", {}, "\n\n", 22, true},
    {"without_question", {"--yes"}, "", 0, false},
};

std::string port_mode_name(const ::testing::TestParamInfo<port_mode_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(answers, port_mode_prompt, ::testing::ValuesIn(port_mode_cases),
                         port_mode_name);

// Even with --yes, a mode the adapter cannot take ends with status 95 and the adapter's error
// line, before any NVWriteAll call is made.
TEST(port_mode_change, UnsupportedModeIsRefusedBeforeAnyWrite) {
    twsim_process sim({.preset = "cedar"});
    const result r = twboot(sim, {"--yes", "-i", "eth0", "port-mode=[4x10G]"});
    EXPECT_EQ(r.status, 95) << describe(r);
    EXPECT_TRUE(contains(r.err, "eth0 Error: The requested port-mode is not supported on this "
                                "adapter.\nERROR: Error processing options for adapter eth0 "
                                "(02-1D-5A-09-00-10)\n"))
        << r.err;
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

// A port that cannot be reset, or cannot even be asked whether it has a
// boot ROM, stops the change before the requesting port takes the new mode.
TEST(port_mode_change, StopsWhenAPortCannotBeReset) {
    struct reset_fault {
        const char* rule;
        const char* err;
    };
    // The first rule makes the third NVWriteAll call return 1, which fails a write during the
    // per-port resets. The second rule fails NVOpen of eth1's type "4" partition, so the check on
    // that port cannot be made.
    const reset_fault cases[] = {
        {R"({"method": "NVWriteAll", "call": 3, "kind": "return", "value": "1"})",
         "eeprom_write gave error -5\nFailed to clear all ports\n"},
        {R"({"method": "NVOpen", "when": {"Device": "eth1", "Type": "4"}, "kind": "return",
           "value": "1"})",
         "Failed to clear all ports\n"},
    };
    for (const reset_fault& c : cases) {
        // Tags any failure with the rule in force, because both cases run inside one test.
        SCOPED_TRACE(c.rule);
        twsim_process sim({.preset = "cedar", .faults_json = faults(c.rule)});
        const result r = twboot(sim, {"--yes", "-i", "eth0", cedar_dual_mode});
        EXPECT_EQ(r.status, 5) << describe(r);
        EXPECT_TRUE(contains(r.err, std::string(c.err) +
                                        "ERROR: Error processing options for adapter eth0 "
                                        "(02-1D-5A-09-00-10)\n"))
            << r.err;
        // eth0 still reads "default", which shows that the new mode is never written once a reset
        // has failed.
        EXPECT_EQ(stored_setting(cedar, 0, stored_block(sim, cedar, 0), stored_dyncfg(sim, cedar),
                                 "port-mode"),
                  "default");
    }
}

// Both ports of one adapter selected: the question is asked once, every port
// is reset once, and the second port is then updated like any other.
TEST(port_mode_change, OneQuestionForSelectedPortsOfOneAdapter) {
    twsim_process sim({.preset = "cedar"});
    // The single "y" answers for both ports; a second question would find end of input and be
    // refused.
    const result r = twboot(sim, {"-i", "eth0,eth1", cedar_dual_mode, "msix-limit=64"}, "y\n");
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(occurrences(r.err, port_mode_question), 1u) << r.err;
    // Each port's report appears exactly once, so eth1 is not processed a second time by its
    // adapter's reset.
    EXPECT_EQ(occurrences(r.out, "\neth0:\n"), 1u) << r.out;
    EXPECT_EQ(occurrences(r.out, "\neth1:\n"), 1u) << r.out;
    EXPECT_EQ(msix_limit(sim, cedar, 0), "64");
    // eth1 reads 64, not the 32 left by its reset, so its own update runs after the resets.
    EXPECT_EQ(msix_limit(sim, cedar, 1), "64");
    // Silent resets of eth0 and eth1, eth0's own run, then eth1's run; the
    // blocks the later runs leave as the resets wrote them are not written
    // again. The dynamic configuration is the adapter's: the one handle the run
    // opened for it (through eth0) serves both ports.
    EXPECT_EQ(partition_writes(sim.calls()),
              (std::vector<std::string>{"eth0/4", "eth0/1", "eth1/4", "eth0/1", "eth0/1"}));
}

// Two CEDAR adapters of two ports each.
const std::string two_cedar_adapters = R"({"name": "two", "adapters": [
  {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000117", "mcfw_subtype": 28,
   "ports": [{"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"},
             {"netif": "eth1", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"}]},
  {"id": "cedar1", "family": "CEDAR", "serial": "SCD01R000118", "mcfw_subtype": 28,
   "ports": [{"netif": "eth2", "mac": "02-1D-5A-09-00-20", "pci_addr": "0000:06:00.0"},
             {"netif": "eth3", "mac": "02-1D-5A-09-00-21", "pci_addr": "0000:06:00.1"}]}]})";
// Describes the second adapter of two_cedar_adapters to the stored_* helpers, so msix_limit can
// read eth2 and eth3; its id matches the JSON's "cedar1".
const family cedar1{"two", "cedar1", 0x0903, "eth2", "eth3", true};

struct next_adapter_case {
    const char* name;
    // One answer line per adapter, in the order the two questions are asked.
    std::string input;
    int status;
    const char* eth3_msix_limit; // reset only when the second adapter's change went ahead
};

class port_mode_next_adapter : public ::testing::TestWithParam<next_adapter_case> {};

// A port-mode change answers for its own adapter only: the next adapter's
// change is asked again and resets that adapter's ports too.
TEST_P(port_mode_next_adapter, IsAskedAndResetsItsOwnPorts) {
    const next_adapter_case& c = GetParam();
    twsim_process sim({.host_json = two_cedar_adapters});
    // With no -i, the setup sets msix-limit=64 on all four ports, so any port reading 32
    // afterwards was reset.
    ASSERT_EQ(twboot(sim, {"msix-limit=64"}).status, 0);

    const result r = twboot(sim, {"-i", "eth0,eth2", cedar_dual_mode}, c.input);
    EXPECT_EQ(r.status, c.status) << describe(r);
    // The question is asked twice even when the first answer is yes, because acceptance covers one
    // adapter only.
    EXPECT_EQ(occurrences(r.err, port_mode_question), 2u) << r.err;
    // eth1 was not selected, yet it reads 32 because the first adapter's change went ahead in both
    // cases.
    EXPECT_EQ(msix_limit(sim, cedar, 1), "32");
    EXPECT_EQ(msix_limit(sim, cedar1, 1), c.eth3_msix_limit);
}

const next_adapter_case next_adapter_cases[] = {
    {"both_accepted", "y\ny\n", 0, "32"},
    {"second_declined", "y\nn\n", 22, "64"},
};

std::string next_adapter_name(const ::testing::TestParamInfo<next_adapter_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(answers, port_mode_next_adapter, ::testing::ValuesIn(next_adapter_cases),
                         next_adapter_name);

// Ports of two adapters selected in turn: each adapter is asked and reset
// once, so the settings its first port took in this run stay.
TEST(port_mode_change, InterleavedAdaptersAreResetOnceEach) {
    twsim_process sim({.host_json = two_cedar_adapters});
    ASSERT_EQ(twboot(sim, {"msix-limit=64"}).status, 0);

    // eth1 comes after its adapter has already been reset for eth0, so it is neither asked nor
    // reset again, and its own 128 stays.
    const result r =
        twboot(sim, {"-i", "eth0,eth2,eth1", cedar_dual_mode, "msix-limit=128"}, "y\ny\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(occurrences(r.err, port_mode_question), 2u) << r.err;
    EXPECT_EQ(msix_limit(sim, cedar, 0), "128");
    EXPECT_EQ(msix_limit(sim, cedar, 1), "128");
    EXPECT_EQ(msix_limit(sim, cedar1, 0), "128");
    // eth3 was never selected, so it keeps only the 32 left by its adapter's reset.
    EXPECT_EQ(msix_limit(sim, cedar1, 1), "32");
}

// --- Factory reset ----------------------------------------------------------------------

firmware_version recorded_version(std::vector<uint8_t> image, image_type_e type) {
    // The image is taken by value and parsed in place through data(). Either lookup failing
    // returns 0xFFFF in all four fields, which is_zero rejects, so a missing tag cannot pass for
    // an erased version.
    nvram_partition_t view{};
    if (tlv_init_partition_from_buffer(&view, image.data(), image.size()) != TLV_OK)
        return {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    const int partn = nvram_part_type_from_image_type(type);
    if (tlv_find(&view.tlv_cursor, TLV_TAG_FIRMWARE_VERSION(static_cast<uint32_t>(partn))) !=
        TLV_OK)
        return {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
    // Each field is two bytes, low byte first, taken from the value's first eight bytes: bytes 03
    // 00 01 00 ... give a = 3 and b = 1.
    const auto* v = static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor));
    return {static_cast<uint16_t>(v[0] | v[1] << 8), static_cast<uint16_t>(v[2] | v[3] << 8),
            static_cast<uint16_t>(v[4] | v[5] << 8), static_cast<uint16_t>(v[6] | v[7] << 8)};
}

bool is_zero(const firmware_version& v) {
    return v.a == 0 && v.b == 0 && v.c == 0 && v.d == 0;
}

// Must appear after a reset that went ahead and never after a skip; it is followed by two blank
// lines.
const std::string erased_versions_msg =
    "Firmware version information has been erased for the devices which were reset to factory "
    "configuration.\nPlease run twupdate now to correct this\n\nAfter running twupdate a cold "
    "reboot is required to load the new configuration.\n\n";

struct factory_answer_case {
    const char* name;
    std::string input;
    std::vector<std::string> options;
    // Whether the answer should reset the adapter; in either case the status stays 0.
    bool reset;
};

class factory_answer : public ::testing::TestWithParam<factory_answer_case> {};

// The question is asked even with --yes; y, ye and yes in any case reset the
// adapter, anything else skips it, and neither is a failure.
TEST_P(factory_answer, ResetsOrSkips) {
    const factory_answer_case& c = GetParam();
    twsim_process sim({.preset = "damson2"});
    // Moves boot-image, pf-count and switch-mode away from their defaults, so that a reset and a
    // skip leave visibly different partitions.
    ASSERT_EQ(
        twboot(sim, {"-i", "eth4", "boot-image=uefi", "pf-count=2", "switch-mode=partitioning"})
            .status,
        0);
    // All four snapshots are taken after the setup run, so the reset case compares against the
    // defaults and the skip case against the live contents.
    const std::vector<uint8_t> live_dyn = stored_dyncfg(sim, damson2);
    const std::vector<uint8_t> live_bootrom = sim.partition(damson2.adapter_id, "bootrom-cfg");
    const std::vector<uint8_t> default_bootrom =
        sim.partition(damson2.adapter_id, "bootrom-cfg-defaults");
    const std::vector<uint8_t> default_dyn =
        sim.partition(damson2.adapter_id, "dynamic-cfg-defaults");

    std::vector<std::string> args = {"--factory-reset"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const result r = twboot(sim, args, c.input);
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "\nFactory reset of eth4.\n\nWARNING: This will reset ALL ports on "
                                "this adapter to use factory configuration settings\n\n"))
        << r.out;
    // The question appears for every case, including those that pass --yes.
    EXPECT_TRUE(contains(r.err, factory_question)) << r.err;

    const std::vector<uint8_t> dyn = stored_dyncfg(sim, damson2);
    // A reset copies the boot-ROM defaults, rewrites the dynamic configuration with a higher
    // generation and pf-count's default, and zeroes the recorded versions of all four image types.
    if (c.reset) {
        EXPECT_TRUE(contains(r.out, "\nResetting to factory configuration on eth4.\n\n")) << r.out;
        EXPECT_TRUE(contains(r.err, erased_versions_msg)) << r.err;
        EXPECT_EQ(sim.partition(damson2.adapter_id, "bootrom-cfg"), default_bootrom);
        EXPECT_TRUE(dyncfg_valid(dyn));
        EXPECT_GT(dyncfg_generation(dyn), dyncfg_generation(live_dyn));
        for (image_type_e type :
             {IMAGE_TYPE_MCFW, IMAGE_TYPE_BOOTROM, IMAGE_TYPE_UEFIROM, IMAGE_TYPE_MUMFW})
            EXPECT_TRUE(is_zero(recorded_version(dyn, type))) << type;
        EXPECT_EQ(
            stored_setting(damson2, 0, stored_block(sim, damson2, 0), dyn, "pf-count"),
            stored_setting(damson2, 0, stored_block(sim, damson2, 0), default_dyn, "pf-count"));
    } else {
        // A skip must leave both partitions byte for byte as they were.
        EXPECT_TRUE(contains(r.out, "Skipping eth4.\n\n")) << r.out;
        EXPECT_FALSE(contains(r.err, erased_versions_msg)) << r.err;
        EXPECT_EQ(sim.partition(damson2.adapter_id, "bootrom-cfg"), live_bootrom);
        EXPECT_EQ(dyn, live_dyn);
    }
}

// Accepted answers are y, ye or yes in any letter case, ended by a line end. A trailing blank, an
// extra letter, a missing line end, end of input, an empty line or ten characters all skip the
// adapter.
const factory_answer_case factory_answer_cases[] = {
    {"Y", "Y\n", {}, true},
    {"y", "y\n", {}, true},
    {"YES", "YES\n", {}, true},
    {"ye", "ye\n", {}, true},
    {"yes_with_yes_option", "yes\n", {"--yes"}, true},
    {"empty_line", "\n", {}, false},
    {"empty_line_with_yes_option", "\n", {"--yes"}, false},
    {"n", "n\n", {}, false},
    {"yess", "yess\n", {}, false},
    {"yes_and_blank", "yes \n", {}, false},
    {"end_of_input", "", {}, false},
    {"y_without_line_end", "y", {}, false},
    {"ten_characters", "yyyyyyyyyy\n", {}, false},
};

std::string factory_answer_name(const ::testing::TestParamInfo<factory_answer_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(answers, factory_answer, ::testing::ValuesIn(factory_answer_cases),
                         factory_answer_name);

// Two DAMSON2 adapters: an answer too long for the first question is thrown
// away whole, so the next line answers the second adapter.
TEST(factory_reset, TooLongAnswerDoesNotAnswerNextAdapter) {
    // Two single-port DAMSON2 adapters, so a factory reset with no -i asks twice: first about
    // eth4, then about eth7.
    twsim_process sim({.host_json = R"({"name": "two", "adapters": [
    {"id": "first", "family": "DAMSON2", "serial": "100000000000000000058231",
     "ports": [{"netif": "eth4", "mac": "02-1D-5A-0B-00-30", "pci_addr": "0000:05:00.0"}]},
    {"id": "second", "family": "DAMSON2", "serial": "100000000000000000058232",
     "ports": [{"netif": "eth7", "mac": "02-1D-5A-0B-00-40", "pci_addr": "0000:07:00.0"}]}]})"});
    // The 25-character first line is discarded whole, so the final "y" is what answers eth7's
    // question.
    const result r = twboot(sim, {"--factory-reset"}, "yyyyyyyyyyyyyyyyyyyyyyyyy\ny\n");
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "Skipping eth4.\n\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "\nResetting to factory configuration on eth7.\n\n")) << r.out;
    // eth7's boot-ROM partition now equals its defaults, which confirms that the second adapter
    // was really reset.
    EXPECT_EQ(sim.partition("second", "bootrom-cfg"),
              sim.partition("second", "bootrom-cfg-defaults"));
}

} // namespace
} // namespace runtest
