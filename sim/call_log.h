// The request log: one JSON object per line for every request, in the order the requests
// were answered, so that tests can tell which calls a client made and what they got.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace twsim {

class call_log {
  public:
    // Creates (or empties) the file. Nothing on failure, with `error` set.
    static std::optional<call_log> open(const std::filesystem::path& path, std::string& error);

    call_log(call_log&& other) noexcept;
    call_log& operator=(call_log&&) = delete;
    ~call_log();

    // Adds "seq" (1, 2, ...) to the entry and writes it as one flushed line.
    void write(nlohmann::json entry);

  private:
    explicit call_log(std::FILE* file) : file_(file) {}
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
    uint64_t seq_ = 0;
};

} // namespace twsim
