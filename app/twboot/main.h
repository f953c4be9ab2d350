// Program entry and command line: the option parser, which fills the
// context's parsed arguments and connection texts (arguments.h), and the help
// text.
#pragma once

#include "arguments.h"
#include "base/twu_device_shared.h"
#include "context.h"
#include "twgpxe/twgpxe.h"

// Parses the whole command line into the context's arguments and connection
// texts, looking the named ports up in its port list.
// With `cim_only` only --cimurl, --cimuser, --cimpassword, --version and
// --help take effect and unknown options are passed over; a full pass ends
// the process with status 22 on an unknown option or a missing argument.
// Returns the index in `argv` of the first configurable parameter (the parser
// moves them behind the options, keeping their order).
int parse_cmd_line(twboot_context& context, int argc, char** argv, int cim_only);

// Prints the usage text and then the list of configurable parameters.
void print_help();

// Engine printer used while printing help: the text as it is, to standard output.
void twgpxe_help_printer(twgpxe_log_type type, const char* msg);

// The whole program; returns the exit status.
int twboot_main(int argc, char** argv);
