// The simulated host: its adapters, their ports as the device list describes them, and the
// NV partitions each adapter carries. A host comes from a JSON description or a named preset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace twsim {

// NV partition kinds, as numbered in the Type parameter.
enum nv_type : int {
    NV_TYPE_MCFW = 0,
    NV_TYPE_DYNAMIC_CFG = 1,
    NV_TYPE_BOOTROM_CFG = 4,
    NV_TYPE_DYNAMIC_CFG_DEFAULTS = 13,
    NV_TYPE_BOOTROM_CFG_DEFAULTS = 14,
    NV_TYPE_BUNDLE_METADATA = 16,
};

enum class family { cedar, damson, damson2 };

struct firmware_version {
    uint16_t a = 0, b = 0, c = 0, d = 0;
    bool operator==(const firmware_version&) const = default;
};

struct port {
    std::string netif;    // at most 15 characters
    std::string mac;      // normalised: "02-1D-5A-00-00-01"
    std::string pci_addr; // "0000:03:00.0"
    uint16_t device_id = 0;
    uint16_t subsystem_id = 0;
    unsigned port_index = 0;
    int phy_type = 0;
    bool virtual_function = false; // no serial number, reaches no partition
    size_t adapter = 0;            // index into host::adapters
    // Size of this CEDAR port's own boot-ROM partition when it differs from the adapter's; 0
    // leaves the partition in place but empty, as on a board shipped without a boot ROM.
    std::optional<uint32_t> bootrom_cfg_size;
};

struct adapter {
    std::string id; // names the adapter's directory in the state directory
    family fam = family::cedar;
    uint16_t device_id = 0;
    uint16_t subsystem_id = 0;
    std::string serial;
    uint32_t mcfw_subtype = 0;
    firmware_version firmware;
    uint32_t dynamic_config_size = 0;
    uint32_t mcfw_size = 0;
    // Size of each boot-ROM configuration partition (and of its factory-defaults copy); 0 keeps
    // the partitions but leaves them empty.
    uint32_t bootrom_cfg_size = 0;
    bool bundle_metadata = false;
    // Port indexes of the physical ports through which adapter-wide partitions open.
    std::vector<unsigned> nv_ports;
    std::vector<size_t> ports; // indexes into host::ports; the first one is the master
};

// One NV partition of the host. Adapter-wide partitions have no owner port; a CEDAR
// boot-ROM configuration partition belongs to one port and opens only through it.
struct partition {
    size_t adapter = 0;
    int type = 0;
    uint32_t subtype = 0;
    std::optional<size_t> owner_port; // index into host::ports
    uint32_t size = 0;
    std::string name; // file name inside the adapter's state directory
};

struct host {
    std::string name;
    std::vector<adapter> adapters;
    std::vector<port> ports; // device-list order: adapter by adapter
    std::vector<partition> partitions;
};

family family_of_device_id(uint16_t device_id);
const char* family_name(family f);

// Builds a host from its JSON description. On failure returns nothing and sets `error` to a
// message naming the offending field ("adapters[1].ports[0].mac: not a MAC address").
std::optional<host> host_from_json(const nlohmann::json& description, std::string& error);
std::optional<host> host_from_text(std::string_view text, std::string& error);

// The description of a host with every default filled in; two hosts are the same when
// these are equal.
nlohmann::json host_to_json(const host& h);

// Names of the presets, and a preset's description text (nothing for an unknown name).
std::vector<std::string> preset_names();
std::optional<std::string> preset_text(std::string_view name);

// The device-list text that GetTWUDevices sends (before encoding).
std::string device_list_text(const host& h);

// Index of the port with this interface name.
std::optional<size_t> find_port(const host& h, std::string_view netif);

// Whether `port_idx` can open the partition: its own boot-ROM partition, or an adapter-wide
// partition of its adapter when its port index is among the adapter's NV ports.
bool port_reaches(const host& h, size_t port_idx, const partition& p);

// Index of the partition of this kind on the port's adapter (the port's own one for a
// per-port kind), whether or not the port can open it.
std::optional<size_t> find_partition(const host& h, size_t port_idx, int type, uint32_t subtype);

// Firmware partition-type numbers that the raw MCDI partition access understands.
inline constexpr uint32_t kFwPartitionMcfw = 0x0100;
inline constexpr uint32_t kFwPartitionDynamicCfg = 0x0500;
inline constexpr uint32_t kFwPartitionBootromCfg = 0x0600; // + port index on CEDAR
inline constexpr uint32_t kFwPartitionBundleMetadata = 0x1E01;

// The partition a firmware partition-type number names on the port's adapter.
std::optional<size_t> find_firmware_partition(const host& h, size_t port_idx, uint32_t fw_type);

} // namespace twsim
