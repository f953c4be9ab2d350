#include "backup_dir.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "json_input.h"
#include "tlv/hex_text.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Interface names come from the server: only harmless characters go into a
// file name.
std::string file_safe(const std::string& text) {
    std::string safe;
    for (char c : text)
        safe.push_back(
            (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
                ? c
                : '_');
    return safe;
}

std::string file_name_of(size_t adapter_index, const partition_image& part) {
    std::string name = "adapter" + std::to_string(adapter_index) + "-" + part_kind_name(part.kind);
    if (!part.port.empty()) {
        name += '-';
        name += file_safe(part.port);
    }
    name += ".bin";
    return name;
}

// A file name read from a manifest must name a file inside the backup.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool write_file_synced(const fs::path& path, const void* data, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0)
        return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

std::optional<uint32_t> parse_hex(const json& value) {
    if (!value.is_string())
        return std::nullopt;
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (text.size() < 3 || text.compare(0, 2, "0x") != 0 || *end != '\0' || v > 0xFFFFFFFFul)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

// An open file descriptor, closed on every way out.
struct fd_owner {
    int fd = -1;
    fd_owner() = default;
    explicit fd_owner(int owned) : fd(owned) {}
    ~fd_owner() {
        if (fd >= 0)
            ::close(fd);
    }
    fd_owner(const fd_owner&) = delete;
    fd_owner& operator=(const fd_owner&) = delete;
};

// The largest partition of each kind on any adapter family: a boot-ROM
// configuration partition holds 4 KiB (CEDAR) or 64 KiB, a dynamic
// configuration some tens of KiB. The bounds leave room to spare and keep a
// damaged or hostile file from filling the memory.
struct kind_limit {
    part_kind kind;
    uint64_t largest;
};
constexpr kind_limit kind_limits[] = {
    {part_kind::bootrom_cfg, uint64_t{64} << 10},
    {part_kind::bootrom_cfg_defaults, uint64_t{64} << 10},
    {part_kind::dynamic_cfg, uint64_t{16} << 20},
    {part_kind::dynamic_cfg_defaults, uint64_t{16} << 20},
};

uint64_t largest_size(part_kind kind) {
    for (const kind_limit& row : kind_limits)
        if (row.kind == kind)
            return row.largest;
    return 0;
}

uint64_t largest_of_any_kind() {
    uint64_t largest = 0;
    for (const kind_limit& row : kind_limits)
        largest = std::max(largest, row.largest);
    return largest;
}

// A manifest is a few KiB per adapter.
constexpr uint64_t manifest_limit = uint64_t{16} << 20;

// Opens `name` inside the backup directory as a regular file of its own: a
// symbolic link is not followed (it could lead out of the backup), and a
// FIFO or device is refused before anything is read. Empty on success.
std::string open_backup_file(int dir_fd, const fs::path& dir, const std::string& name, int& fd,
                             struct stat& st) {
    const fs::path path = dir / name;
    fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ELOOP)
        return path.string() + " is a symbolic link; a backup holds only files of its own";
    if (fd < 0)
        return "cannot read " + path.string() + ": " + std::strerror(errno);
    if (::fstat(fd, &st) != 0)
        return "cannot read " + path.string() + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path.string() + " is not a regular file";
    return {};
}

// Reads exactly `size` bytes, handing each piece to `take` as it arrives.
// False when the file ends early or a read fails.
template <typename Take> bool read_exactly(int fd, uint64_t size, Take take) {
    std::vector<uint8_t> piece(64 << 10);
    uint64_t done = 0;
    while (done < size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.size(), size - done));
        const ssize_t n = ::read(fd, piece.data(), want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        take(std::span<const uint8_t>(piece.data(), static_cast<size_t>(n)));
        done += static_cast<uint64_t>(n);
    }
    return true;
}

std::string read_manifest(int dir_fd, const fs::path& dir, std::vector<uint8_t>& text) {
    const fs::path path = dir / manifest_name;
    fd_owner file;
    struct stat st {};
    if (std::string e = open_backup_file(dir_fd, dir, manifest_name, file.fd, st); !e.empty())
        return e;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > manifest_limit)
        return path.string() + ": " + std::to_string(size) + " bytes, more than a manifest holds";
    text.reserve(static_cast<size_t>(size));
    if (!read_exactly(file.fd, size, [&](std::span<const uint8_t> piece) {
            text.insert(text.end(), piece.begin(), piece.end());
        }))
        return "cannot read " + path.string();
    return {};
}

// The SHA-256 of bytes given piece by piece.
class sha256_stream {
  public:
    sha256_stream() : ctx_(EVP_MD_CTX_new()) {
        ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1;
    }
    ~sha256_stream() { EVP_MD_CTX_free(ctx_); }
    sha256_stream(const sha256_stream&) = delete;
    sha256_stream& operator=(const sha256_stream&) = delete;

    void add(std::span<const uint8_t> bytes) {
        ok_ = ok_ && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
    }
    // Lower-case hexadecimal; empty when the digest failed.
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &len) != 1)
            return {};
        return hex_text({static_cast<const uint8_t*>(digest), len});
    }

  private:
    EVP_MD_CTX* ctx_;
    bool ok_ = false;
};

// One partition file of a backup, checked before it is read: a regular file
// of the backup's own, of the size the manifest gives and no larger than its
// kind can be; then read and hashed piece by piece.
std::string read_partition_file(int dir_fd, const fs::path& dir, const file_check& check,
                                partition_image& part) {
    const fs::path path = dir / part.file;
    fd_owner file;
    struct stat st {};
    if (std::string e = open_backup_file(dir_fd, dir, part.file, file.fd, st); !e.empty())
        return e;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size != check.size)
        return path.string() + ": size " + std::to_string(size) + ", manifest says " +
               std::to_string(check.size);
    if (size > largest_size(part.kind))
        return path.string() + ": " + std::to_string(size) + " bytes, more than a " +
               part_kind_name(part.kind) + " partition can hold (" +
               std::to_string(largest_size(part.kind)) + ")";
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(size));
    sha256_stream hash;
    if (!read_exactly(file.fd, size, [&](std::span<const uint8_t> piece) {
            hash.add(piece);
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }))
        return "cannot read " + path.string();
    if (hash.hex() != check.sha256)
        return path.string() + ": SHA-256 does not match the manifest";
    part.bytes = std::move(bytes);
    return {};
}

// The hidden directory a backup to DIR is written in until it is complete:
// "." DIR ".partial-" and the six characters mkdtemp puts in.
constexpr std::string_view partial_infix = ".partial-";
constexpr size_t partial_suffix_length = 6;

bool is_partial_name(std::string_view name) {
    const size_t tail = partial_infix.size() + partial_suffix_length;
    if (name.size() <= 1 + tail || name[0] != '.' ||
        name.substr(name.size() - tail, partial_infix.size()) != partial_infix)
        return false;
    const std::string_view suffix = name.substr(name.size() - partial_suffix_length);
    return std::all_of(suffix.begin(), suffix.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A backup that is still being written holds its directory locked; mkdtemp
// makes the directory a moment before the lock is taken, so one made less
// than this long before the run began is also left alone.
constexpr std::time_t partial_grace_seconds = 60;

// The file a backup puts into its partial directory first and takes out just
// before the rename: only a directory holding it was made by twnv, whatever
// other folders with a name of the same shape hold.
constexpr const char* partial_marker = ".twnv-backup-in-progress";

// Whether the directory holds the marker as a regular file of this user.
bool made_by_twnv(int dir_fd) {
    const fd_owner marker{::openat(dir_fd, partial_marker, O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    return marker.fd >= 0 && ::fstat(marker.fd, &st) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// Whether a partial directory was left by a backup that ended without
// finishing: a directory (not a link) of this user that twnv made, changed
// well before this run started, that no running backup holds locked.
bool abandoned(const fs::path& path, std::time_t started) {
    const fd_owner dir{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (dir.fd < 0 || ::fstat(dir.fd, &st) != 0 || st.st_uid != ::geteuid() ||
        st.st_mtime > started - partial_grace_seconds || !made_by_twnv(dir.fd))
        return false;
    // The lock goes with the descriptor, so it is released before removal;
    // a backup starting now never picks an existing name.
    return ::flock(dir.fd, LOCK_EX | LOCK_NB) == 0;
}

} // namespace

json manifest_of(const snapshot& snap) {
    json adapters = json::array();
    for (size_t i = 0; i < snap.adapters.size(); i++) {
        const adapter_record& a = snap.adapters[i];
        json ports = json::array();
        for (const port_record& p : a.ports)
            ports.push_back({{"interface", p.netif},
                             {"mac", p.mac},
                             {"pci_addr", p.pci_addr},
                             {"port_index", p.port_index},
                             {"master", p.master},
                             {"virtual_function", p.virtual_function},
                             {"bootrom", p.bootrom}});
        json parts = json::array();
        for (const partition_image& part : a.partitions)
            parts.push_back({{"file", part.file.empty() ? file_name_of(i, part) : part.file},
                             {"kind", part_kind_name(part.kind)},
                             {"port", part.port.empty() ? json(nullptr) : json(part.port)},
                             {"size", part.bytes.size()},
                             {"sha256", sha256_hex(part.bytes)},
                             {"validates", partition_validates(part, a.pci_device_id)}});
        adapters.push_back(
            {{"serial", a.serial},
             {"pci_device_id", hex_id(a.pci_device_id, 8)},
             {"pci_subsystem_id", hex_id(a.pci_subsystem_id, 8)},
             {"mcfw_subtype", a.mcfw_subtype ? json(*a.mcfw_subtype) : json(nullptr)},
             {"firmware_version", a.firmware_version},
             {"ports", ports},
             {"partitions", parts}});
    }
    return {{"format", 1}, {"time", snap.time}, {"url", snap.url}, {"adapters", adapters}};
}

std::string write_backup(const snapshot& snap, const fs::path& dir) {
    std::error_code ec;
    if (fs::exists(dir, ec))
        return dir.string() + " already exists";
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
    // Like mkdir -p: the folders above the backup are made as needed and stay.
    if (!fs::is_directory(parent, ec)) {
        fs::create_directories(parent, ec);
        if (ec)
            return "cannot create the directory " + parent.string();
    }
    std::string pattern = (parent / ("." + dir.filename().string() + ".partial-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr)
        return "cannot create a directory beside " + dir.string();
    const fs::path temp = pattern;
    // Held for as long as the backup is written: another twnv tidying the
    // same parent sees that this directory is in use.
    const fd_owner lock{::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (lock.fd >= 0)
        ::flock(lock.fd, LOCK_EX);
    auto fail = [&](const std::string& why) {
        fs::remove_all(temp, ec);
        return why;
    };
    const std::string marker_text = "twnv backup to " + dir.string() + "\n";
    if (!write_file_synced(temp / partial_marker, marker_text.data(), marker_text.size()))
        return fail("cannot write into " + temp.string());
    const json manifest = manifest_of(snap);
    for (size_t i = 0; i < snap.adapters.size(); i++)
        for (size_t j = 0; j < snap.adapters[i].partitions.size(); j++) {
            const partition_image& part = snap.adapters[i].partitions[j];
            const std::string name =
                manifest["adapters"][i]["partitions"][j]["file"].get<std::string>();
            if (!write_file_synced(temp / name, part.bytes.data(), part.bytes.size()))
                return fail("cannot write " + (dir / name).string());
        }
    const std::string text = json_text(manifest) + "\n";
    if (!write_file_synced(temp / manifest_name, text.data(), text.size()))
        return fail("cannot write " + (dir / manifest_name).string());
    // The finished backup holds only its manifest and partitions.
    if (::unlink((temp / partial_marker).c_str()) != 0)
        return fail("cannot write into " + temp.string());
    // Never over a directory that appeared meanwhile: an empty one would be
    // replaced silently by a plain rename.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dir.c_str(), RENAME_NOREPLACE) != 0)
        return fail("cannot rename the finished backup to " + dir.string());
    // The rename itself reaches the disk with the directory that holds it.
    if (const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
    return {};
}

std::string json_text(const json& doc) {
    return doc.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string json_terminal_text(const json& doc) {
    return doc.dump(2, ' ', true, json::error_handler_t::replace);
}

std::string snapshot_from_manifest(const json& manifest, snapshot& snap,
                                   std::vector<file_check>* checks) {
    try {
        if (!manifest.is_object() || manifest.value("format", json()) != json(1))
            return "not a backup manifest of format 1";
        snap.time = manifest.at("time").get<std::string>();
        snap.url = manifest.at("url").get<std::string>();
        for (const json& a : manifest.at("adapters")) {
            adapter_record adapter;
            adapter.serial = a.at("serial").get<std::string>();
            const auto device = parse_hex(a.at("pci_device_id"));
            const auto subsystem = parse_hex(a.at("pci_subsystem_id"));
            if (!device || !subsystem)
                return "adapter " + adapter.serial + ": PCI ids are not 0x hexadecimal texts";
            adapter.pci_device_id = *device;
            adapter.pci_subsystem_id = *subsystem;
            if (!a.at("mcfw_subtype").is_null())
                adapter.mcfw_subtype = a.at("mcfw_subtype").get<uint32_t>();
            adapter.firmware_version = a.at("firmware_version").get<std::string>();
            for (const json& p : a.at("ports")) {
                port_record port;
                port.netif = p.at("interface").get<std::string>();
                port.mac = p.at("mac").get<std::string>();
                port.pci_addr = p.at("pci_addr").get<std::string>();
                port.port_index = p.at("port_index").get<unsigned>();
                port.master = p.at("master").get<bool>();
                port.virtual_function = p.at("virtual_function").get<bool>();
                port.bootrom = p.at("bootrom").get<bool>();
                adapter.ports.push_back(port);
            }
            for (const json& p : a.at("partitions")) {
                partition_image part;
                const auto kind = part_kind_from_name(p.at("kind").get<std::string>());
                if (!kind)
                    return "unknown partition kind " + p.at("kind").dump();
                part.kind = *kind;
                part.port = p.at("port").is_null() ? "" : p.at("port").get<std::string>();
                part.file = p.at("file").get<std::string>();
                if (!plain_file_name(part.file))
                    return "partition file name " + p.at("file").dump() + " leaves the backup";
                if (checks != nullptr)
                    checks->push_back(
                        {p.at("size").get<uint64_t>(), p.at("sha256").get<std::string>()});
                adapter.partitions.push_back(std::move(part));
            }
            snap.adapters.push_back(std::move(adapter));
        }
    } catch (const json::exception& e) {
        return std::string("manifest: ") + e.what();
    }
    return {};
}

std::string load_backup(const fs::path& dir, snapshot& snap) {
    const fd_owner dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd.fd < 0)
        return "cannot open the backup directory " + dir.string() + ": " + std::strerror(errno);
    std::vector<uint8_t> text;
    if (std::string e = read_manifest(dir_fd.fd, dir, text); !e.empty())
        return e;
    json manifest;
    if (std::string e = parse_json_input(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), manifest);
        !e.empty())
        return (dir / manifest_name).string() + " is not JSON: " + e;
    std::vector<file_check> checks;
    if (std::string e = snapshot_from_manifest(manifest, snap, &checks); !e.empty())
        return (dir / manifest_name).string() + ": " + e;
    size_t at = 0;
    for (adapter_record& adapter : snap.adapters)
        for (partition_image& part : adapter.partitions)
            if (std::string e = read_partition_file(dir_fd.fd, dir, checks[at++], part); !e.empty())
                return e;
    return {};
}

std::vector<fs::path> remove_interrupted_backups(const fs::path& dir, std::time_t started) {
    std::vector<fs::path> removed;
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : fs::path(".");
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path path = it->path();
        if (!is_partial_name(path.filename().string()) || !abandoned(path, started))
            continue;
        std::error_code remove_ec;
        fs::remove_all(path, remove_ec);
        if (!remove_ec)
            removed.push_back(path);
    }
    return removed;
}

std::string read_loose_partition(const fs::path& path, std::vector<uint8_t>& bytes) {
    // The user named this file, so a symbolic link to it is followed; what
    // it leads to must still be a regular file of a partition's size.
    const fd_owner file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0)
        return "cannot read " + path.string() + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return path.string() + " is not a regular file";
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size > largest_of_any_kind())
        return path.string() + ": " + std::to_string(size) +
               " bytes, more than any partition holds (" + std::to_string(largest_of_any_kind()) +
               ")";
    bytes.clear();
    bytes.reserve(static_cast<size_t>(size));
    if (!read_exactly(file.fd, size, [&](std::span<const uint8_t> piece) {
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }))
        return "cannot read " + path.string();
    return {};
}
