// twboot's command-line options: the one table from which its option parser's
// array, the short-option string, the help rows, the man page's OPTIONS section
// and the shell completion are all made.
#pragma once

#include "frontend/option_table.h"

// --factory-reset exists only in its long form: its letter is shown in the
// help but the parser does not take it.
inline constexpr cli_option twboot_cli_options[] = {
    {"adapter", 'i', true, cli_argument::required, "=(ethn|XX:XX:XX:XX:XX:XX|XX-XX-XX-XX-XX-XX)",
     "Operate only on the specified adapter or comma-separated list of adapters.", "ADAPTER"},
    {"list", 'l', true, cli_argument::none, "", "Show the adapter list and exit.", ""},
    {"clear", 'c', true, cli_argument::none, "",
     "Reset all adapter configuration settings to their default.\n"
     "    Note that 'Global' options are not reset when adapters are specified.",
     ""},
    {"repair", 'r', true, cli_argument::none, "",
     "Restore configuration settings to firmware defaults, must be used with clear option. "
     "Rxxx series only.",
     ""},
    {"factory-reset", 'f', false, cli_argument::none, "",
     "Reset configuration settings to factory defaults. Available on Tx adapters and later. "
     "When used with -i please specify the interface corresponding to the first port on each "
     "adapter. Firmware versions will not be reset, so twupdate must be run immediately "
     "afterwards.",
     ""},
    {"cimurl", 'a', true, cli_argument::required, "",
     "CIM server URL. (e.g. 'https://hostname:5989', default port for HTTPS is 5989)", "URL"},
    {"cimuser", 'u', true, cli_argument::required, "", "CIM server user", "USER"},
    {"cimpassword", 'p', true, cli_argument::required, "", "CIM server password", "PASSWORD"},
    {"version", 'V', true, cli_argument::none, "", "Display the version and exit.", ""},
    {"silent", 's', true, cli_argument::none, "", "Silent mode, output errors only.", ""},
    {"verbose", 'v', true, cli_argument::none, "", "Verbose mode.", ""},
    {"yes", 'y', true, cli_argument::none, "", "Update without prompting.", ""},
    {"help", 'h', true, cli_argument::none, "", "Print this help message and exit.", ""},
};

static_assert(cli_table_is_sound(twboot_cli_options));
