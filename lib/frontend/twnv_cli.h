// twnv's command line: its options, its commands and the commands each option
// is for. The parser, the help, the shell completion and the checks of the man
// page all read these tables.
#pragma once

#include <iterator>
#include <string_view>

#include "frontend/option_table.h"

inline constexpr cli_option twnv_cli_options[] = {
    {"url", 0, false, cli_argument::required, "", "CIM server of the adapters' host (http/https)",
     "URL"},
    {"user", 0, false, cli_argument::required, "", "user name on the CIM server", "NAME"},
    {"password-file", 0, false, cli_argument::required, "",
     "read the password from the first line of FILE", "FILE", cli_completes::files},
    {"password", 0, false, cli_argument::required, "", "the password (for tests: others see it)",
     "TEXT"},
    {"cacert", 0, false, cli_argument::required, "", "CA certificates to verify the server with",
     "FILE", cli_completes::files},
    {"insecure", 0, false, cli_argument::none, "", "do not verify the server's certificate", ""},
    {"timeout", 0, false, cli_argument::required, "",
     "limit for each call to the server (default 60)", "SECONDS"},
    {"jobs", 'j', true, cli_argument::required, "",
     "connections reading adapters at once (default 4)", "N"},
    {"lock-timeout", 0, false, cli_argument::required, "",
     "longest wait for another run (default 300)", "SECONDS"},
    {"verbose", 'v', true, cli_argument::none, "", "also print the transport's detail lines", ""},
    {"quiet", 'q', true, cli_argument::none, "", "print no progress", ""},
    {"json", 0, false, cli_argument::none, "", "print a JSON document", ""},
    {"interface", 'i', true, cli_argument::required, "", "only the ports named (see PORTS)",
     "PORTS"},
    {"output", 'o', true, cli_argument::required, "", "the directory a backup is written to", "DIR",
     cli_completes::directories},
    {"with-factory-defaults", 0, false, cli_argument::none, "",
     "also back up the factory-default partitions", ""},
    {"dry-run", 0, false, cli_argument::none, "", "show what a restore would write and stop", ""},
    {"check", 0, false, cli_argument::none, "", "show what an apply would change, write nothing",
     ""},
    {"yes", 'y', true, cli_argument::none, "", "write without asking, a port-mode change too", ""},
    {"help", 'h', true, cli_argument::none, "", "print the usage and exit", ""},
    {"version", 'V', true, cli_argument::none, "", "print the version and exit", ""},
};

static_assert(cli_table_is_sound(twnv_cli_options));

// A command, the first word of the command line that is no option: what its
// operands are and its lines of the usage text, each after "twnv ".
struct cli_command {
    const char* name;
    cli_completes operands;
    const char* usage;
};

inline constexpr cli_command twnv_commands[] = {
    {"list", cli_completes::nothing, "[CONNECTION] list    [-i PORTS] [--json]"},
    {"show", cli_completes::nothing, "[CONNECTION] show    [-i PORTS] [--json]"},
    {"backup", cli_completes::nothing,
     "[CONNECTION] backup  -o DIR [-i PORTS] [--with-factory-defaults]"},
    {"restore", cli_completes::directories,
     "[CONNECTION] restore DIR [-i PORTS] [--dry-run] [--yes]"},
    {"apply", cli_completes::files,
     "[CONNECTION] apply   FILE|- [-i PORTS] [--check] [--json] [--yes]"},
    {"diff", cli_completes::directories,
     "[CONNECTION] diff    DIR [-i PORTS] [--json]\n"
     "             diff    DIR1 DIR2 [--json]"},
    {"decode", cli_completes::files, "             decode  FILE [--json]"},
    {"help", cli_completes::commands, "             help    [COMMAND]"},
};

// The commands an option is for, as a set with one bit per command in the
// order of twnv_commands.
using twnv_command_set = unsigned;

constexpr twnv_command_set twnv_command_bit(std::string_view name) {
    for (std::size_t i = 0; i < std::size(twnv_commands); i++)
        if (name == twnv_commands[i].name)
            return 1u << i;
    return 0;
}

inline constexpr twnv_command_set twnv_every_command = (1u << std::size(twnv_commands)) - 1;

// Those that reach a server; diff only with one backup, which the usage tells.
inline constexpr twnv_command_set twnv_server_commands =
    twnv_command_bit("list") | twnv_command_bit("show") | twnv_command_bit("backup") |
    twnv_command_bit("restore") | twnv_command_bit("apply") | twnv_command_bit("diff");

// Where the help lists an option: with the connection (the options that
// matter to every command reaching a server, given before the command
// word), with the options of the commands, or with those of the program.
enum class twnv_option_group : unsigned char { connection, command, program };

struct twnv_option_use {
    const char* option; // the row's name in twnv_cli_options, in the same order
    twnv_option_group group;
    twnv_command_set commands;
};

inline constexpr twnv_option_use twnv_option_uses[] = {
    {"url", twnv_option_group::connection, twnv_server_commands},
    {"user", twnv_option_group::connection, twnv_server_commands},
    {"password-file", twnv_option_group::connection, twnv_server_commands},
    {"password", twnv_option_group::connection, twnv_server_commands},
    {"cacert", twnv_option_group::connection, twnv_server_commands},
    {"insecure", twnv_option_group::connection, twnv_server_commands},
    {"timeout", twnv_option_group::connection, twnv_server_commands},
    {"jobs", twnv_option_group::connection, twnv_server_commands},
    {"lock-timeout", twnv_option_group::connection, twnv_server_commands},
    {"verbose", twnv_option_group::connection, twnv_server_commands},
    {"quiet", twnv_option_group::connection, twnv_server_commands},
    {"json", twnv_option_group::command,
     twnv_command_bit("list") | twnv_command_bit("show") | twnv_command_bit("apply") |
         twnv_command_bit("diff") | twnv_command_bit("decode")},
    {"interface", twnv_option_group::command, twnv_server_commands},
    {"output", twnv_option_group::command, twnv_command_bit("backup")},
    {"with-factory-defaults", twnv_option_group::command, twnv_command_bit("backup")},
    {"dry-run", twnv_option_group::command, twnv_command_bit("restore")},
    {"check", twnv_option_group::command, twnv_command_bit("apply")},
    {"yes", twnv_option_group::command, twnv_command_bit("restore") | twnv_command_bit("apply")},
    {"help", twnv_option_group::program, twnv_every_command},
    {"version", twnv_option_group::program, twnv_every_command},
};

// Each option has its use, in the table's order, for commands that exist.
constexpr bool twnv_option_uses_match() {
    if (std::size(twnv_option_uses) != std::size(twnv_cli_options))
        return false;
    for (std::size_t i = 0; i < std::size(twnv_cli_options); i++)
        if (std::string_view(twnv_option_uses[i].option) != twnv_cli_options[i].name ||
            twnv_option_uses[i].commands == 0 ||
            (twnv_option_uses[i].commands & ~twnv_every_command) != 0)
            return false;
    return true;
}

static_assert(twnv_option_uses_match());
