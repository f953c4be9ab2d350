#include "store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "contents.h"

namespace twsim {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLockFile = ".twsim.lock";
constexpr int kStateFormat = 1;

std::string system_error(const std::string& what, const fs::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

bool write_all(int fd, std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// A state file larger than this is not one twsim wrote: host descriptions are a few KiB.
constexpr size_t kMetadataLimit = size_t{16} << 20;

// The bytes of a state file that must be a regular file (a symbolic link is not followed) of
// `size` bytes, or of at most `limit` bytes when `size` is absent. The size is known from the
// open file before anything is read, so a huge or endless file (a sparse file, /dev/zero) is
// refused without being read; nothing on failure, with `error` set.
std::optional<std::vector<uint8_t>> read_state_file(const fs::path& path,
                                                    std::optional<size_t> size, size_t limit,
                                                    std::string& error) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? path.string() + " is a symbolic link, not a file twsim wrote"
                               : system_error("cannot read", path);
        return std::nullopt;
    }
    struct fd_closer {
        int fd;
        ~fd_closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = system_error("cannot read", path);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path.string() + " is not a regular file";
        return std::nullopt;
    }
    const auto found = static_cast<uintmax_t>(st.st_size);
    if ((size && found != *size) || (!size && found > limit)) {
        error = path.string() + " holds " + std::to_string(found) + " bytes, not " +
                (size ? std::to_string(*size) : "at most " + std::to_string(limit));
        return std::nullopt;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(found));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = system_error("cannot read", path);
            return std::nullopt;
        }
        if (n == 0) {
            error = path.string() + " shrank while it was read";
            return std::nullopt;
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

// Whether anything (a dangling symbolic link included) is at `path`; a path that cannot be
// looked at counts as present, so that reading it reports why.
bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

fs::path temporary_of(const fs::path& path) {
    fs::path temporary = path;
    temporary += ".tmp";
    return temporary;
}

// Whether `fd` is still the file at `path`: a refused start removes a lock file it made, and
// whoever opened that file in the meantime must not take the unlinked file for the lock.
bool is_file_at(int fd, const fs::path& path) {
    struct stat held, named;
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A directory that cannot be listed counts as not empty: it is refused, never taken over.
bool directory_is_empty_apart_from_lock(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != kLockFile)
            return false;
    return !ec;
}

} // namespace

bool write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes,
                           std::string& error) {
    const fs::path temporary = temporary_of(path);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = system_error("cannot create", temporary);
        return false;
    }
    const bool written = write_all(fd, bytes) && ::fsync(fd) == 0;
    const int saved_errno = errno;
    ::close(fd);
    if (!written) {
        errno = saved_errno;
        error = system_error("cannot write", temporary);
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = system_error("cannot rename over", path);
        ::unlink(temporary.c_str());
        return false;
    }
    if (!sync_directory(path.parent_path().empty() ? fs::path(".") : path.parent_path())) {
        error = system_error("cannot flush the directory of", path);
        return false;
    }
    return true;
}

partition_store::partition_store(const host& h) {
    for (const partition& p : h.partitions)
        contents_.push_back(fresh_partition(h, p));
}

partition_store::partition_store(partition_store&& other) noexcept
    : contents_(std::move(other.contents_)), dir_(std::move(other.dir_)),
      files_(std::move(other.files_)), lock_fd_(other.lock_fd_) {
    other.lock_fd_ = -1;
}

partition_store& partition_store::operator=(partition_store&& other) noexcept {
    if (this != &other) {
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        contents_ = std::move(other.contents_);
        dir_ = std::move(other.dir_);
        files_ = std::move(other.files_);
        lock_fd_ = other.lock_fd_;
        other.lock_fd_ = -1;
    }
    return *this;
}

partition_store::~partition_store() {
    if (lock_fd_ >= 0)
        ::close(lock_fd_);
}

std::optional<partition_store> partition_store::open(const host& h, const fs::path& dir, bool reset,
                                                     std::string& error) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return std::nullopt;
    }
    partition_store store;
    const fs::path lock_path = dir / kLockFile;
    bool made_lock_file = false;
    if (!store.take_lock(dir, made_lock_file, error))
        return std::nullopt;
    store.dir_ = dir;
    for (size_t i = 0; i < h.partitions.size(); ++i) {
        const partition& p = h.partitions[i];
        store.files_.push_back(dir / h.adapters[p.adapter].id / (p.name + ".bin"));
    }
    store.remove_leftover_temporaries();
    if (!store.load_or_create(h, reset, error)) {
        // A directory twsim does not use keeps nothing of it, the lock file included; one that
        // was already a state directory keeps its lock file as it found it.
        if (made_lock_file)
            ::unlink(lock_path.c_str());
        return std::nullopt;
    }
    return store;
}

bool partition_store::take_lock(const fs::path& dir, bool& made_lock_file, std::string& error) {
    const fs::path lock_path = dir / kLockFile;
    // A few rounds: another start may remove the file it made between our open and our lock.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        made_lock_file = true;
        lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (lock_fd_ < 0 && errno == EEXIST) {
            made_lock_file = false;
            lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
            if (lock_fd_ < 0 && errno == ENOENT)
                continue;
        }
        if (lock_fd_ < 0) {
            error = system_error("cannot open", lock_path);
            return false;
        }
        if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock_fd_);
            lock_fd_ = -1;
            error = "state directory " + dir.string() + " is in use by another twsim";
            return false;
        }
        if (is_file_at(lock_fd_, lock_path))
            return true;
    }
    ::close(lock_fd_);
    lock_fd_ = -1;
    error = "cannot lock " + lock_path.string() + ": it keeps being replaced";
    return false;
}

void partition_store::remove_leftover_temporaries() const {
    // An interrupted replacement leaves its temporary file; the real file still holds the old
    // content, so the temporary is only litter. Only a state directory is tidied: one that
    // holds the description, or one whose very first start ended before the description landed.
    const fs::path metadata_temporary = temporary_of(*dir_ / kMetadataFile);
    std::error_code ec;
    if (!fs::exists(*dir_ / kMetadataFile, ec)) {
        for (const auto& entry : fs::directory_iterator(*dir_, ec))
            if (entry.path().filename() != kLockFile && entry.path() != metadata_temporary)
                return;
    }
    fs::remove(metadata_temporary, ec);
    for (const fs::path& file : files_)
        fs::remove(temporary_of(file), ec);
}

bool partition_store::load_or_create(const host& h, bool reset, std::string& error) {
    using nlohmann::json;
    const fs::path metadata_path = *dir_ / kMetadataFile;
    const json wanted = {{"format", kStateFormat}, {"host", host_to_json(h)}};
    if (present(metadata_path)) {
        // A damaged description is refused, not replaced: the partitions beside it may be all
        // that is left of a long test, and only the user may decide to start afresh.
        if (!reset) {
            const auto text = read_state_file(metadata_path, std::nullopt, kMetadataLimit, error);
            if (!text)
                return false;
            const json found = json::parse(text->begin(), text->end(), nullptr, false);
            if (found.is_discarded()) {
                error = metadata_path.string() +
                        (text->empty() ? " is empty" : " is not JSON (damaged or cut short)") +
                        "; repair it, use another directory or --reset-state";
                return false;
            }
            if (found != wanted) {
                error = "state directory " + dir_->string() +
                        " holds another host description; use another directory or "
                        "--reset-state";
                return false;
            }
        }
    } else if (!directory_is_empty_apart_from_lock(*dir_)) {
        error = dir_->string() + " is not empty and holds no " + kMetadataFile;
        return false;
    }
    const std::string metadata = wanted.dump(2) + "\n";
    const std::span<const uint8_t> metadata_bytes(reinterpret_cast<const uint8_t*>(metadata.data()),
                                                  metadata.size());
    if (!write_file_atomically(metadata_path, metadata_bytes, error))
        return false;

    for (size_t i = 0; i < h.partitions.size(); ++i) {
        const partition& p = h.partitions[i];
        std::error_code ec;
        fs::create_directories(files_[i].parent_path(), ec);
        if (ec) {
            error = "cannot create " + files_[i].parent_path().string() + ": " + ec.message();
            return false;
        }
        std::optional<std::vector<uint8_t>> bytes;
        if (!reset && present(files_[i])) {
            bytes = read_state_file(files_[i], p.size, p.size, error);
            if (!bytes)
                return false;
        } else {
            bytes = fresh_partition(h, p);
            if (!write_file_atomically(files_[i], *bytes, error))
                return false;
        }
        contents_.push_back(std::move(*bytes));
    }
    return true;
}

bool partition_store::replace(size_t partition, std::vector<uint8_t> bytes, std::string& error) {
    if (bytes.size() != contents_.at(partition).size()) {
        error = "content of the wrong size";
        return false;
    }
    if (dir_ && !write_file_atomically(files_[partition], bytes, error))
        return false;
    contents_[partition] = std::move(bytes);
    return true;
}

} // namespace twsim
