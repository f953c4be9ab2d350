// twnv's command line: its options, its commands and its usage text. The
// parser, the shell completion and the checks of the man page and the usage
// text all read these tables.
#pragma once

#include "frontend/option_table.h"

inline constexpr cli_option twnv_cli_options[] = {
    {"url", 0, false, cli_argument::required, "", "CIM server of the adapters' host", "URL"},
    {"user", 0, false, cli_argument::required, "", "user name on the CIM server", "NAME"},
    {"password-file", 0, false, cli_argument::required, "",
     "read the password from the first line of FILE", "FILE", cli_completes::files},
    {"password", 0, false, cli_argument::required, "", "the password (tests only)", "TEXT"},
    {"cacert", 0, false, cli_argument::required, "", "CA certificates to verify the server with",
     "FILE", cli_completes::files},
    {"insecure", 0, false, cli_argument::none, "", "do not verify the server's certificate", ""},
    {"timeout", 0, false, cli_argument::required, "", "limit for each call to the server",
     "SECONDS"},
    {"jobs", 'j', true, cli_argument::required, "", "connections that read adapters at once", "N"},
    {"lock-timeout", 0, false, cli_argument::required, "",
     "longest wait for another run against the same host", "SECONDS"},
    {"verbose", 'v', true, cli_argument::none, "", "also print the transport's detail lines", ""},
    {"quiet", 'q', true, cli_argument::none, "", "print no progress", ""},
    {"json", 0, false, cli_argument::none, "", "print a JSON document", ""},
    {"interface", 'i', true, cli_argument::required, "", "the ports to work on", "PORTS"},
    {"output", 'o', true, cli_argument::required, "", "the directory a backup is written to", "DIR",
     cli_completes::directories},
    {"with-factory-defaults", 0, false, cli_argument::none, "",
     "also back up the factory-default partitions", ""},
    {"dry-run", 0, false, cli_argument::none, "", "show what a restore would write and stop", ""},
    {"check", 0, false, cli_argument::none, "", "show what an apply would change, write nothing",
     ""},
    {"yes", 'y', true, cli_argument::none, "", "restore without asking", ""},
    {"help", 'h', true, cli_argument::none, "", "print the usage and exit", ""},
    {"version", 'V', true, cli_argument::none, "", "print the version and exit", ""},
};

static_assert(cli_table_is_sound(twnv_cli_options));

// A command, the first word of the command line that is no option, and what
// its operands are.
struct cli_command {
    const char* name;
    cli_completes operands;
};

inline constexpr cli_command twnv_commands[] = {
    {"list", cli_completes::nothing},     {"show", cli_completes::nothing},
    {"backup", cli_completes::nothing},   {"restore", cli_completes::directories},
    {"diff", cli_completes::directories}, {"decode", cli_completes::files},
    {"apply", cli_completes::files},
};

inline constexpr const char* twnv_usage_text =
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
    "  -j, --jobs N          connections that read adapters at once (default 4)\n"
    "  --lock-timeout SECONDS  longest wait for another run against the same host\n"
    "                        (default 300)\n"
    "  -v, --verbose         also print the transport's detail lines\n"
    "  -q, --quiet           print no progress\n"
    "\n"
    "PORTS is a comma-separated list of interface names or MAC addresses.\n"
    "See twnv(1).\n";
