// The contents of every NV partition of the host, kept in memory and, with a state directory,
// in one file per partition that survives a restart. Every change reaches its file through a
// temporary file and a rename, so a crash leaves either the old or the new content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host.h"

namespace twsim {

class partition_store {
  public:
    // Memory only: every partition starts fresh and is gone when the process ends.
    explicit partition_store(const host& h);

    // Backed by `dir`, which is created when missing. A directory made for another host
    // description is refused unless `reset` is set, in which case every partition starts fresh.
    // A directory that is neither empty nor a state directory is refused. Another twsim using
    // the directory is refused. A refused directory keeps no lock file that this call made.
    // Temporary files of a replacement that a crash interrupted are removed. Nothing on
    // failure, with `error` set.
    static std::optional<partition_store> open(const host& h, const std::filesystem::path& dir,
                                               bool reset, std::string& error);

    partition_store(partition_store&&) noexcept;
    partition_store& operator=(partition_store&&) noexcept;
    ~partition_store();

    std::span<const uint8_t> contents(size_t partition) const { return contents_.at(partition); }

    // Makes `bytes` (exactly the partition's size) the partition's content, on disk first; on
    // failure the content stays as it was and `error` says why.
    bool replace(size_t partition, std::vector<uint8_t> bytes, std::string& error);

    static constexpr const char* kMetadataFile = "twsim-state.json";

  private:
    partition_store() = default;
    // Opens and locks the lock file of `dir`, making it when missing (`made_lock_file` tells).
    bool take_lock(const std::filesystem::path& dir, bool& made_lock_file, std::string& error);
    void remove_leftover_temporaries() const;
    bool load_or_create(const host& h, bool reset, std::string& error);

    std::vector<std::vector<uint8_t>> contents_;
    std::optional<std::filesystem::path> dir_; // none when memory only
    std::vector<std::filesystem::path> files_; // one per partition, with a directory
    int lock_fd_ = -1;
};

// Writes `bytes` to `path` through a temporary file in the same directory, flushed to disk and
// renamed over the old file.
bool write_file_atomically(const std::filesystem::path& path, std::span<const uint8_t> bytes,
                           std::string& error);

} // namespace twsim
