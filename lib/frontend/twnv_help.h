// twnv's help texts, made from its option and command tables so that every
// option is explained and each command lists exactly the options it honours.
#pragma once

#include <string>
#include <string_view>

// The usage lines of every command, under "Usage:".
std::string twnv_synopsis();

// The usage lines and every option, grouped by the commands they are for.
std::string twnv_general_help();

// One command's usage lines and its options, one line each; empty for a word
// that is no command.
std::string twnv_command_help(std::string_view command);
