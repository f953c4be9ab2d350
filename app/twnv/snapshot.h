// What twnv reads from and writes to adapters: the configuration partitions of
// each adapter with the identity of the adapter and its ports. A backup on
// disk and a reading of the live adapters are the same record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/twu_device_shared.h"
#include "connection.h"
#include "formats/bootrom_layout.h"
#include "nvapi/cim_nv.h"

enum class part_kind { bootrom_cfg, dynamic_cfg, bootrom_cfg_defaults, dynamic_cfg_defaults };

// The word a kind is written as ("bootrom-cfg", ...), and back.
const char* part_kind_name(part_kind kind);
std::optional<part_kind> part_kind_from_name(std::string_view name);
nv_part_type nv_type_of(part_kind kind);
bool is_factory_default(part_kind kind);

struct partition_image {
    part_kind kind = part_kind::dynamic_cfg;
    std::string port; // interface of the port it belongs to; empty for adapter-wide ones
    std::vector<uint8_t> bytes;
    std::string file; // file name inside a backup
};

struct port_record {
    std::string netif;
    std::string mac;
    std::string pci_addr;
    unsigned port_index = 0;
    bool master = false;
    bool virtual_function = false;
    bool bootrom = false; // the port's own boot-ROM partition holds data
};

struct adapter_record {
    std::string serial;
    uint32_t pci_device_id = 0;
    uint32_t pci_subsystem_id = 0;
    std::optional<uint32_t> mcfw_subtype;
    std::string firmware_version; // as recorded in the dynamic configuration, a.b.c.d
    std::vector<port_record> ports;
    std::vector<partition_image> partitions;
};

struct snapshot {
    std::string time; // UTC, ISO 8601
    std::string url;  // without credentials
    std::vector<adapter_record> adapters;
};

// Whether a partition image is sound for its kind: every block slot of a
// boot-ROM partition, or the TLV partition (framing and checksum) of a
// dynamic configuration. An empty boot-ROM partition (a board without a boot
// ROM) is sound.
bool partition_validates(const partition_image& part, uint32_t pci_device_id);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::span<const uint8_t> bytes);

// The controller firmware version recorded in a dynamic configuration image,
// "0.0.0.0" when none is.
std::string recorded_firmware_version(std::span<const uint8_t> dyncfg);

// Reading the live adapters --------------------------------------------------

// Ports the user named (interface names or MAC addresses), or all.
struct port_selection {
    std::vector<std::string> names; // empty: every port
};

// The enumerated ports; the array lives for the rest of the run.
struct device_list {
    twu_device* devs = nullptr;
    int count = 0;
};

// Finds the ports named in the selection; the reason on failure.
std::string select_ports(const device_list& list, const port_selection& sel,
                         std::vector<twu_device*>& selected);

// What to read of each adapter.
struct capture_plan {
    bool bootrom = true;           // the boot-ROM partitions (list needs only the dynamic one)
    bool factory_defaults = false; // also the factory-default copies
    // Whether the command writes after reading: one that does not also
    // closes each connection's handles once its adapters are read. Either
    // way the store forgets each adapter's bytes once the snapshot holds
    // them, so that they are held once; a write reads its partition again
    // and holds it against the snapshot's bytes.
    bool writes_follow = true;
};

// Reads the adapters of the selected ports. Empty on success, else the reason
// naming the partition that could not be read. The links' meter counts the
// adapters read.
std::string capture_live(const twnv_links& links, const std::vector<twu_device*>& selected,
                         const capture_plan& plan, snapshot& out);

// How a verified write of a whole partition ended (nvstore/nv_memory.h).
enum class write_outcome {
    written,  // and read back identical
    changed,  // the partition no longer held what this run read from it; nothing written
    mismatch, // written, but it does not read back as written
    failed,   // a transfer failed: nothing, or an unknown part, may have been written
    // sent, but its answer or the read-back that checks it was lost: it may have landed
    unverified,
};

// Writes the bytes as the whole partition of the port's adapter (of the port
// itself for a per-port one) through the run's verified write: the partition
// must still hold `read_before`, what this run read from it (read again just
// before the write), and is read back after.
write_outcome write_partition(const twnv_links& links, twu_device* dev, part_kind kind,
                              std::span<const uint8_t> bytes, std::span<const uint8_t> read_before);

// The live port record with that interface name, or null.
twu_device* find_device(const device_list& list, std::string_view netif);

// Display name of a partition: "dynamic-cfg of adapter SERIAL",
// "bootrom-cfg of eth0".
std::string describe_partition(const adapter_record& adapter, const partition_image& part);

// Text from the server or a backup made safe for a terminal, the way twboot
// cleans it (base/printable.h): controls other than line feed and tab, and
// bidirectional overrides, become '?', so that a name cannot carry escape
// sequences to the user's screen or reorder what is shown.
std::string terminal_safe(std::string_view text);

// Hex text of a 32-bit id, "0x0a03".
std::string hex_id(uint32_t value, int digits = 4);

// CEDAR, DAMSON, DAMSON2 or unknown.
const char* family_name(uint32_t pci_device_id);
