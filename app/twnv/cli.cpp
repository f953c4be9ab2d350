/*
 * Turns twnv's argument list into a twnv_options and runs the command it names. twnv_parse hands
 * the arguments and the option table to cli_parse, then applies each recognised option in order
 * through apply, which checks values and fills the options; a help or version option ends parsing
 * at once. The first operand must be a command name and the rest become its operands. run_command
 * prints any parse error with the synopsis, answers help and version itself, warns about a
 * password given on the command line, then dispatches. twnv_main turns any escaping std::exception
 * into an error status.
 */
#include "cli.h"

#include <cstdio>
#include <cstdlib>

#include "apply.h"
#include "frontend/option_parse.h"
#include "frontend/twnv_cli.h"
#include "frontend/twnv_help.h"

namespace {

// Splits a comma-separated list and drops empty pieces, so "eth0,,eth1," gives eth0 and eth1 and
// "" gives nothing. The condition start <= size lets the piece after the last comma be read; start
// equals size only after a trailing comma, where substr yields an empty name that is skipped.
std::vector<std::string> split_ports(const std::string& text) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const std::string name =
            text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!name.empty())
            names.push_back(name);
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return names;
}

// Stores one option's value in opts, chosen by the table row's name; returns the reason for a bad
// value, else empty. A name matched by no branch changes nothing and is not an error.
std::string apply(const cli_option& row, const std::string& value, twnv_options& opts) {
    const std::string name = row.name;
    if (name == "url") {
        // rfind with position 0 can only match at the start, so this is a prefix test for either
        // scheme.
        if (value.rfind("http://", 0) != 0 && value.rfind("https://", 0) != 0)
            return "--url must be an http:// or https:// URL";
        opts.conn.url = value;
    } else if (name == "user") {
        opts.conn.user = value;
    } else if (name == "password-file") {
        opts.password.file = value;
    } else if (name == "password") {
        opts.password.on_command_line = value;
    } else if (name == "cacert") {
        opts.conn.cacert = value;
    } else if (name == "insecure") {
        opts.conn.verify_peer = false;
    } else if (name == "timeout") {
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // The end pointer rejects trailing text such as "30s"; empty, zero, negative and
        // over-range values are refused too, and an overflowing number, which strtol clamps to
        // LONG_MAX, fails the upper bound.
        if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
            return "--timeout takes a number of seconds from 1 to 86400";
        opts.conn.timeout_seconds = seconds;
    } else if (name == "jobs") {
        char* end = nullptr;
        const long jobs = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || jobs <= 0 || jobs > twnv_max_jobs)
            return "--jobs takes a number of connections from 1 to " +
                   std::to_string(twnv_max_jobs);
        opts.jobs = static_cast<unsigned>(jobs);
    } else if (name == "lock-timeout") {
        char* end = nullptr;
        const long seconds = std::strtol(value.c_str(), &end, 10);
        // Unlike --timeout, zero is allowed here.
        if (value.empty() || *end != '\0' || seconds < 0 || seconds > 86400)
            return "--lock-timeout takes a number of seconds from 0 to 86400";
        opts.lock_timeout_seconds = seconds;
    } else if (name == "verbose") {
        opts.verbose = true;
    } else if (name == "quiet") {
        opts.quiet = true;
    } else if (name == "json") {
        opts.json = true;
    } else if (name == "interface") {
        // Each -i appends, so "-i eth0,eth1 -i eth2" selects three ports in that order.
        for (const std::string& port : split_ports(value))
            opts.ports.names.push_back(port);
    } else if (name == "output") {
        opts.output_dir = value;
    } else if (name == "with-factory-defaults") {
        opts.with_factory_defaults = true;
    } else if (name == "dry-run") {
        opts.dry_run = true;
    } else if (name == "check") {
        opts.check = true;
    } else if (name == "yes") {
        opts.yes = true;
    } else if (name == "help") {
        // twnv_parse checks the command after every option, so setting it here stops the parse.
        opts.command = "help";
    } else if (name == "version") {
        opts.command = "version";
    }
    return {};
}

bool is_command(const std::string& word) {
    for (const cli_command& c : twnv_commands)
        if (word == c.name)
            return true;
    return false;
}

// Only called when a fault was found; every fault other than the two value faults is reported as
// an unknown option.
std::string fault_text(const cli_parsed& parsed) {
    switch (parsed.fault) {
    case cli_fault::missing_value:
        return "option " + parsed.fault_word + " needs a value";
    case cli_fault::unexpected_value:
        return "option " + parsed.fault_word + " takes no value";
    default:
        return "unknown option " + parsed.fault_word;
    }
}

// The help of the command the line names, if it names one: "twnv show --help"
// asks for show's, and so does "twnv help show --help".
void ask_for_help(const std::vector<std::string>& operands, twnv_options& opts) {
    // Operands are replaced, so "twnv show a b --help" asks for show's help alone. A leading
    // "help" is skipped only when a word follows it; a first word that names no command leaves the
    // operands empty, which gives the general help.
    opts.command = "help";
    opts.operands.clear();
    auto word = operands.begin();
    if (word != operands.end() && *word == "help" && word + 1 != operands.end())
        ++word;
    if (word != operands.end() && is_command(*word))
        opts.operands.push_back(*word);
}

} // namespace

// Options are taken in command-line order: --help and --version end the line
// there, before any later fault.
std::string twnv_parse(const std::vector<std::string>& args, twnv_options& opts) {
    const cli_parsed parsed = cli_parse(twnv_cli_options, args);
    for (const cli_given_option& given : parsed.options) {
        if (std::string e = apply(*given.option, given.value, opts); !e.empty())
            return e;
        if (opts.command == "help")
            ask_for_help(parsed.operands, opts);
        if (opts.command == "help" || opts.command == "version")
            return {};
    }
    // A bad option value already returned above, so it is reported before a parse fault.
    if (parsed.fault != cli_fault::none)
        return fault_text(parsed);
    // The command is still empty here, since help and version returned inside the loop; the first
    // operand becomes the command and the rest its operands.
    for (const std::string& word : parsed.operands) {
        if (opts.command.empty()) {
            if (!is_command(word))
                return "unknown command " + word;
            opts.command = word;
        } else {
            opts.operands.push_back(word);
        }
    }
    if (opts.command.empty())
        return "no command given";
    // "twnv help" and "twnv help show" pass; "twnv help show diff" or "twnv help nosuch" fail.
    if (opts.command == "help") {
        if (opts.operands.size() > 1)
            return "help takes one command name at most";
        if (!opts.operands.empty() && !is_command(opts.operands.front()))
            return "unknown command " + opts.operands.front();
    }
    return {};
}

namespace {

int run_command(int argc, char** argv) {
    // argv[0], the program name, is left out as twnv_parse expects.
    std::vector<std::string> args(argv + 1, argv + argc);
    twnv_options opts;
    if (std::string e = twnv_parse(args, opts); !e.empty()) {
        // The synopsis text is printed right after the error line, before the hint about help.
        std::fprintf(stderr,
                     "twnv: %s\n%s'twnv --help' tells every option, 'twnv help COMMAND' one "
                     "command's.\n",
                     e.c_str(), twnv_synopsis().c_str());
        return twnv_status_error;
    }
    if (opts.command == "help") {
        const std::string text =
            opts.operands.empty() ? twnv_general_help() : twnv_command_help(opts.operands.front());
        std::fputs(text.c_str(), stdout);
        return twnv_status_ok;
    }
    if (opts.command == "version") {
        std::printf("twnv %s\n", TWBOOT_VERSION);
        return twnv_status_ok;
    }
    // Warned for every command except help and version, before the command runs.
    if (opts.password.on_command_line)
        std::fprintf(stderr, "twnv: warning: --password shows the password to every user of this "
                             "machine; use --password-file or TWNV_PASSWORD\n");
    if (opts.command == "list")
        return twnv_list(opts);
    if (opts.command == "show")
        return twnv_show(opts);
    if (opts.command == "backup")
        return twnv_backup(opts);
    if (opts.command == "restore")
        return twnv_restore(opts);
    if (opts.command == "diff")
        return twnv_diff(opts);
    if (opts.command == "apply")
        return twnv_apply(opts);
    // Any command not matched above runs decode.
    return twnv_decode(opts);
}

} // namespace

// Only exceptions derived from std::exception are caught; others leave the function.
int twnv_main(int argc, char** argv) {
    try {
        return run_command(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twnv: %s\n", e.what());
        return twnv_status_error;
    }
}
