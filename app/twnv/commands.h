// The commands of twnv. Each returns the exit status: 0 success; for diff 1
// when the configurations differ; for restore 1 when a partition was not
// restored or the user declined; 2 for every error before anything was
// written (usage, connection, a refused backup).
#pragma once

#include <string>
#include <vector>

#include "connection.h"
#include "snapshot.h"

inline constexpr int twnv_status_ok = 0;
inline constexpr int twnv_status_different = 1;
inline constexpr int twnv_status_failed = 1;
inline constexpr int twnv_status_error = 2;

struct twnv_options {
    std::string command;
    std::vector<std::string> operands;
    port_selection ports;
    bool json = false;
    bool dry_run = false;
    bool yes = false;
    bool with_factory_defaults = false;
    std::string output_dir;
    twnv_connection conn;
    twnv_password_source password;
};

int twnv_list(const twnv_options& opts);
int twnv_show(const twnv_options& opts);
int twnv_backup(const twnv_options& opts);
int twnv_restore(const twnv_options& opts);
int twnv_diff(const twnv_options& opts);
int twnv_decode(const twnv_options& opts);
