// twnv's command line.
#pragma once

#include <string>
#include <vector>

#include "commands.h"

// Parses the arguments (without the program name). Empty on success, else
// what is wrong with them.
std::string twnv_parse(const std::vector<std::string>& args, twnv_options& opts);

// The whole program; returns the exit status.
int twnv_main(int argc, char** argv);
