// Starts twsim as a child process for end-to-end tests, and reads back what it was asked.
//
//   twtest::twsim_process sim({.preset = "default"});
//   run_client("--cimurl", sim.url(), "--cimuser", sim.user(), ...);
//   auto calls = sim.calls();              // one record per request, in order
//   EXPECT_EQ(sim.count("NVWriteAll"), 1);
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace twtest {

struct twsim_config {
    std::string preset = "default";
    std::optional<std::string> host_json;   // a host description instead of the preset
    std::optional<std::string> faults_json; // {"faults": [...]}
    bool https = false;
    std::string user = "admin";
    std::string password = "twsim";
    // Keeps the partitions here (it survives the process); default: a new directory inside the
    // runner's own scratch directory.
    std::optional<std::filesystem::path> state_dir;
    std::string listen = "127.0.0.1:0";
    bool log = true;
    std::vector<std::string> extra_args;
};

// One request as twsim logged it.
struct twsim_call {
    uint64_t seq = 0;
    std::string method;
    bool intrinsic = false;
    std::vector<std::pair<std::string, std::string>> params; // in the order sent; null values as ""
    int status = 0;                                          // HTTP status
    std::string result; // return value, "error", "ok", "rejected", "closed", "html", "not-xml"
    int error_code = 0; // with result "error"
    std::map<std::string, std::string> out;
    std::string fault;    // kind of the injected fault, if any
    bool executed = true; // whether the provider ran the call

    std::optional<std::string> param(const std::string& name) const;
};

// Path of the twsim program: $TWSIM_BINARY, else the build tree's sim/twsim.
std::filesystem::path twsim_binary();

class twsim_process {
  public:
    // Starts twsim and waits until it serves; throws std::runtime_error with its error output
    // when it exits first or does not come up in time.
    explicit twsim_process(twsim_config config = {});
    ~twsim_process();
    twsim_process(const twsim_process&) = delete;
    twsim_process& operator=(const twsim_process&) = delete;

    const std::string& url() const { return url_; }
    const std::string& user() const { return config_.user; }
    const std::string& password() const { return config_.password; }
    const std::filesystem::path& state_dir() const { return state_dir_; }
    const std::filesystem::path& work_dir() const { return work_dir_; }

    // Sends SIGTERM and waits; returns the exit status (128 + signal when killed). Idempotent.
    int stop();
    // Stops and starts again with the same configuration and state directory.
    void restart();
    // Kills twsim with SIGKILL, as a crash or a power cut would end it; start() it again with
    // restart().
    void crash();

    // The request log so far.
    std::vector<twsim_call> calls() const;
    // Number of logged requests of a method.
    size_t count(const std::string& method) const;
    // What twsim printed on standard error so far.
    std::string error_output() const;
    // Bytes of one partition file in the state directory, e.g. ("cedar0", "dynamic-cfg").
    std::vector<uint8_t> partition(const std::string& adapter_id, const std::string& name) const;

  private:
    void start();

    twsim_config config_;
    std::filesystem::path work_dir_;
    std::filesystem::path state_dir_;
    std::string url_;
    int pid_ = -1;
    int exit_status_ = -1;
};

// Runs twsim to completion with the given arguments (for start-up errors); returns its exit
// status and what it printed on standard error.
std::pair<int, std::string> run_twsim(const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What a program run to completion did.
struct program_result {
    int status = -1; // exit status, 128 + signal when killed
    std::string out;
    std::string err;
    bool timed_out = false; // killed after the time limit
};

// Runs a program (args[0] is its path) to completion with `input` on its standard input and
// `env` entries ("NAME=value") added to its environment; kills it after `timeout`.
program_result run_program(const std::vector<std::string>& args, const std::string& input = "",
                           const std::vector<std::string>& env = {},
                           std::chrono::milliseconds timeout = std::chrono::seconds(120));

} // namespace twtest
