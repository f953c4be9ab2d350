/*
 * Turns twsim's command-line arguments into an options value or a one-line usage error.
 * parse_options lets cli_parse split the arguments against twsim_cli_options. It then passes each
 * recognized option, in the order given, to apply, which fills the options and records whether
 * --preset and --https or --http appeared; the first bad value ends parsing. Only after that does
 * it check cli_parse faults, stray operands and the rules joining several options, and it picks
 * the default port from the TLS choice when no --listen was given. kUsage holds the help text for
 * these options.
 */
#include "options.h"

#include <charconv>

#include "frontend/option_parse.h"
#include "frontend/twsim_cli.h"

namespace twsim {

const char* const kUsage =
    "Usage: twsim [OPTION]...\n"
    "Serve a simulated Tarnwick adapter host as a CIM-XML server (provider TW_NVAPI).\n"
    "\n"
    "  --preset NAME         host to simulate: default, cedar, damson, damson2, empty\n"
    "                        (default: default)\n"
    "  --host FILE           host description (JSON) instead of a preset\n"
    "  --state DIR           keep the partitions in DIR across restarts (default: memory only)\n"
    "  --reset-state         start every partition in DIR afresh\n"
    "  --listen ADDR:PORT    address to serve (default 127.0.0.1:5989 for HTTPS,\n"
    "                        127.0.0.1:5988 for HTTP); port 0 picks a free port\n"
    "  --https / --http      serve HTTPS (default) or plain HTTP\n"
    "  --cert FILE --key FILE  PEM certificate and key (default: a self-signed one)\n"
    "  --cert-out FILE       write the certificate served (PEM) to FILE, for clients'\n"
    "                        --cacert\n"
    "  --cert-flaw FLAW      give the made certificate one fault, to test clients: expired,\n"
    "                        not-yet-valid, other-name or unknown-issuer\n"
    "  --user NAME           user name clients must give (default admin)\n"
    "  --password TEXT       password clients must give (default twsim)\n"
    "  --log FILE            write one JSON line per request to FILE\n"
    "  --faults FILE         inject the faults described in FILE (JSON)\n"
    "  --max-clients N       connections served at once (default 64)\n"
    "  --idle-timeout SECONDS  close a connection that sends nothing for this long\n"
    "                        (default 5)\n"
    "  --list-presets        print the preset names\n"
    "  --print-preset NAME   print a preset's host description\n"
    "  --help                print the usage and exit\n"
    "  -V, --version         print \"twsim VERSION\" and exit\n"
    "\n"
    "twsim prints \"twsim: serving URL\" once it accepts requests and runs until it gets\n"
    "SIGINT or SIGTERM.\n";

// Splits at the last colon, so a bracketed IPv6 address keeps its inner colons: "[::1]:5989" gives
// address "::1" and port 5989, while "::1:5989" is refused. `address` and `port` may already be
// overwritten when false is returned.
bool parse_listen_address(const std::string& text, std::string& address, int& port) {
    size_t colon = text.rfind(':');
    // A leading colon, as in ":80", would leave the address empty.
    if (colon == std::string::npos || colon == 0)
        return false;
    address = text.substr(0, colon);
    if (address.front() == '[') {
        // Needs at least one character between the brackets, so "[]:80" is refused.
        if (address.size() < 3 || address.back() != ']')
            return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false; // an IPv6 address needs brackets
    }
    const std::string digits = text.substr(colon + 1);
    // from_chars takes no '+' sign, so "+80" fails; "-1" parses but fails the range test, as does
    // 65536. Port 0 passes.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
           port >= 0 && port <= 65535;
}

namespace {

// A whole decimal number from `low` to `high`.
std::optional<unsigned> parse_count(const std::string& text, unsigned low, unsigned high) {
    // Blanks, signs and values past the range of unsigned all make from_chars fail or stop early,
    // so "0", " 5" or "-3" with a low of 1 give nothing.
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

} // namespace

namespace {

// Only missing-value and unexpected-value faults are worded; they drop any "=value", so "--help=x"
// with an unexpected value reads "--help takes no value". Any other fault shows the whole word.
std::string fault_text(const cli_parsed& parsed) {
    // The option's name as typed, without a value given with '='.
    const std::string name = parsed.fault_word.substr(0, parsed.fault_word.find('='));
    switch (parsed.fault) {
    case cli_fault::missing_value:
        return name + " needs a value";
    case cli_fault::unexpected_value:
        return name + " takes no value";
    default:
        return "unknown argument " + parsed.fault_word;
    }
}

// Takes one option of the command line into `o`. Empty when it fits, else
// what is wrong with it.
std::string apply(const cli_option& row, const std::string& value, options& o,
                  std::optional<bool>& tls, bool& preset_given) {
    // Row names are compared with "--" put in front; a name matching no branch leaves `o`
    // unchanged and counts as fitting.
    const std::string name = std::string("--") + row.name;
    if (name == "--preset") {
        // preset_given is kept apart because o.preset starts as "default"; --print-preset also
        // sets o.preset but not this flag, so it can be combined with --host.
        o.preset = value, preset_given = true;
    } else if (name == "--host") {
        o.host_file = value;
    } else if (name == "--state") {
        o.state_dir = value;
    } else if (name == "--log") {
        o.log_file = value;
    } else if (name == "--faults") {
        o.faults_file = value;
    } else if (name == "--cert") {
        o.server.cert_file = value;
    } else if (name == "--key") {
        o.server.key_file = value;
    } else if (name == "--cert-out") {
        o.cert_out = value;
    } else if (name == "--cert-flaw") {
        using flaw = server_settings::cert_flaw;
        // Any other word is refused rather than leaving the flaw at none.
        if (value == "expired")
            o.server.flaw = flaw::expired;
        else if (value == "not-yet-valid")
            o.server.flaw = flaw::not_yet_valid;
        else if (value == "other-name")
            o.server.flaw = flaw::other_name;
        else if (value == "unknown-issuer")
            o.server.flaw = flaw::unknown_issuer;
        else
            return "--cert-flaw takes expired, not-yet-valid, other-name or unknown-issuer, not " +
                   value;
    } else if (name == "--listen") {
        // On success this stops parse_options from replacing the parsed port with the default; on
        // failure parsing ends anyway.
        o.listen_given = true;
        if (!parse_listen_address(value, o.server.address, o.server.port))
            return "--listen needs ADDRESS:PORT, not " + value;
    } else if (name == "--max-clients" || name == "--idle-timeout") {
        // One parse and one message serve both options; the target field is chosen by reference at
        // the end.
        const bool clients = name == "--max-clients";
        const unsigned high =
            clients ? server_settings::kMaxMaxClients : server_settings::kMaxIdleTimeoutSeconds;
        // Both bounds are inclusive: "0" and high + 1 fail, "1" and high pass.
        const auto n = parse_count(value, 1, high);
        if (!n)
            return name + " needs a whole number from 1 to " + std::to_string(high) + ", not " +
                   value;
        (clients ? o.server.max_clients : o.server.idle_timeout_s) = *n;
    } else if (name == "--user") {
        o.server.user = value;
    } else if (name == "--password") {
        o.server.password = value;
    } else if (name == "--print-preset") {
        // A later --help, --version, --list-presets or --print-preset replaces this action, so the
        // last one given wins.
        o.preset = value, o.what = options::action::print_preset;
    } else if (name == "--https" || name == "--http") {
        const bool want = name == "--https";
        // Repeating the same option is accepted; only a mix of both is an error.
        if (tls && *tls != want)
            return "--http and --https exclude each other";
        tls = want;
    } else if (name == "--reset-state") {
        o.reset_state = true;
    } else if (name == "--help") {
        o.what = options::action::help;
    } else if (name == "--version") {
        o.what = options::action::version;
    } else if (name == "--list-presets") {
        o.what = options::action::list_presets;
    }
    return {};
}

} // namespace

std::optional<options> parse_options(const std::vector<std::string>& args, std::string& error) {
    options o;
    bool preset_given = false;
    std::optional<bool> tls;
    const cli_parsed parsed = cli_parse(twsim_cli_options, args);
    for (const cli_given_option& given : parsed.options) {
        // Stops at the first option whose value is wrong, so that error is reported even when
        // cli_parse also recorded a fault.
        error = apply(*given.option, given.value, o, tls, preset_given);
        if (!error.empty())
            return std::nullopt;
    }
    if (parsed.fault != cli_fault::none) {
        error = fault_text(parsed);
        return std::nullopt;
    }
    if (!parsed.operands.empty()) {
        error = "unknown argument " + parsed.operands.front();
        return std::nullopt;
    }
    // Uses preset_given rather than o.preset, so an explicit "--preset default" with --host is
    // still refused.
    if (o.host_file && preset_given) {
        error = "--host and --preset exclude each other";
        return std::nullopt;
    }
    if (o.reset_state && !o.state_dir) {
        error = "--reset-state needs --state";
        return std::nullopt;
    }
    // Giving only one of the two is refused; both or neither pass.
    if (o.server.cert_file.has_value() != o.server.key_file.has_value()) {
        error = "--cert and --key go together";
        return std::nullopt;
    }
    o.server.tls = tls.value_or(true);
    if (o.cert_out && !o.server.tls) {
        error = "--cert-out needs HTTPS";
        return std::nullopt;
    }
    // The flaw applies only to a certificate twsim generates itself, so it needs TLS and no
    // --cert.
    if (o.server.flaw != server_settings::cert_flaw::none &&
        (!o.server.tls || o.server.cert_file)) {
        error = "--cert-flaw is for the certificate twsim makes: not with --http or --cert";
        return std::nullopt;
    }
    // A port from --listen stands even when it is 0; otherwise the port is 5989 for HTTPS or 5988
    // for HTTP.
    if (!o.listen_given)
        o.server.port = o.server.tls ? 5989 : 5988;
    return o;
}

} // namespace twsim
