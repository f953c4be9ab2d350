// twsim's command line.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "server.h"

namespace twsim {

struct options {
    std::optional<std::filesystem::path> host_file;
    std::string preset = "default";
    std::optional<std::filesystem::path> state_dir;
    bool reset_state = false;
    std::optional<std::filesystem::path> log_file;
    std::optional<std::filesystem::path> faults_file;
    std::optional<std::filesystem::path> cert_out; // where to write the certificate served
    server_settings server;
    bool listen_given = false;
    enum class action { serve, help, version, list_presets, print_preset } what = action::serve;
};

// Reads the arguments after the program name. Nothing on a usage error, with `error` set.
std::optional<options> parse_options(const std::vector<std::string>& args, std::string& error);

// Splits "ADDRESS:PORT" ("[::1]:0" for IPv6). False when it is not of that form.
bool parse_listen_address(const std::string& text, std::string& address, int& port);

extern const char* const kUsage;

} // namespace twsim
