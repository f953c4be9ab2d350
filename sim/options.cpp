#include "options.h"

#include <charconv>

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
    "  --user NAME           user name clients must give (default admin)\n"
    "  --password TEXT       password clients must give (default twsim)\n"
    "  --log FILE            write one JSON line per request to FILE\n"
    "  --faults FILE         inject the faults described in FILE (JSON)\n"
    "  --max-clients N       connections served at once (default 64)\n"
    "  --idle-timeout SECONDS  close a connection that sends nothing for this long\n"
    "                        (default 5)\n"
    "  --list-presets        print the preset names\n"
    "  --print-preset NAME   print a preset's host description\n"
    "  --help, --version\n"
    "\n"
    "twsim prints \"twsim: serving URL\" once it accepts requests and runs until it gets\n"
    "SIGINT or SIGTERM.\n";

bool parse_listen_address(const std::string& text, std::string& address, int& port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    address = text.substr(0, colon);
    if (address.front() == '[') {
        if (address.size() < 3 || address.back() != ']')
            return false;
        address = address.substr(1, address.size() - 2);
    } else if (address.find(':') != std::string::npos) {
        return false; // an IPv6 address needs brackets
    }
    const std::string digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return !digits.empty() && ec == std::errc{} && end == digits.data() + digits.size() &&
           port >= 0 && port <= 65535;
}

namespace {

// A whole decimal number from `low` to `high`.
std::optional<unsigned> parse_count(const std::string& text, unsigned low, unsigned high) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < low ||
        value > high)
        return std::nullopt;
    return value;
}

} // namespace

std::optional<options> parse_options(const std::vector<std::string>& args, std::string& error) {
    options o;
    bool preset_given = false;
    std::optional<bool> tls;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inline_value;
        if (const size_t eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inline_value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        const auto value = [&]() -> std::optional<std::string> {
            if (inline_value)
                return inline_value;
            if (i + 1 < args.size())
                return args[++i];
            error = name + " needs a value";
            return std::nullopt;
        };
        const auto flag = [&](auto&& apply) -> bool {
            if (inline_value) {
                error = name + " takes no value";
                return false;
            }
            apply();
            return true;
        };
        bool ok = true;
        if (name == "--preset") {
            auto v = value();
            ok = v.has_value();
            if (ok)
                o.preset = *v, preset_given = true;
        } else if (name == "--host" || name == "--state" || name == "--log" || name == "--faults" ||
                   name == "--cert" || name == "--key" || name == "--cert-out") {
            auto v = value();
            ok = v.has_value();
            if (ok) {
                std::filesystem::path p(*v);
                if (name == "--host")
                    o.host_file = p;
                else if (name == "--state")
                    o.state_dir = p;
                else if (name == "--log")
                    o.log_file = p;
                else if (name == "--faults")
                    o.faults_file = p;
                else if (name == "--cert")
                    o.server.cert_file = p;
                else if (name == "--cert-out")
                    o.cert_out = p;
                else
                    o.server.key_file = p;
            }
        } else if (name == "--listen") {
            auto v = value();
            ok = v.has_value();
            if (ok && !parse_listen_address(*v, o.server.address, o.server.port)) {
                error = "--listen needs ADDRESS:PORT, not " + *v;
                ok = false;
            }
            o.listen_given = true;
        } else if (name == "--max-clients" || name == "--idle-timeout") {
            auto v = value();
            ok = v.has_value();
            const bool clients = name == "--max-clients";
            const unsigned high =
                clients ? server_settings::kMaxMaxClients : server_settings::kMaxIdleTimeoutSeconds;
            const auto n = ok ? parse_count(*v, 1, high) : std::nullopt;
            if (ok && !n) {
                error = name + " needs a whole number from 1 to " + std::to_string(high) +
                        ", not " + *v;
                ok = false;
            }
            if (ok)
                (clients ? o.server.max_clients : o.server.idle_timeout_s) = *n;
        } else if (name == "--user" || name == "--password") {
            auto v = value();
            ok = v.has_value();
            if (ok)
                (name == "--user" ? o.server.user : o.server.password) = *v;
        } else if (name == "--print-preset") {
            auto v = value();
            ok = v.has_value();
            if (ok)
                o.preset = *v, o.what = options::action::print_preset;
        } else if (name == "--https" || name == "--http") {
            const bool want = name == "--https";
            ok = flag([&] {
                     if (tls && *tls != want)
                         error = "--http and --https exclude each other";
                     tls = want;
                 }) &&
                 error.empty();
        } else if (name == "--reset-state") {
            ok = flag([&] { o.reset_state = true; });
        } else if (name == "--help") {
            ok = flag([&] { o.what = options::action::help; });
        } else if (name == "--version") {
            ok = flag([&] { o.what = options::action::version; });
        } else if (name == "--list-presets") {
            ok = flag([&] { o.what = options::action::list_presets; });
        } else {
            error = "unknown argument " + args[i];
            ok = false;
        }
        if (!ok)
            return std::nullopt;
    }
    if (o.host_file && preset_given) {
        error = "--host and --preset exclude each other";
        return std::nullopt;
    }
    if (o.reset_state && !o.state_dir) {
        error = "--reset-state needs --state";
        return std::nullopt;
    }
    if (o.server.cert_file.has_value() != o.server.key_file.has_value()) {
        error = "--cert and --key go together";
        return std::nullopt;
    }
    o.server.tls = tls.value_or(true);
    if (o.cert_out && !o.server.tls) {
        error = "--cert-out needs HTTPS";
        return std::nullopt;
    }
    if (!o.listen_given)
        o.server.port = o.server.tls ? 5989 : 5988;
    return o;
}

} // namespace twsim
