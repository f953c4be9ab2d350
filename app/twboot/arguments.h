// The parsed command line, as the front end hands it to the per-port runs:
// made once, read-only for everything below the front end.
#pragma once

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
