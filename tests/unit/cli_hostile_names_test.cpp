// A host whose device names hold escape sequences, BEL and bidirectional
// overrides: twboot and twnv print every such name clean, in lists, reports
// and error lines alike, and ordinary names as they are.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/twsim_runner.h"
#include "unit/cli_run.h"
#include "unit/twnv_run.h"

namespace {

using cli::result;
using twtest::twsim_process;

// CEDAR, three ports: a name that would colour the terminal and ring its
// bell, one that reverses what follows it, and an ordinary one.
const char* const hostile_host = R"({"name": "hostile", "adapters": [
    {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000001",
     "ports": [{"netif": "a\u001b[31mb\u0007", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"},
               {"netif": "c\u202ed", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"},
               {"netif": "eth2", "mac": "02-1D-5A-09-00-12", "pci_addr": "0000:03:00.2"}]}]})";

// ESC and BEL cannot travel in an XML request, so no request can name the
// first port of that host; this one has only names that can: a reversing one
// and one with a C1 control sequence introducer.
const char* const requestable_host = R"({"name": "hostile", "adapters": [
    {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000001",
     "ports": [{"netif": "c\u202ed", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"},
               {"netif": "e\u009b2Jf", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"}]}]})";

const std::string colour_name = "a?[31mb?";
const std::string reversing_name = "c?d";
const std::string csi_name = "e?2Jf";

// Whether the text carries none of the names' raw controls.
bool clean(const std::string& text) {
    return text.find('\x1b') == std::string::npos && text.find('\x07') == std::string::npos &&
           text.find("\xe2\x80\xae") == std::string::npos &&
           text.find("\xc2\x9b") == std::string::npos;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string describe(const result& r) {
    return "status " + std::to_string(r.status) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

result twboot(const twsim_process& sim, const std::vector<std::string>& args,
              const std::string& input = "") {
    std::vector<std::string> all = {"--cimurl", sim.url(),       "--cimuser",
                                    sim.user(), "--cimpassword", sim.password()};
    all.insert(all.end(), args.begin(), args.end());
    return cli::run(all, input);
}

struct twboot_case {
    const char* name;
    const char* host;
    std::vector<std::string> args;
    std::string faults; // "" for none
    std::string input;
    int status;
    std::vector<std::string> out; // standard output holds each of these
    std::vector<std::string> err; // and standard error each of these
};

class hostile_names : public ::testing::TestWithParam<twboot_case> {};

void PrintTo(const twboot_case& c, std::ostream* os) {
    *os << c.name;
}

TEST_P(hostile_names, TwbootPrintsThemClean) {
    const twboot_case& c = GetParam();
    twtest::twsim_config config{.host_json = c.host};
    if (!c.faults.empty())
        config.faults_json = c.faults;
    twsim_process sim(config);
    const result r = twboot(sim, c.args, c.input);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_TRUE(clean(r.out)) << describe(r);
    EXPECT_TRUE(clean(r.err)) << describe(r);
    for (const std::string& part : c.out)
        EXPECT_TRUE(contains(r.out, part)) << part << "\n" << describe(r);
    for (const std::string& part : c.err)
        EXPECT_TRUE(contains(r.err, part)) << part << "\n" << describe(r);
}

const twboot_case twboot_cases[] = {
    {"list",
     hostile_host,
     {"--list"},
     "",
     "",
     0,
     {"Adapter list:\n  " + colour_name + "\n  " + reversing_name + "\n  eth2\n"},
     {}},
    {"reports",
     requestable_host,
     {},
     "",
     "",
     0,
     {"\n" + reversing_name + ":\n", "\n" + csi_name + ":\n"},
     {}},
    // The first port's partition does not open: its error line names it.
    {"error_line",
     hostile_host,
     {},
     R"({"faults": [{"method": "NVOpen", "when": {"Type": "4"}, "kind": "return", "value": "1"}]})",
     "",
     19,
     {},
     {"ERROR: Error processing adapter " + colour_name + " (02-1D-5A-09-00-10)\n"}},
    // Named by MAC address, so that the name itself never has to be typed.
    {"factory_reset_refused",
     hostile_host,
     {"--factory-reset", "-i", "02-1D-5A-09-00-10"},
     "",
     "",
     0,
     {"\nThe factory reset option is not supported on " + colour_name + ". Please use --clear\n\n"},
     {"ERROR: Error resetting to factory configuration for adapter " + colour_name +
      " (02-1D-5A-09-00-10) rc 22\n"}},
    {"identifier_list",
     hostile_host,
     {"-i", "02-1D-5A-09-00-11,nosuch", "boot-image=uefi"},
     "",
     "n\n",
     22,
     {},
     {"|   " + reversing_name + "\n"}},
};

std::string case_name(const ::testing::TestParamInfo<twboot_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(twboot, hostile_names, ::testing::ValuesIn(twboot_cases), case_name);

TEST(hostile_names, TwnvPrintsThemClean) {
    twsim_process sim({.host_json = requestable_host});
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, std::vector<std::string>{"show"}}) {
        const result r = twnvtest::run_on(sim, args);
        EXPECT_EQ(r.status, 0) << args[0] << "\n" << describe(r);
        EXPECT_TRUE(clean(r.out)) << args[0] << "\n" << describe(r);
        EXPECT_TRUE(clean(r.err)) << args[0] << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, reversing_name)) << args[0] << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, csi_name)) << args[0] << "\n" << describe(r);
    }
}

// A JSON document carries the names as escapes: clean on a terminal, and the
// same names again for the program that reads it.
TEST(hostile_names, TwnvJsonCarriesThemEscaped) {
    twsim_process sim({.host_json = requestable_host});
    for (const char* command : {"list", "show"}) {
        const result r = twnvtest::run_on(sim, {command, "--json"});
        ASSERT_EQ(r.status, 0) << command << "\n" << describe(r);
        EXPECT_TRUE(clean(r.out)) << command << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, R"(c\u202ed)")) << command << "\n" << describe(r);
        EXPECT_TRUE(contains(r.out, R"(e\u009b2Jf)")) << command << "\n" << describe(r);
        const nlohmann::json doc = nlohmann::json::parse(r.out);
        EXPECT_TRUE(contains(doc.dump(), "c\u202ed")) << r.out;
    }
}

// A port no request can name: twnv fails on it, and says so cleanly.
TEST(hostile_names, TwnvNamesAnUnaskablePortClean) {
    twsim_process sim({.host_json = hostile_host});
    const result r = twnvtest::run_on(sim, {"list"});
    EXPECT_NE(r.status, 0) << describe(r);
    EXPECT_TRUE(clean(r.out)) << describe(r);
    EXPECT_TRUE(clean(r.err)) << describe(r);
    EXPECT_TRUE(contains(r.err, colour_name)) << describe(r);
}

} // namespace
