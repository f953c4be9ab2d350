// twboot's --help, --version and --list against twsim over HTTP and HTTPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/twsim_runner.h"
#include "unit/cli_run.h"

namespace {

// Standard output must begin with this line whatever the options, so it is checked as a prefix in
// every run.
const std::string banner = "Tarnwick boot configuration utility [v8.2.0]\n";
const std::string version_line = "Tarnwick boot configuration utility: v8.2.0.1002\n";
const std::string adapter_list =
    "Adapter list:\n  eth0\n  eth1\n  eth2\n  eth3\n  eth4\n  eth5\n  eth6\n";

// The options are appended after the connection arguments, and `tail` must match the last bytes of
// standard output.
struct shown_case {
    const char* name;
    std::vector<std::string> options;
    std::string tail; // expected end of standard output
};

// The parameter pairs an HTTPS flag with a case; testing::Combine runs each of the three cases
// over both HTTP and HTTPS, six tests in all.
class OverScheme : public testing::TestWithParam<std::tuple<bool, shown_case>> {};

TEST_P(OverScheme, ShowsAndEnumeratesOnce) {
    auto [https, shown] = GetParam();
    twtest::twsim_process sim({.https = https});
    std::vector<std::string> args = {"--cimurl", sim.url(),       "--cimuser",
                                     sim.user(), "--cimpassword", sim.password()};
    args.insert(args.end(), shown.options.begin(), shown.options.end());
    cli::result r = cli::run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, banner.size()), banner);
    ASSERT_GE(r.out.size(), shown.tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - shown.tail.size()), shown.tail);
    // Each listed command must cost exactly one EnumerateInstances and one GetTWUDevices, and the
    // third check leaves room for no other call to twsim.
    EXPECT_EQ(sim.count("EnumerateInstances"), 1u);
    EXPECT_EQ(sim.count("GetTWUDevices"), 1u);
    EXPECT_EQ(sim.calls().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, OverScheme,
    testing::Combine(testing::Bool(),
                     testing::Values(shown_case{"list", {"--list", "-i", "eth5"}, adapter_list},
                                     shown_case{
                                         "version_list", {"-V", "-l"}, version_line + adapter_list},
                                     shown_case{"help", {"--help"}, "\n\n"})),
    [](const auto& param_info) {
        // Names come out as, for example, "https_list" or "http_version_list".
        return std::string(std::get<0>(param_info.param) ? "https_" : "http_") +
               std::get<1>(param_info.param).name;
    });

TEST(CliTwsim, WrongPasswordIsNoDevice) {
    twtest::twsim_process sim({.https = true});
    // No --cimpassword is given; "wrong" arrives on standard input instead, and the run must end
    // with status 19 before GetTWUDevices is ever called.
    cli::result r = cli::run({"--cimurl", sim.url(), "--cimuser", sim.user(), "-l"}, "wrong\n");
    EXPECT_EQ(r.status, 19);
    EXPECT_NE(r.out.find("ERROR: Unable to enumerate device. Check if:\n"), std::string::npos);
    EXPECT_EQ(sim.count("GetTWUDevices"), 0u);
}

TEST(CliTwsim, MacAddressSelectsThePort) {
    twtest::twsim_process sim;
    cli::result r =
        cli::run({"--cimurl", sim.url(), "--cimuser", sim.user(), "--cimpassword", sim.password(),
                  "-y", "-i", "2:1d:5a:b:0:31,nothing", "boot-type=pxe"});
    // The -i list mixes a MAC address written with one-digit groups and a name that matches
    // nothing; the error report must still show that eth5 was recognized.
    EXPECT_NE(r.err.find("| The following interfaces were recognized:\n|   eth5\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(sim.count("GetTWUDevices"), 1u);
}

} // namespace
