// What a user sees when twboot's standard output and standard error share one
// pipe or file (twboot ... 2>&1 | tee log), and the parser's diagnostic for a
// bad option.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/twsim_runner.h"
#include "unit/cli_run.h"

namespace {

// Runs twboot with standard output and standard error on one file, as
// `2>&1 >file` would, and returns that file's content.
cli::result run_merged(const std::vector<std::string>& args) {
    std::string path = cli::temp_file("");
    std::string in_path = cli::temp_file("");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> argv_text = {cli::twboot_path()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    cli::result r;
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    int fd = open(path.c_str(), O_RDONLY);
    r.out = cli::read_all(fd);
    close(fd);
    unlink(path.c_str());
    unlink(in_path.c_str());
    return r;
}

std::string without_carriage_returns(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

struct merged_case {
    const char* name;
    std::vector<std::string> options;
    std::string error_line; // a standard-error line that falls between report lines
};

void PrintTo(const merged_case& c, std::ostream* os) {
    *os << c.name;
}

class MergedOutput : public testing::TestWithParam<merged_case> {};

// On a terminal every line shows as it is written; a pipe must give the same
// sequence, not the reports after all the warnings.
TEST_P(MergedOutput, KeepsTheOrderOfATerminalRun) {
    twtest::twsim_process sim;
    std::vector<std::string> args = {"--cimurl", sim.url(),       "--cimuser",
                                     sim.user(), "--cimpassword", sim.password()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());

    cli::result terminal = cli::run_on_terminal(args, "", "");
    cli::result merged = run_merged(args);
    ASSERT_EQ(terminal.status, 0) << terminal.out;
    ASSERT_EQ(merged.status, 0) << merged.out;
    EXPECT_EQ(merged.out, without_carriage_returns(terminal.out));

    // The case is one where the two streams interleave.
    size_t at = merged.out.find(GetParam().error_line);
    ASSERT_NE(at, std::string::npos) << merged.out;
    EXPECT_NE(merged.out.find("Boot image"), std::string::npos);
    EXPECT_LT(merged.out.find("Boot image"), at);
    EXPECT_NE(merged.out.find("Boot image", at), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, MergedOutput,
    testing::Values(
        merged_case{"every_port", {}, "  Interface-specific boot options are not available."},
        merged_case{"named_ports_and_an_invalid_one",
                    {"-i", "eth2,eth3,eth9,eth4"},
                    "  Interface-specific boot options are not available."}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

struct bad_option_case {
    const char* name;
    std::vector<std::string> options;
    const char* diagnostic; // the standard parser's words
};

void PrintTo(const bad_option_case& c, std::ostream* os) {
    *os << c.name;
}

class BadOption : public testing::TestWithParam<bad_option_case> {};

// The command line is parsed twice; the diagnostic must not come twice.
TEST_P(BadOption, GivesOneDiagnosticThenTheUsageHint) {
    twtest::twsim_process sim;
    std::vector<std::string> args = {"--cimurl", sim.url(),       "--cimuser",
                                     sim.user(), "--cimpassword", sim.password()};
    args.insert(args.end(), GetParam().options.begin(), GetParam().options.end());
    cli::result r = cli::run(args);
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(count_of(r.err, GetParam().diagnostic), 1u) << r.err;
    EXPECT_EQ(count_of(r.err, "\n"), 2u) << r.err;
    std::string hint = "For usage information, run \"" + cli::twboot_path() + " --help\"\n";
    ASSERT_GE(r.err.size(), hint.size());
    EXPECT_EQ(r.err.substr(r.err.size() - hint.size()), hint);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BadOption,
    testing::Values(
        bad_option_case{"short_f", {"-f"}, "invalid option -- 'f'"},
        bad_option_case{
            "unknown_long", {"--bogus", "boot-image=uefi"}, "unrecognized option '--bogus'"},
        bad_option_case{"missing_argument", {"-l", "-i"}, "option requires an argument -- 'i'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BadOptionWithoutConnection, GivesOneDiagnosticAndTheHelp) {
    cli::result r = cli::run({"-f"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, cli::twboot_path() + ": invalid option -- 'f'\n");
    EXPECT_NE(r.out.find("Usage: twboot"), std::string::npos);
}

} // namespace
