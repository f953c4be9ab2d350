#include "backup_dir.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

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
    auto fail = [&](const std::string& why) {
        fs::remove_all(temp, ec);
        return why;
    };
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
    std::ifstream in(dir / manifest_name);
    if (!in)
        return "cannot read " + (dir / manifest_name).string();
    json manifest;
    try {
        in >> manifest;
    } catch (const json::exception&) {
        return (dir / manifest_name).string() + " is not JSON";
    }
    std::vector<file_check> checks;
    if (std::string e = snapshot_from_manifest(manifest, snap, &checks); !e.empty())
        return (dir / manifest_name).string() + ": " + e;
    size_t at = 0;
    for (adapter_record& adapter : snap.adapters)
        for (partition_image& part : adapter.partitions) {
            const fs::path path = dir / part.file;
            const file_check& check = checks[at++];
            std::error_code ec;
            const uintmax_t size = fs::file_size(path, ec);
            if (ec)
                return "cannot read " + path.string();
            // The size is checked before the file is read: a manifest or a file
            // that is not what it should be must not fill the memory.
            if (size != check.size)
                return path.string() + ": size " + std::to_string(size) + ", manifest says " +
                       std::to_string(check.size);
            std::ifstream file(path, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
            if (!file.eof() && !file)
                return "cannot read " + path.string();
            if (bytes.size() != check.size || sha256_hex(bytes) != check.sha256)
                return path.string() + ": SHA-256 does not match the manifest";
            part.bytes = std::move(bytes);
        }
    return {};
}
