// What the command line asked twnv to do: the command, its operands and
// every option, as the commands read them.
#pragma once

#include <string>
#include <vector>

#include "connection.h"
#include "snapshot.h"

// The most connections one command opens to a host.
inline constexpr long twnv_max_jobs = 64;

struct twnv_options {
    std::string command;
    std::vector<std::string> operands;
    port_selection ports;
    bool json = false;
    bool dry_run = false;
    bool yes = false;
    bool with_factory_defaults = false;
    bool check = false;              // apply: plan only
    unsigned jobs = 4;               // connections that read adapters at once (--jobs)
    long lock_timeout_seconds = 300; // longest wait for the host lock (--lock-timeout)
    bool verbose = false;            // -v: the transport's detail lines too
    bool quiet = false;              // -q: no progress
    std::string output_dir;
    twnv_connection conn;
    twnv_password_source password;
};
