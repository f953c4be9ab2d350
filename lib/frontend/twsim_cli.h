// twsim's command-line options: the table its parser, its shell completion and
// the checks of its man page and usage text read.
#pragma once

#include "frontend/option_table.h"

// Only --version also takes a letter, so -V works and -h is unknown; every other row gets getopt
// value 256 plus its index, for example --preset 256 and --help 275. The blank-separated words are
// what shell completion offers for --preset, --print-preset and --cert-flaw. The two preset rows
// each carry their own copy of the list. Because --http is a full name of its own, getopt_long
// takes it exactly even though it starts "--https".
inline constexpr cli_option twsim_cli_options[] = {
    {"preset", 0, false, cli_argument::required, "", "host to simulate", "NAME",
     cli_completes::words, "default cedar damson damson2 empty"},
    {"host", 0, false, cli_argument::required, "", "host description (JSON)", "FILE",
     cli_completes::files},
    {"state", 0, false, cli_argument::required, "", "keep the partitions in DIR", "DIR",
     cli_completes::directories},
    {"reset-state", 0, false, cli_argument::none, "", "start every partition afresh", ""},
    {"listen", 0, false, cli_argument::required, "", "address to serve", "ADDR:PORT"},
    {"https", 0, false, cli_argument::none, "", "serve HTTPS (the default)", ""},
    {"http", 0, false, cli_argument::none, "", "serve plain HTTP", ""},
    {"cert", 0, false, cli_argument::required, "", "PEM certificate", "FILE", cli_completes::files},
    {"key", 0, false, cli_argument::required, "", "PEM key", "FILE", cli_completes::files},
    {"cert-out", 0, false, cli_argument::required, "",
     "write the certificate served (PEM) to FILE, for clients' --cacert", "FILE",
     cli_completes::files},
    {"cert-flaw", 0, false, cli_argument::required, "",
     "give the made certificate one fault, to test clients", "FLAW", cli_completes::words,
     "expired not-yet-valid other-name unknown-issuer"},
    {"user", 0, false, cli_argument::required, "", "user name clients must give", "NAME"},
    {"password", 0, false, cli_argument::required, "", "password clients must give", "TEXT"},
    {"log", 0, false, cli_argument::required, "", "one JSON line per request", "FILE",
     cli_completes::files},
    {"faults", 0, false, cli_argument::required, "", "faults to inject (JSON)", "FILE",
     cli_completes::files},
    {"max-clients", 0, false, cli_argument::required, "", "connections served at once", "N"},
    {"idle-timeout", 0, false, cli_argument::required, "",
     "close a connection that sends nothing for this long", "SECONDS"},
    {"list-presets", 0, false, cli_argument::none, "", "print the preset names", ""},
    {"print-preset", 0, false, cli_argument::required, "", "print a preset's host description",
     "NAME", cli_completes::words, "default cedar damson damson2 empty"},
    {"help", 0, false, cli_argument::none, "", "print the usage and exit", ""},
    {"version", 'V', true, cli_argument::none, "", "print the version and exit", ""},
};

// Checked at compile time, so a table with two rows sharing a long name fails to build. The same
// goes for an accepted letter that is 0 or ':', or one shared by two rows. With only 'V' accepted
// here, the check mostly guards the long names.
static_assert(cli_table_is_sound(twsim_cli_options));
