// The parsed command line, as the front end hands it to the per-port runs:
// made once, read-only for everything below the front end.
#pragma once

#include <vector>

#include "base/twu_device_shared.h"

// The parsed command line.
struct twboot_arguments {
    int devices_specified; // --adapter options given
    twu_device** devices;  // selected ports, in selection order; allocated by main
    int n_devices;         // valid entries in `devices`
    int n_invalid_devices; // identifiers that named no known port
    int show_help;         // --help
    int show_adapter_list; // --list
    int show_version;      // --version
    int clear;             // --clear
    int repair;            // --repair
    int factory_reset;     // --factory-reset
    int verbose;           // 0 silent, 1 normal, 2 verbose
    int no_prompts;        // --yes
};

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
