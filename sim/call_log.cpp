/*
 * Writes request entries as JSON lines to a file owned by one call_log; open creates the object,
 * and write numbers each entry and appends it under a mutex.
 */
#include "call_log.h"

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

namespace twsim {

std::optional<call_log> call_log::open(const std::filesystem::path& path, std::string& error) {
    // Mode "w" empties an existing file, and glibc's "e" sets close-on-exec.
    std::FILE* file = std::fopen(path.c_str(), "we");
    if (!file) {
        error = "cannot create " + path.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return call_log(file);
}

call_log::call_log(call_log&& other) noexcept : file_(other.file_), seq_(other.seq_) {
    // Nulling the source keeps its destructor from closing the same FILE.
    other.file_ = nullptr;
}

call_log::~call_log() {
    if (file_)
        std::fclose(file_);
}

void call_log::write(nlohmann::json entry) {
    std::lock_guard lock(mutex_);
    // Numbering under the lock makes seq order match the order of lines in the file.
    entry["seq"] = ++seq_;
    // Invalid UTF-8 from a client is replaced rather than stopping the log.
    const std::string line =
        entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

} // namespace twsim
