// Program entry and command line: the parsed arguments, the connection texts,
// the option parser and the help text.
#pragma once

#include <vector>

#include "arguments.h"
#include "base/twu_device_shared.h"
#include "twgpxe/twgpxe.h"

// Connection texts from the command line; longer values are cut to 1023 characters.
inline constexpr int TWBOOT_CIM_TEXT_SIZE = 1024;

// The parsed command line: the arguments the runs read, and the connection.
// Made by twboot_main, read-only once parsed.
struct twboot_command_line {
    twboot_arguments arguments{};
    std::vector<twu_device*> selected; // room of arguments.devices
    char cim_url[TWBOOT_CIM_TEXT_SIZE] = {};
    char cim_user[TWBOOT_CIM_TEXT_SIZE] = {};
    char cim_password[TWBOOT_CIM_TEXT_SIZE] = {};
    int cim_password_set = 0;
};

// Parses the whole command line into `cl`'s arguments and connection texts.
// With `cim_only` only --cimurl, --cimuser, --cimpassword, --version and
// --help take effect and unknown options are passed over; a full pass ends
// the process with status 22 on an unknown option or a missing argument.
// Returns the index in `argv` of the first configurable parameter (the parser
// moves them behind the options, keeping their order).
int parse_cmd_line(twboot_command_line& cl, int argc, char** argv, int cim_only);

// Prints the usage text and then the list of configurable parameters.
void print_help();

// Engine printer used while printing help: the text as it is, to standard output.
void twgpxe_help_printer(twgpxe_log_type type, const char* msg);

// The whole program; returns the exit status.
int twboot_main(int argc, char** argv);
