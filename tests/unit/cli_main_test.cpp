// The twboot command line run as a program against a scripted CIM server:
// help, version, adapter list, option parsing, identifier selection, prompts
// and exit statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nvapi/cim_nv.h"
#include "unit/cim_fake_server.h"
#include "unit/cli_run.h"

namespace {

// Three ports: eth0 and eth1 on adapter SN0001R00001 with master port 0, and eth2 alone on
// SN0002R00002 with master port 2.
const std::string device_list = "3\n"
                                "netif_name:eth0\nmac_addr:00-0F-53-01-02-03\nserial_number:"
                                "SN0001R00001\npci_addr:0000:03:00.0\n"
                                "pci_device_id:488245763\nport_index:0\nmaster_port:0\nNEXT\n"
                                "netif_name:eth1\nmac_addr:00-0F-53-01-02-04\nserial_number:"
                                "SN0001R00001\npci_addr:0000:03:00.1\n"
                                "pci_device_id:488245763\nport_index:1\nmaster_port:0\nNEXT\n"
                                "netif_name:eth2\nmac_addr:00-0F-53-0A-0B-0C\nserial_number:"
                                "SN0002R00002\npci_addr:0000:04:00.0\n"
                                "pci_device_id:488245763\nport_index:0\nmaster_port:2\nNEXT\n";

// Encodes text the way the Devices output parameter carries it.
std::string encoded(const std::string& text) {
    return cim_data_encode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

const std::string banner = "Tarnwick boot configuration utility [v8.2.0]\n";
const std::string version_line = "Tarnwick boot configuration utility: v8.2.0.1002\n";
const std::string usage_head =
    "\nUsage: twboot [-i adapter] [options] [configurable parameters]\n\n"
    "Available options are:\n"
    "  -i, --adapter=(ethn|XX:XX:XX:XX:XX:XX|XX-XX-XX-XX-XX-XX)\n"
    "    Operate only on the specified adapter or comma-separated list of adapters.\n"
    "  -l, --list\n    Show the adapter list and exit.\n";
// The --list body that follows the banner, one two-space-indented line per port in list order.
const std::string adapter_list = "Adapter list:\n  eth0\n  eth1\n  eth2\n";

// Each test gets a fresh server whose only scripted reply is the three-port list, so any other
// method call finds no scripted answer.
struct cli_test : testing::Test {
    fake_cim::server server;

    void SetUp() override {
        server.reply("GetTWUDevices", fake_cim::method_reply("GetTWUDevices", "0",
                                                             {{"Devices", encoded(device_list)}}));
    }

    // The connection options come first and the test's own options follow, so parsing of those
    // options is tested after them.
    std::vector<std::string> connect(std::vector<std::string> more = {}) {
        std::vector<std::string> args = {"--cimurl", server.url(),    "--cimuser",
                                         "admin",    "--cimpassword", "secret"};
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    size_t count_calls(const std::string& method) {
        size_t n = 0;
        for (const auto& c : server.calls())
            n += c.method == method;
        return n;
    }
};

// --- Without a connection ---------------------------------------------------------------

TEST_F(cli_test, HelpWithoutConnectionLooksAtNothingElse) {
    // Each argument set lacks a full connection: no arguments, help, a URL alone, a user with
    // other options, or an unknown option. Every one still prints the usage with status 0 and
    // sends nothing. With a connection, an unknown option ends with status 22 instead.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{},
                                               {"--help"},
                                               {"--cimurl", server.url()},
                                               {"--cimuser", "admin", "-i", "eth9", "-l"},
                                               {"--bogus", "pf-count=2"}}) {
        cli::result r = cli::run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.substr(0, usage_head.size()), usage_head);
        EXPECT_NE(
            r.out.find(
                "  -f, --factory-reset\n    Reset configuration settings to factory defaults."),
            std::string::npos);
        EXPECT_NE(
            r.out.find(
                "  -a, --cimurl\n    CIM server URL. (e.g. 'https://hostname:5989', default port "
                "for HTTPS is 5989)\n"),
            std::string::npos);
        EXPECT_NE(r.out.find("  -h, --help\n    Print this help message and exit.\n\n  "
                             "Configurable Parameters:\n\n"),
                  std::string::npos);
        EXPECT_NE(r.out.find("  boot-image="), std::string::npos);
    }
    EXPECT_EQ(server.calls().size(), 0u);
}

// --version wins over --help here; the version line is all of standard output.
TEST_F(cli_test, VersionWithoutConnectionIsTheVersionLineOnly) {
    cli::result r = cli::run({"--version", "--help", "--cimuser", "admin"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, version_line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(server.calls().size(), 0u);
}

// --- Listing, version and help with a connection --------------------------------------------

struct shown_case {
    const char* name;
    std::vector<std::string> options;
    std::string out_head; // expected start of standard output
    bool whole;           // out_head is all of standard output
};

// Each case prints something and processes no port.
class Shown : public cli_test, public testing::WithParamInterface<shown_case> {};

TEST_P(Shown, PrintsAndProcessesNoPort) {
    cli::result r = cli::run(connect(GetParam().options));
    EXPECT_EQ(r.status, 0) << r.err;
    if (GetParam().whole)
        EXPECT_EQ(r.out, GetParam().out_head);
    else
        EXPECT_EQ(r.out.substr(0, GetParam().out_head.size()), GetParam().out_head);
    EXPECT_EQ(r.err, "");
    // One enumeration for the whole run, however many lookups follow.
    EXPECT_EQ(count_calls("EnumerateInstances"), 1u);
    EXPECT_EQ(count_calls("GetTWUDevices"), 1u);
    // GetTWUDevices is the only extrinsic method called.
    EXPECT_EQ(server.method_calls().size(), 1u);
}

// The cases show that --silent drops the banner and that -V puts the version line before the list.
// The list is printed before the help. Long options are accepted in abbreviated form, and options
// are still parsed after configurable parameters.
INSTANTIATE_TEST_SUITE_P(
    Options, Shown,
    testing::Values(
        shown_case{"list", {"--list"}, banner, false},
        shown_case{"list_of_all_ports", {"-i", "eth1,00:0f:53:0a:0b:0c,eth0", "-l"}, banner, false},
        shown_case{"silent_list", {"-s", "--list"}, adapter_list, true},
        shown_case{"version_and_list", {"-V", "-l", "-i", "eth2"}, banner, false},
        shown_case{"silent_version_and_list",
                   {"--verbose", "--silent", "-V", "-l"},
                   version_line + adapter_list,
                   true},
        shown_case{"silent_help", {"-s", "--help"}, usage_head, false},
        shown_case{
            "silent_list_and_help", {"-s", "--help", "--list"}, adapter_list + usage_head, false},
        shown_case{"abbreviated", {"--si", "--li"}, adapter_list, true},
        shown_case{"options_after_parameters",
                   {"boot-image=uefi", "--silent", "--list"},
                   adapter_list,
                   true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// -i does not narrow --list: all three ports are listed. The banner and the four list lines leave
// one more line between them, which is counted but not compared.
TEST_F(cli_test, ListShowsTheBannerThenEveryPort) {
    cli::result r = cli::run(connect({"--list", "-i", "eth2"}));
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0] + "\n", banner);
    EXPECT_EQ(r.out.substr(r.out.size() - adapter_list.size()), adapter_list);
}

// The banner comes first, and the version line directly precedes the list.
TEST_F(cli_test, VersionWithListPrintsBannerVersionAndList) {
    cli::result r = cli::run(connect({"--version", "--list"}));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, banner.size()), banner);
    EXPECT_EQ(r.out.substr(r.out.size() - version_line.size() - adapter_list.size()),
              version_line + adapter_list);
}

// --- Connection failures ----------------------------------------------------------------------

const std::string enumeration_failure = "ERROR: Unable to enumerate device. Check if:\n"
                                        "1. Tarnwick CIM client or driver vib are loaded \n"
                                        "2. User Name/ Password is correct\n"
                                        "3. https and port number is used with server URL\n";

// Status 19, with the checklist on standard output and the transport's own message on standard
// error.
TEST_F(cli_test, WrongPasswordEndsWithNoDevice) {
    cli::result r = cli::run(
        {"--cimurl", server.url(), "--cimuser", "admin", "--cimpassword", "nope", "--list"});
    EXPECT_EQ(r.status, 19);
    EXPECT_NE(r.out.find(enumeration_failure), std::string::npos);
    EXPECT_NE(r.err.find("Failed to enumerate TW_NVAPI instances"), std::string::npos);
}

// A refused GetTWUDevices prints only the checklist on standard output.
TEST_F(cli_test, RefusedEnumerationEndsWithNoDevice) {
    server.reply("GetTWUDevices", fake_cim::method_reply("GetTWUDevices", "1"));
    cli::result r = cli::run(connect({"--list"}));
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.out, enumeration_failure);
    EXPECT_NE(r.err.find("GetTWUDevices() failed"), std::string::npos);
}

// Only the URL of a server that has already gone out of scope is used.
TEST_F(cli_test, UnreachableServerEndsWithNoDevice) {
    std::string url;
    {
        fake_cim::server gone;
        url = gone.url();
    }
    cli::result r = cli::run({"--cimurl", url, "--cimuser", "admin", "--cimpassword", "x", "-l"});
    EXPECT_EQ(r.status, 19);
    EXPECT_NE(r.err.find("curl_easy_perform() failed: Couldn't connect to server"),
              std::string::npos);
}

// A URL naming another scheme is refused before anything is read or sent:
// the local file never reaches the terminal.
TEST_F(cli_test, FileUrlIsRefused) {
    // The file is removed right after the run, before any assertion can end the test.
    std::string secret_file = cli::temp_file("not for the terminal\n");
    cli::result r = cli::run(
        {"--cimurl", "file://" + secret_file, "--cimuser", "admin", "--cimpassword", "x", "-l"});
    unlink(secret_file.c_str());
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("not for the terminal"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("CIM server URL scheme 'file' refused: only http and https are used"),
              std::string::npos)
        << r.err;
}

// An empty list ends with status 19 and exactly this standard error.
TEST_F(cli_test, NoAdaptersFound) {
    server.reply("GetTWUDevices",
                 fake_cim::method_reply("GetTWUDevices", "0", {{"Devices", encoded("0\n")}}));
    cli::result r = cli::run(connect({"boot-image=uefi"}));
    EXPECT_EQ(r.status, 19);
    EXPECT_EQ(r.err,
              "No supported Tarnwick adapters found.\nPlease check that the drivers are loaded.\n");
}

// A list that announced ports but closed none is still the list of the run:
// it is asked for once and its complaint printed once.
TEST_F(cli_test, ListWithoutClosedRecordsIsAskedForOnce) {
    // The list announces 2 ports but never ends a record with NEXT. The run still asks once,
    // prints the complaint once at the start of standard error, and ends with status 22.
    server.reply("GetTWUDevices",
                 fake_cim::method_reply("GetTWUDevices", "0",
                                        {{"Devices", encoded("2\nnetif_name:eth0\n")}}));
    cli::result r = cli::run(connect({"-i", "eth0", "boot-image=uefi"}));
    EXPECT_EQ(count_calls("GetTWUDevices"), 1u);
    EXPECT_EQ(r.err.find("Error: too small number of devices\n"), 0u) << r.err;
    // Searching again from offset 1 proves the complaint appears only once.
    EXPECT_EQ(r.err.find("Error: too small number of devices", 1), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 22);
}

// --- Option errors
// --------------------------------------------------------------------------------

struct option_error_case {
    const char* name;
    std::vector<std::string> options;
};

class OptionError : public cli_test, public testing::WithParamInterface<option_error_case> {};

// Every case ends with status 22, and standard error ends with the hint that names the program's
// path.
TEST_P(OptionError, EndsWithTheUsageHintAndStatus22) {
    cli::result r = cli::run(connect(GetParam().options));
    EXPECT_EQ(r.status, 22);
    std::string hint = "For usage information, run \"" + cli::twboot_path() + " --help\"\n";
    ASSERT_GE(r.err.size(), hint.size());
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint);
    // The standard parser's own diagnostic comes first.
    EXPECT_GT(r.err.size(), hint.size());
}

// Each case fails parsing on its own: -i at the end lacks an argument, and --c is a prefix of
// several long options.
INSTANTIATE_TEST_SUITE_P(Options, OptionError,
                         testing::Values(option_error_case{"short_f", {"-f"}},
                                         option_error_case{"unknown_long", {"--bogus"}},
                                         option_error_case{"unknown_short", {"-x", "-l"}},
                                         option_error_case{"missing_argument", {"-l", "-i"}},
                                         option_error_case{"ambiguous", {"--c"}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Identifier selection
// ---------------------------------------------------------------------------

std::string invalid(const std::string& identifier) {
    // The warning printed for each identifier that matches no port.
    return "WARNING: \"" + identifier + "\" is not a valid MAC address or Tarnwick adapter name\n";
}

// Repeated -i lists are joined. The trailing comma yields an empty identifier, which is warned
// about. The MAC of eth0 selects eth0 again, but it is shown once. With two invalid identifiers
// the warning is plural; the answer n ends with status 22.
TEST_F(cli_test, InvalidIdentifiersAreListedAndConfirmed) {
    cli::result r = cli::run(
        connect({"-i", "eth0,", "-i", "00:0f:53:01:02:03,eth7", "boot-image=uefi"}), "n\n");
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, invalid("") + invalid("eth7") +
                         "WARNING: Invalid device identifiers provided.\n"
                         "| The following interfaces were recognized:\n"
                         "|   eth0\n"
                         "|_Do you want to continue? (y/N)\n");
}

// input is what standard input holds when the question comes; accepted is whether the run goes
// past it.
struct confirm_case {
    const char* name;
    std::string input;
    bool accepted;
};

class Confirmation : public cli_test, public testing::WithParamInterface<confirm_case> {};

// Only a line whose first character is y or Y accepts: a leading blank, an empty line or no input
// at all declines. On decline, standard error holds nothing beyond the warning and the prompt.
TEST_P(Confirmation, OnlyYesGoesOn) {
    cli::result r = cli::run(connect({"-i", "eth1,bogus", "pf-count=2"}), GetParam().input);
    std::string prompt = "WARNING: Invalid device identifier provided.\n"
                         "| The following interfaces were recognized:\n|   eth1\n"
                         "|_Do you want to continue? (y/N)\n";
    EXPECT_EQ(r.err.substr(0, invalid("bogus").size() + prompt.size()), invalid("bogus") + prompt);
    if (GetParam().accepted) {
        // The run goes on to the selected port; without partitions to serve it
        // cannot end in success.
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 22);
    } else {
        EXPECT_EQ(r.status, 22);
        EXPECT_EQ(r.err.size(), invalid("bogus").size() + prompt.size());
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, Confirmation,
                         testing::Values(confirm_case{"y", "y\n", true},
                                         confirm_case{"Y", "Yes please\n", true},
                                         confirm_case{"n", "n\n", false},
                                         confirm_case{"empty_line", "\n", false},
                                         confirm_case{"no_input", "", false},
                                         confirm_case{"blank_then_y", " y\n", false}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// With -y the question is never asked and the run goes on.
TEST_F(cli_test, YesSkipsTheQuestion) {
    cli::result r = cli::run(connect({"-y", "-i", "eth1,bogus", "pf-count=2"}));
    EXPECT_EQ(r.err.find("Do you want to continue"), std::string::npos);
    EXPECT_NE(r.status, 22);
}

// With parameters, having no valid identifier adds an error line.
TEST_F(cli_test, OnlyInvalidIdentifiersWithParameters) {
    cli::result r = cli::run(connect({"-i", "eth9", "pf-count=2"}));
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, invalid("eth9") + "ERROR: No valid device identifier was provided.\n");
}

// Without parameters, only the warnings are printed; the status is still 22.
TEST_F(cli_test, OnlyInvalidIdentifiersWithoutParameters) {
    cli::result r = cli::run(connect({"-i", "eth9,01:02:03"}));
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.err, invalid("eth9") + invalid("01:02:03"));
}

// The name ETH0 is rejected because names match exactly. 0:f:53:a:b:c selects eth2 once
// normalised. eth1 is named twice, by address and by name, but listed once, in order of first
// mention, so eth2 comes before eth1.
TEST_F(cli_test, MatchingIsExactByNameAndNormalisedByAddress) {
    cli::result r =
        cli::run(connect({"-i", "ETH0,0:f:53:a:b:c,00-0F-53-01-02-04,eth1", "-y", "x=1"}));
    EXPECT_EQ(r.err.substr(0, invalid("ETH0").size()), invalid("ETH0"));
    EXPECT_NE(r.err.find("|   eth2\n|   eth1\n"), std::string::npos);
    EXPECT_EQ(r.err.find("|   eth1\n|   eth1"), std::string::npos);
}

// --- Password prompt
// --------------------------------------------------------------------------------

TEST_F(cli_test, PasswordFromPipedInput) {
    // With no --cimpassword the password is read from standard input, and the prompt goes to
    // standard output even under -s.
    cli::result r =
        cli::run({"--cimurl", server.url(), "--cimuser", "admin", "-l", "-s"}, "secret\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "CIM server password: " + adapter_list);
}

// The whole line is the password, blanks included; only its line end is not.
TEST(cli_password, PasswordIsTheWholeLine) {
    // The password is the first line with its line end removed, CR included, and with leading and
    // trailing blanks kept. Text after the first line is ignored, and a line without a line end
    // still counts. A shortened or trimmed password fails with status 19.
    struct {
        const char* typed;
        bool accepted;
    } cases[] = {{" two  words here \n", true},
                 {" two  words here \r\n", true},
                 {" two  words here ", true},
                 {" two  words here \nmore\n", true},
                 {"two\n", false},
                 {"two  words here\n", false}};
    fake_cim::server spaced("admin", " two  words here ");
    spaced.reply("GetTWUDevices",
                 fake_cim::method_reply("GetTWUDevices", "0", {{"Devices", encoded(device_list)}}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        cli::result r =
            cli::run({"--cimurl", spaced.url(), "--cimuser", "admin", "-l", "-s"}, c.typed);
        EXPECT_EQ(r.status, c.accepted ? 0 : 19) << r.err;
    }
    // A longer line is cut to the 1023 characters the password holds.
    fake_cim::server longest("admin", std::string(1023, 'p'));
    longest.reply("GetTWUDevices", fake_cim::method_reply("GetTWUDevices", "0",
                                                          {{"Devices", encoded(device_list)}}));
    // 1500 characters are typed and only the first 1023 are used, which match the server's
    // 1023-character password.
    cli::result r = cli::run({"--cimurl", longest.url(), "--cimuser", "admin", "-l", "-s"},
                             std::string(1500, 'p') + "\n");
    EXPECT_EQ(r.status, 0) << r.err;
}

// The first line answers the password prompt and the second answers the question. A status other
// than 22 shows the y was taken as the answer.
TEST_F(cli_test, PasswordLineIsConsumedBeforeTheConfirmation) {
    cli::result r = cli::run(
        {"--cimurl", server.url(), "--cimuser", "admin", "-i", "eth0,x", "a=b"}, "secret\ny\n");
    EXPECT_NE(r.err.find("|_Do you want to continue? (y/N)\n"), std::string::npos);
    EXPECT_NE(r.status, 22);
}

TEST_F(cli_test, PasswordIsNotEchoedOnATerminal) {
    // Waits for the prompt on the terminal, then types the password with a carriage return. The
    // output then holds the prompt and the list but never the typed password.
    cli::result r =
        cli::run_on_terminal({"--cimurl", server.url(), "--cimuser", "admin", "-l", "-s"},
                             "CIM server password: ", "secret\r");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CIM server password: "), std::string::npos);
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Adapter list:"), std::string::npos);
}

} // namespace
