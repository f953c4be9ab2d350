/*
 * Turns a JSON host description into host, adapter, port and partition records and answers lookups
 * over them. host_from_json walks the adapters and their ports with the check_keys and read_*
 * helpers. These throw description_error with a dotted field path, which becomes the error text;
 * kFamilies supplies per-family values for fields left out. Ports and partitions live in flat
 * vectors of the host and refer to each other by index. Partitions are laid out only after every
 * adapter has been read. host_to_json writes a description back, the presets all derive from one
 * built-in JSON text, and device_list_text, find_port, port_reaches, find_partition and
 * find_firmware_partition answer queries.
 */
#include "host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "base/twu_device_shared.h"
#include "base/utils.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/pci_ids.h"

namespace twsim {
namespace {

using nlohmann::json;

constexpr uint32_t kCedarBootromSize = 4096;
constexpr uint32_t kAdapterBootromSize = 65536;
constexpr uint32_t kBundleMetadataSize = 4096;
constexpr uint32_t kMinimumDynamicConfigSize = 1024;
// 16 MiB, which is 16777216 bytes. It is the largest size any size field may give.
constexpr uint32_t kMaximumPartitionSize = 16u << 20;

// A CEDAR boot-ROM partition is 4096 bytes. The other families use 65536.
uint32_t default_bootrom_cfg_size(family f) {
    return f == family::cedar ? kCedarBootromSize : kAdapterBootromSize;
}

// Thrown inside the parser with the path of the offending field; caught at the top.
struct description_error {
    std::string message;
};

[[noreturn]] void fail(const std::string& path, const std::string& what) {
    throw description_error{path + ": " + what};
}

// Fails on a non-object and on the first unknown field. The error path names that field, for
// example "adapters[0].ports[1].foo".
void check_keys(const json& object, const std::string& path,
                std::initializer_list<const char*> allowed) {
    if (!object.is_object())
        fail(path, "must be an object");
    for (const auto& field : object.items()) {
        const std::string& key = field.key();
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* k) { return key == k; }))
            fail(path + "." + key, "unknown field");
    }
}

std::string field_path(const std::string& path, const char* key) {
    return path + "." + key;
}

// A number given as a JSON number or as a decimal or 0x-prefixed text.
std::optional<uint64_t> read_unsigned(const json& object, const std::string& path, const char* key,
                                      uint64_t max) {
    // An absent key gives nullopt, so callers fall back to defaults with value_or.
    if (!object.contains(key))
        return std::nullopt;
    const json& v = object.at(key);
    uint64_t value = 0;
    // Rejects negative integers and floats. Text forms are parsed below.
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        value = v.get<uint64_t>();
    } else if (v.is_string()) {
        std::string text = v.get<std::string>();
        int base = 10;
        // "0x1A" parses as 26 in base 16. A bare "0x" stays in base 10 and fails at the 'x'.
        if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
            base = 16;
            text = text.substr(2);
        }
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
        // Fails on empty text, a sign or blank that from_chars refuses, trailing characters, and
        // values too large for 64 bits.
        if (text.empty() || ec != std::errc{} || end != text.data() + text.size())
            fail(field_path(path, key), "not a number");
    } else {
        fail(field_path(path, key), "must be a non-negative number");
    }
    // max itself is allowed. For example, device_id may be 0xFFFF but not 0x10000.
    if (value > max)
        fail(field_path(path, key), "larger than " + std::to_string(max));
    return value;
}

std::optional<std::string> read_text(const json& object, const std::string& path, const char* key) {
    if (!object.contains(key))
        return std::nullopt;
    if (!object.at(key).is_string())
        fail(field_path(path, key), "must be a text");
    return object.at(key).get<std::string>();
}

std::optional<bool> read_bool(const json& object, const std::string& path, const char* key) {
    if (!object.contains(key))
        return std::nullopt;
    if (!object.at(key).is_boolean())
        fail(field_path(path, key), "must be true or false");
    return object.at(key).get<bool>();
}

const json& read_array(const json& object, const std::string& path, const char* key) {
    if (!object.contains(key) || !object.at(key).is_array())
        fail(field_path(path, key), "must be a list");
    return object.at(key);
}

// Every byte must lie in 0x21 to 0x7E. Bytes of 0x80 and above fail whether char is signed or not.
bool printable_word(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

// An interface name as a host may report it: 1 to 15 bytes, none of them a
// blank, a line break or NUL (the device list is line based). Other control
// characters are allowed: a hostile host is one of the things twsim plays,
// and its clients must print such names clean.
bool interface_name(const std::string& text) {
    // The explicit length 5 keeps the NUL in the set. Without it the literal would end at '\0'.
    return !text.empty() && text.size() <= 15 &&
           text.find_first_of(std::string(" \t\n\r\0", 5)) == std::string::npos;
}

firmware_version parse_version(const std::string& text, const std::string& path) {
    firmware_version v;
    uint16_t* fields[] = {&v.a, &v.b, &v.c, &v.d};
    const char* pos = text.data();
    const char* end = text.data() + text.size();
    for (size_t i = 0; i < 4; ++i) {
        auto [next, ec] = std::from_chars(pos, end, *fields[i]);
        if (ec != std::errc{} || (i < 3 && (next == end || *next != '.')))
            fail(path, "not a version a.b.c.d");
        pos = i < 3 ? next + 1 : next;
    }
    if (pos != end)
        fail(path, "not a version a.b.c.d");
    return v;
}

struct family_defaults {
    family fam;
    const char* name;
    uint16_t device_id;
    firmware_version firmware;
    uint32_t dynamic_config_size;
    bool bundle_metadata;
};

// The names are compared exactly with the "family" text. The other columns fill fields the
// description leaves out.
constexpr family_defaults kFamilies[] = {
    {family::cedar, "CEDAR", 0x0903, {4, 3, 0, 1002}, 16384, false},
    {family::damson, "DAMSON", 0x0A03, {6, 2, 5, 1000}, 65536, false},
    {family::damson2, "DAMSON2", 0x0B03, {7, 4, 1, 1005}, 65536, true},
};

// Falls back to the first entry for a family not in the table.
const family_defaults& defaults_of(family f) {
    for (const auto& d : kFamilies)
        if (d.fam == f)
            return d;
    return kFamilies[0];
}

// The adapter's device ID and family from whichever of the two the description gives.
void read_identity(const json& object, const std::string& path, adapter& a) {
    const auto family_text = read_text(object, path, "family");
    const auto device_id = read_unsigned(object, path, "device_id", 0xFFFF);
    const family_defaults* by_name = nullptr;
    if (family_text) {
        for (const auto& d : kFamilies)
            if (*family_text == d.name)
                by_name = &d;
        if (!by_name)
            fail(field_path(path, "family"), "must be CEDAR, DAMSON or DAMSON2");
    }
    if (!family_text && !device_id)
        fail(path, "needs a family or a device_id");
    a.device_id = device_id ? static_cast<uint16_t>(*device_id) : by_name->device_id;
    const tw_device_id_info* info = tw_find_device_id_info(tw_device_identity(a.device_id));
    if (!info || (info->family != TW_FAMILY_CEDAR && info->family != TW_FAMILY_DAMSON &&
                  info->family != TW_FAMILY_DAMSON2))
        fail(field_path(path, "device_id"), "not a CEDAR, DAMSON or DAMSON2 device ID");
    // The family comes from the ID bits through family_of_device_id, once the library knows the
    // ID.
    a.fam = family_of_device_id(a.device_id);
    if (by_name && by_name->fam != a.fam)
        fail(field_path(path, "device_id"),
             std::string("does not belong to family ") + by_name->name);
}

// physical_position is the number of distinct physical port indexes read so far, used as the
// default port_index. For example, two physical ports without one get 0 and 1, while a virtual
// function defaults to 0.
port read_port(const json& object, const std::string& path, const adapter& a, size_t adapter_idx,
               unsigned physical_position) {
    check_keys(object, path,
               {"netif", "mac", "pci_addr", "port_index", "phy_type", "device_id", "subsystem_id",
                "virtual_function", "bootrom_cfg_size"});
    port p;
    p.adapter = adapter_idx;
    p.virtual_function = read_bool(object, path, "virtual_function").value_or(false);

    const auto netif = read_text(object, path, "netif");
    if (!netif || !interface_name(*netif))
        fail(field_path(path, "netif"),
             "needs an interface name of 1 to 15 bytes without blanks or line breaks");
    p.netif = *netif;

    const auto mac = read_text(object, path, "mac");
    char normalised[TW_MAC_ADDR_TEXT_SIZE];
    if (!mac || !normalise_mac_addr(mac->c_str(), normalised))
        fail(field_path(path, "mac"), "not a MAC address");
    p.mac = normalised;

    const auto pci = read_text(object, path, "pci_addr");
    unsigned dom, bus, dev, fn;
    // The length is capped at 31 bytes before parsing. The text is then kept as given, not
    // normalised.
    if (!pci || pci->size() > 31 || get_pci_addr_nums(pci->c_str(), &dom, &bus, &dev, &fn) != 0)
        fail(field_path(path, "pci_addr"), "not a PCI address domain:bus:device.function");
    p.pci_addr = *pci;

    p.port_index = static_cast<unsigned>(read_unsigned(object, path, "port_index", 15)
                                             .value_or(p.virtual_function ? 0 : physical_position));
    // phy_type defaults to 1.
    p.phy_type = static_cast<int>(read_unsigned(object, path, "phy_type", 0x7FFFFFFF).value_or(1));
    p.subsystem_id = static_cast<uint16_t>(
        read_unsigned(object, path, "subsystem_id", 0xFFFF).value_or(a.subsystem_id));

    uint16_t default_id = a.device_id;
    // A virtual function defaults to the adapter's ID with 0x1000 set, when the library knows that
    // ID. For example, 0x0B03 gives 0x1B03, which is still DAMSON2 by its 0xB00 bits.
    if (p.virtual_function && tw_find_device_id_info(tw_device_identity(a.device_id | 0x1000)))
        default_id = a.device_id | 0x1000;
    p.device_id = static_cast<uint16_t>(
        read_unsigned(object, path, "device_id", 0xFFFF).value_or(default_id));
    if (family_of_device_id(p.device_id) != a.fam ||
        !tw_find_device_id_info(tw_device_identity(p.device_id)))
        fail(field_path(path, "device_id"), "not a device ID of the adapter's family");
    // A per-port size is only valid on a physical CEDAR port. The other families have one
    // adapter-wide boot-ROM partition.
    if (const auto size = read_unsigned(object, path, "bootrom_cfg_size", kMaximumPartitionSize)) {
        if (a.fam != family::cedar || p.virtual_function)
            fail(field_path(path, "bootrom_cfg_size"),
                 "only a physical CEDAR port has a boot-ROM partition of its own; set it on the "
                 "adapter");
        p.bootrom_cfg_size = static_cast<uint32_t>(*size);
    }
    return p;
}

// netifs is shared across all adapters, so interface names are unique host-wide. Port indexes only
// need to be unique among one adapter's physical ports. Each port goes into h.ports as it is read,
// and the adapter keeps its position there.
void read_adapter(const json& object, const std::string& path, size_t adapter_idx, host& h,
                  std::set<std::string>& netifs) {
    check_keys(object, path,
               {"id", "family", "device_id", "subsystem_id", "serial", "mcfw_subtype",
                "firmware_version", "dynamic_config_size", "mcfw_size", "bootrom_cfg_size",
                "bundle_metadata", "nv_ports", "ports"});
    adapter a;
    read_identity(object, path, a);
    const family_defaults& defaults = defaults_of(a.fam);
    a.id = read_text(object, path, "id").value_or("adapter" + std::to_string(adapter_idx));
    // Ids such as "adapter0", the default, or "damson2-0" pass. Empty, ".", "..", and any other
    // character fail.
    if (a.id.empty() || a.id == "." || a.id == ".." ||
        !std::all_of(a.id.begin(), a.id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }))
        fail(field_path(path, "id"), "must be letters, digits, '-', '_' or '.'");
    for (const auto& other : h.adapters)
        if (other.id == a.id)
            fail(field_path(path, "id"), "used by another adapter");

    a.subsystem_id =
        static_cast<uint16_t>(read_unsigned(object, path, "subsystem_id", 0xFFFF).value_or(1));
    const auto serial = read_text(object, path, "serial");
    // Serial is required: 1 to 24 printable characters with no blanks.
    if (!serial || !printable_word(*serial) || serial->size() > 24)
        fail(field_path(path, "serial"), "needs a serial number of 1 to 24 printable characters");
    a.serial = *serial;

    const auto chip = tw_get_device_chip(tw_device_identity(a.device_id));
    // The default comes from the chip of the adapter's device ID.
    a.mcfw_subtype = static_cast<uint32_t>(read_unsigned(object, path, "mcfw_subtype", 0xFFFFFFFE)
                                               .value_or(tw_default_mcfw_subtype(chip)));
    const auto version = read_text(object, path, "firmware_version");
    a.firmware =
        version ? parse_version(*version, field_path(path, "firmware_version")) : defaults.firmware;
    a.dynamic_config_size = static_cast<uint32_t>(
        read_unsigned(object, path, "dynamic_config_size", kMaximumPartitionSize)
            .value_or(defaults.dynamic_config_size));
    // For example, 1024 and 1028 pass, while 1026 and 1020 fail.
    if (a.dynamic_config_size < kMinimumDynamicConfigSize || a.dynamic_config_size % 4 != 0)
        fail(field_path(path, "dynamic_config_size"),
             "must be a multiple of 4 of at least " + std::to_string(kMinimumDynamicConfigSize));
    a.mcfw_size = static_cast<uint32_t>(
        read_unsigned(object, path, "mcfw_size", kMaximumPartitionSize).value_or(65536));
    if (a.mcfw_size < 64)
        fail(field_path(path, "mcfw_size"), "must be at least 64");
    a.bootrom_cfg_size =
        static_cast<uint32_t>(read_unsigned(object, path, "bootrom_cfg_size", kMaximumPartitionSize)
                                  .value_or(default_bootrom_cfg_size(a.fam)));
    a.bundle_metadata =
        read_bool(object, path, "bundle_metadata").value_or(defaults.bundle_metadata);

    // "ports" must be present and must be a non-empty list.
    const json& ports = read_array(object, path, "ports");
    if (ports.empty())
        fail(field_path(path, "ports"), "needs at least one port");
    std::set<unsigned> physical_indexes;
    for (size_t i = 0; i < ports.size(); ++i) {
        const std::string port_path = path + ".ports[" + std::to_string(i) + "]";
        port p = read_port(ports[i], port_path, a, adapter_idx,
                           static_cast<unsigned>(physical_indexes.size()));
        // device_list_text names the adapter's first port as its master port, and that first port
        // must be physical.
        if (i == 0 && p.virtual_function)
            fail(port_path, "the first port of an adapter must be physical");
        if (!netifs.insert(p.netif).second)
            fail(field_path(port_path, "netif"), "used by another port");
        if (!p.virtual_function && !physical_indexes.insert(p.port_index).second)
            fail(field_path(port_path, "port_index"),
                 "used by another physical port of the adapter");
        a.ports.push_back(h.ports.size());
        h.ports.push_back(std::move(p));
    }

    // Each entry must be one of this adapter's physical port indexes; duplicates are not checked.
    // Without the list, every physical index is used in ascending order, as the set yields them.
    if (object.contains("nv_ports")) {
        for (const json& v : read_array(object, path, "nv_ports")) {
            if (!v.is_number_integer() || v.get<int64_t>() < 0 ||
                !physical_indexes.count(v.get<unsigned>()))
                fail(field_path(path, "nv_ports"),
                     "must list port indexes of the adapter's physical ports");
            a.nv_ports.push_back(v.get<unsigned>());
        }
    } else {
        a.nv_ports.assign(physical_indexes.begin(), physical_indexes.end());
    }
    h.adapters.push_back(std::move(a));
}

void add_partition(host& h, size_t adapter_idx, int type, uint32_t subtype, uint32_t size,
                   std::string name, std::optional<size_t> owner = std::nullopt) {
    h.partitions.push_back(partition{adapter_idx, type, subtype, owner, size, std::move(name)});
}

// Each adapter's partitions are laid out in this order: firmware, dynamic config, boot-ROM
// configuration, the DAMSON2 defaults, then optional bundle metadata. CEDAR gets one boot-ROM
// partition per physical port, owned by that port and named by its index, such as
// "bootrom-cfg-port1". Other families get one shared boot-ROM partition. The lookups below return
// the first match in this order.
void lay_out_partitions(host& h) {
    for (size_t i = 0; i < h.adapters.size(); ++i) {
        const adapter& a = h.adapters[i];
        add_partition(h, i, NV_TYPE_MCFW, a.mcfw_subtype, a.mcfw_size, "mcfw");
        add_partition(h, i, NV_TYPE_DYNAMIC_CFG, 0, a.dynamic_config_size, "dynamic-cfg");
        if (a.fam == family::cedar) {
            for (size_t p : a.ports)
                if (!h.ports[p].virtual_function)
                    add_partition(h, i, NV_TYPE_BOOTROM_CFG, 0,
                                  h.ports[p].bootrom_cfg_size.value_or(a.bootrom_cfg_size),
                                  "bootrom-cfg-port" + std::to_string(h.ports[p].port_index), p);
        } else {
            add_partition(h, i, NV_TYPE_BOOTROM_CFG, 0, a.bootrom_cfg_size, "bootrom-cfg");
        }
        if (a.fam == family::damson2) {
            add_partition(h, i, NV_TYPE_DYNAMIC_CFG_DEFAULTS, 0, a.dynamic_config_size,
                          "dynamic-cfg-defaults");
            add_partition(h, i, NV_TYPE_BOOTROM_CFG_DEFAULTS, 0, a.bootrom_cfg_size,
                          "bootrom-cfg-defaults");
        }
        if (a.bundle_metadata)
            add_partition(h, i, NV_TYPE_BUNDLE_METADATA, 0, kBundleMetadataSize, "bundle-metadata");
    }
}

// Always four uppercase hex digits, for example 0x0903. "0xFFFF" plus its NUL fits the 8 bytes.
std::string hex16(uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

std::string version_text(const firmware_version& v) {
    return std::to_string(v.a) + "." + std::to_string(v.b) + "." + std::to_string(v.c) + "." +
           std::to_string(v.d);
}

// The demonstration host: one adapter of each family, two ports each, and a virtual function
// on the DAMSON2 adapter. The DAMSON adapter opens its adapter-wide partitions only through its
// first port, so requests for its second port have to be routed.
constexpr const char* kDefaultPreset = R"({
  "name": "default",
  "adapters": [
    {"id": "cedar0", "family": "CEDAR", "device_id": "0x0903", "subsystem_id": "0x0021",
     "serial": "SCD01R000117", "mcfw_subtype": 28, "firmware_version": "4.3.0.1002",
     "ports": [
       {"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"},
       {"netif": "eth1", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"}]},
    {"id": "damson0", "family": "DAMSON", "device_id": "0x0A03", "subsystem_id": "0x0031",
     "serial": "SDM02R000342", "mcfw_subtype": 31, "firmware_version": "6.2.5.1000",
     "nv_ports": [0],
     "ports": [
       {"netif": "eth2", "mac": "02-1D-5A-0A-00-20", "pci_addr": "0000:04:00.0"},
       {"netif": "eth3", "mac": "02-1D-5A-0A-00-21", "pci_addr": "0000:04:00.1"}]},
    {"id": "damson2-0", "family": "DAMSON2", "device_id": "0x0B03", "subsystem_id": "0x0041",
     "serial": "100000000000000000058231", "mcfw_subtype": 47, "firmware_version": "7.4.1.1005",
     "ports": [
       {"netif": "eth4", "mac": "02-1D-5A-0B-00-30", "pci_addr": "0000:05:00.0"},
       {"netif": "eth5", "mac": "02-1D-5A-0B-00-31", "pci_addr": "0000:05:00.1"},
       {"netif": "eth6", "mac": "02-1D-5A-0B-00-38", "pci_addr": "0000:05:08.0",
        "virtual_function": true}]}
  ]
})";

// Single-adapter presets take one adapter of the default host.
struct single_preset {
    const char* name;
    size_t adapter;
};
// Indexes into the "adapters" array of the default preset.
constexpr single_preset kSinglePresets[] = {{"cedar", 0}, {"damson", 1}, {"damson2", 2}};

} // namespace

// Reads bits 8 to 11 of the ID: 0xA is DAMSON, 0xB is DAMSON2, and anything else is CEDAR. For
// example, 0x1B03 gives DAMSON2.
family family_of_device_id(uint16_t device_id) {
    switch (device_id & 0xF00) {
    case 0xA00:
        return family::damson;
    case 0xB00:
        return family::damson2;
    default:
        return family::cedar;
    }
}

const char* family_name(family f) {
    return defaults_of(f).name;
}

// Any field error ends the whole parse, and its path and message become the error text. json
// exceptions from conversions are reported the same way. Partitions are laid out only once every
// adapter has been read.
std::optional<host> host_from_json(const json& description, std::string& error) {
    try {
        check_keys(description, "host", {"name", "adapters"});
        host h;
        h.name = read_text(description, "host", "name").value_or("host");
        const json& adapters = read_array(description, "host", "adapters");
        std::set<std::string> netifs;
        for (size_t i = 0; i < adapters.size(); ++i)
            read_adapter(adapters[i], "adapters[" + std::to_string(i) + "]", i, h, netifs);
        lay_out_partitions(h);
        return h;
    } catch (const description_error& e) {
        error = e.message;
    } catch (const json::exception& e) {
        error = e.what();
    }
    return std::nullopt;
}

// Parses without throwing and reports bad JSON as "not valid JSON" before the description is read.
std::optional<host> host_from_text(std::string_view text, std::string& error) {
    json description = json::parse(text, nullptr, false);
    if (description.is_discarded()) {
        error = "not valid JSON";
        return std::nullopt;
    }
    return host_from_json(description, error);
}

// Writes each field explicitly, including defaulted ones. IDs are written as "0x" text that
// read_unsigned accepts, and the version as text that parse_version accepts. A port's boot-ROM
// size is written only when the port has one.
json host_to_json(const host& h) {
    json adapters = json::array();
    for (const adapter& a : h.adapters) {
        json ports = json::array();
        for (size_t idx : a.ports) {
            const port& p = h.ports[idx];
            ports.push_back({{"netif", p.netif},
                             {"mac", p.mac},
                             {"pci_addr", p.pci_addr},
                             {"port_index", p.port_index},
                             {"phy_type", p.phy_type},
                             {"device_id", hex16(p.device_id)},
                             {"subsystem_id", hex16(p.subsystem_id)},
                             {"virtual_function", p.virtual_function}});
            if (p.bootrom_cfg_size)
                ports.back()["bootrom_cfg_size"] = *p.bootrom_cfg_size;
        }
        adapters.push_back({{"id", a.id},
                            {"family", family_name(a.fam)},
                            {"device_id", hex16(a.device_id)},
                            {"subsystem_id", hex16(a.subsystem_id)},
                            {"serial", a.serial},
                            {"mcfw_subtype", a.mcfw_subtype},
                            {"firmware_version", version_text(a.firmware)},
                            {"dynamic_config_size", a.dynamic_config_size},
                            {"mcfw_size", a.mcfw_size},
                            {"bundle_metadata", a.bundle_metadata},
                            {"nv_ports", a.nv_ports},
                            {"ports", ports}});
        // Written only when it differs from the family's, so that state directories kept before
        // the size could be chosen still hold the same host description.
        if (a.bootrom_cfg_size != default_bootrom_cfg_size(a.fam))
            adapters.back()["bootrom_cfg_size"] = a.bootrom_cfg_size;
    }
    return {{"name", h.name}, {"adapters", adapters}};
}

// Lists the names preset_text accepts, in order: default, then the single-adapter presets, then
// empty.
std::vector<std::string> preset_names() {
    std::vector<std::string> names{"default"};
    for (const auto& p : kSinglePresets)
        names.emplace_back(p.name);
    names.emplace_back("empty");
    return names;
}

std::optional<std::string> preset_text(std::string_view name) {
    if (name == "default")
        return std::string(kDefaultPreset);
    if (name == "empty")
        return std::string(R"({"name": "empty", "adapters": []})");
    for (const auto& p : kSinglePresets) {
        if (name != p.name)
            continue;
        // Re-parses the default preset and keeps one adapter with its original id, such as
        // "cedar0". The result is indented by 2.
        json whole = json::parse(kDefaultPreset);
        return json{{"name", p.name}, {"adapters", json::array({whole["adapters"][p.adapter]})}}
            .dump(2);
    }
    return std::nullopt;
}

// The first line is the port count. Then each port has one "key:value" line per field and ends
// with "NEXT". Virtual functions have an empty serial. The subsystem value puts the vendor ID in
// the high 16 bits. master_port is the host-wide index of the adapter's first port; in the default
// preset, damson0's master is 2.
std::string device_list_text(const host& h) {
    std::string text = std::to_string(h.ports.size()) + "\n";
    for (const adapter& a : h.adapters) {
        const size_t master = a.ports.front();
        for (size_t idx : a.ports) {
            const port& p = h.ports[idx];
            text += "netif_name:" + p.netif + "\n";
            text += "mac_addr:" + p.mac + "\n";
            text += "serial_number:" + (p.virtual_function ? std::string() : a.serial) + "\n";
            text += "pci_addr:" + p.pci_addr + "\n";
            text += "pci_device_id:" + std::to_string(tw_device_identity(p.device_id)) + "\n";
            text += "pci_subsystem_id:" + std::to_string(TW_PCI_VENDOR_ID << 16 | p.subsystem_id) +
                    "\n";
            text += "port_index:" + std::to_string(p.port_index) + "\n";
            text += "phy_type:" + std::to_string(p.phy_type) + "\n";
            text += "master_port:" + std::to_string(master) + "\n";
            text += "NEXT\n";
        }
    }
    return text;
}

// Interface names are exact and case-sensitive, and parsing keeps them unique, so the first match
// is the only one.
std::optional<size_t> find_port(const host& h, std::string_view netif) {
    for (size_t i = 0; i < h.ports.size(); ++i)
        if (h.ports[i].netif == netif)
            return i;
    return std::nullopt;
}

// Virtual functions and other adapters' ports are never reached. An owned partition is reached
// only through its owner. A shared one is reached only by ports whose index is in nv_ports; in the
// default preset, damson0's port 1 is not.
bool port_reaches(const host& h, size_t port_idx, const partition& p) {
    const port& pt = h.ports[port_idx];
    if (pt.virtual_function || pt.adapter != p.adapter)
        return false;
    if (p.owner_port)
        return *p.owner_port == port_idx;
    const auto& nv_ports = h.adapters[p.adapter].nv_ports;
    return std::find(nv_ports.begin(), nv_ports.end(), pt.port_index) != nv_ports.end();
}

// An owned partition matches a port with the same port_index as its owner. Partitions are scanned
// in layout order and the first match is returned.
std::optional<size_t> find_partition(const host& h, size_t port_idx, int type, uint32_t subtype) {
    const port& pt = h.ports[port_idx];
    for (size_t i = 0; i < h.partitions.size(); ++i) {
        const partition& p = h.partitions[i];
        if (p.adapter != pt.adapter || p.type != type || p.subtype != subtype)
            continue;
        if (p.owner_port && h.ports[*p.owner_port].port_index != pt.port_index)
            continue;
        return i;
    }
    return std::nullopt;
}

// The firmware, dynamic-config and bundle-metadata types map to their NV types. Boot-ROM types
// take the offset from kFwPartitionBootromCfg, from 0 to 3, as a port index. An owned partition
// matches when its owner has that index, and a shared one matches only offset 0. For example, a
// CEDAR port 1 partition is type base+1.
std::optional<size_t> find_firmware_partition(const host& h, size_t port_idx, uint32_t fw_type) {
    const adapter& a = h.adapters[h.ports[port_idx].adapter];
    switch (fw_type) {
    case kFwPartitionMcfw:
        return find_partition(h, port_idx, NV_TYPE_MCFW, a.mcfw_subtype);
    case kFwPartitionDynamicCfg:
        return find_partition(h, port_idx, NV_TYPE_DYNAMIC_CFG, 0);
    case kFwPartitionBundleMetadata:
        return find_partition(h, port_idx, NV_TYPE_BUNDLE_METADATA, 0);
    default:
        break;
    }
    if (fw_type < kFwPartitionBootromCfg || fw_type > kFwPartitionBootromCfg + 3)
        return std::nullopt;
    const unsigned index = fw_type - kFwPartitionBootromCfg;
    for (size_t i = 0; i < h.partitions.size(); ++i) {
        const partition& p = h.partitions[i];
        if (p.adapter != h.ports[port_idx].adapter || p.type != NV_TYPE_BOOTROM_CFG)
            continue;
        if (p.owner_port ? h.ports[*p.owner_port].port_index == index : index == 0)
            return i;
    }
    return std::nullopt;
}

} // namespace twsim
