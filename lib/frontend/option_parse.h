// Reading a command line against an option table with getopt_long: long names
// and their unique abbreviations, "--name=value", letters alone or grouped,
// and operands anywhere among the options. The parser prints nothing; the
// program words its own diagnostics from what is handed back.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "frontend/option_table.h"

// The first thing wrong with a command line, if anything.
enum class cli_fault : unsigned char { none, unknown_option, missing_value, unexpected_value };

struct cli_given_option {
    const cli_option* option;
    std::string value; // empty when the option takes none
};

struct cli_parsed {
    std::vector<cli_given_option> options; // in command-line order, up to the fault
    std::vector<std::string> operands;     // in command-line order
    cli_fault fault = cli_fault::none;
    std::string fault_word;                   // the option as typed ("--json=yes", "-x", "--user")
    const cli_option* fault_option = nullptr; // null for an unknown option
};

// Parses `args` (without the program name). Stops at the first fault; the
// options before it are kept, so a caller can honour one that ends the
// command line (--help) ahead of a later fault.
cli_parsed cli_parse(std::span<const cli_option> table, std::span<const std::string> args);
