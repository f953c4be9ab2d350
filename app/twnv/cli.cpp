#include "cli.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* usage_text =
    "Usage:\n"
    "  twnv [CONNECTION] list    [--json]\n"
    "  twnv [CONNECTION] show    [-i PORTS] [--json]\n"
    "  twnv [CONNECTION] backup  -o DIR [-i PORTS] [--with-factory-defaults]\n"
    "  twnv [CONNECTION] restore DIR [-i PORTS] [--dry-run] [--yes]\n"
    "  twnv [CONNECTION] diff    DIR [--json]\n"
    "  twnv [CONNECTION] apply   FILE|- [-i PORTS] [--check] [--json] [--yes]\n"
    "  twnv              diff    DIR1 DIR2 [--json]\n"
    "  twnv              decode  FILE [--json]\n"
    "\n"
    "CONNECTION:\n"
    "  --url URL             CIM server of the adapters' host (http:// or https://)\n"
    "  --user NAME           user name on the CIM server\n"
    "  --password-file FILE  read the password from the first line of FILE\n"
    "                        (else $TWNV_PASSWORD, else a prompt without echo)\n"
    "  --cacert FILE         CA certificates to verify the server with\n"
    "  --insecure            do not verify the server's certificate\n"
    "  --timeout SECONDS     limit for each call to the server (default 60)\n"
    "\n"
    "PORTS is a comma-separated list of interface names or MAC addresses.\n"
    "See twnv(1).\n";

struct option_row {
    const char* long_name;
    char short_name;
    bool takes_value;
};

constexpr option_row option_table[] = {
    {"url", 0, true},
    {"user", 0, true},
    {"password-file", 0, true},
    {"password", 0, true},
    {"cacert", 0, true},
    {"insecure", 0, false},
    {"timeout", 0, true},
    {"json", 0, false},
    {"interface", 'i', true},
    {"output", 'o', true},
    {"with-factory-defaults", 0, false},
    {"dry-run", 0, false},
    {"check", 0, false},
    {"yes", 'y', false},
    {"help", 'h', false},
    {"version", 0, false},
};

const option_row* find_option(const std::string& arg, std::string& inline_value, bool& has_inline) {
    has_inline = false;
    if (arg.size() == 2 && arg[0] == '-' && arg[1] != '-') {
        for (const option_row& row : option_table)
            if (row.short_name == arg[1])
                return &row;
        return nullptr;
    }
    if (arg.rfind("--", 0) != 0)
        return nullptr;
    std::string name = arg.substr(2);
    if (const size_t eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
        has_inline = true;
    }
    for (const option_row& row : option_table)
        if (name == row.long_name)
            return &row;
    return nullptr;
}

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

std::string apply(const option_row& row, const std::string& value, twnv_options& opts) {
    const std::string name = row.long_name;
    if (name == "url") {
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
        if (value.empty() || *end != '\0' || seconds <= 0 || seconds > 86400)
            return "--timeout takes a number of seconds from 1 to 86400";
        opts.conn.timeout_seconds = seconds;
    } else if (name == "json") {
        opts.json = true;
    } else if (name == "interface") {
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
        opts.command = "help";
    } else if (name == "version") {
        opts.command = "version";
    }
    return {};
}

constexpr const char* commands[] = {"list", "show", "backup", "restore", "apply", "diff", "decode"};

bool is_command(const std::string& word) {
    for (const char* c : commands)
        if (word == c)
            return true;
    return false;
}

} // namespace

std::string twnv_parse(const std::vector<std::string>& args, twnv_options& opts) {
    for (size_t i = 0; i < args.size(); i++) {
        const std::string& arg = args[i];
        if (arg.size() > 1 && arg[0] == '-') {
            std::string value;
            bool has_inline = false;
            const option_row* row = find_option(arg, value, has_inline);
            if (row == nullptr)
                return "unknown option " + arg;
            if (row->takes_value && !has_inline) {
                if (i + 1 >= args.size())
                    return "option " + arg + " needs a value";
                value = args[++i];
            } else if (!row->takes_value && has_inline) {
                return "option " + arg + " takes no value";
            }
            if (std::string e = apply(*row, value, opts); !e.empty())
                return e;
            if (opts.command == "help" || opts.command == "version")
                return {};
            continue;
        }
        if (opts.command.empty()) {
            if (!is_command(arg))
                return "unknown command " + arg;
            opts.command = arg;
        } else {
            opts.operands.push_back(arg);
        }
    }
    if (opts.command.empty())
        return "no command given";
    return {};
}

namespace {

int run_command(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    twnv_options opts;
    if (std::string e = twnv_parse(args, opts); !e.empty()) {
        std::fprintf(stderr, "twnv: %s\n%s", e.c_str(), usage_text);
        return twnv_status_error;
    }
    if (opts.command == "help") {
        std::fputs(usage_text, stdout);
        return twnv_status_ok;
    }
    if (opts.command == "version") {
        std::printf("twnv %s\n", TWBOOT_VERSION);
        return twnv_status_ok;
    }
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
    if (opts.command == "apply")
        return twnv_apply(opts);
    if (opts.command == "diff")
        return twnv_diff(opts);
    return twnv_decode(opts);
}

} // namespace

int twnv_main(int argc, char** argv) {
    try {
        return run_command(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "twnv: %s\n", e.what());
        return twnv_status_error;
    }
}
