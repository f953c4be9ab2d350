// twnv apply: brings adapters to a desired state of settings given as JSON.
// The words are applied to in-memory images by the configuration engine the
// way twboot applies them (a port-mode change resets every port's own
// settings first, a changed boot-image is copied to the adapter's other
// blocks), so that the partitions written hold exactly what twboot would
// store. The restore of chosen ports plans the same way, setting by setting.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "options.h"
#include "session.h"
#include "snapshot.h"

// One setting wanted, with twboot's name and value word.
struct wanted_setting {
    std::string name;
    std::string value;
};

// Settings wanted on one port (its interface name or MAC address) or on one
// adapter (its serial number, or any of its ports).
struct wanted_target {
    std::string key;
    std::vector<wanted_setting> settings;
};

// An adapter as a `twnv show --json` document describes it; checked against
// the adapter of that serial number before anything is planned.
struct claimed_adapter {
    std::string serial;
    nlohmann::ordered_json identity; // family, pci_device_id, pci_subsystem_id, mcfw_subtype
    std::vector<std::string> ports;  // interface names
};

struct desired_state {
    std::vector<wanted_target> ports;
    std::vector<wanted_target> adapters;
    std::vector<claimed_adapter> claims;
    // A whole `twnv show --json` document: it carries every setting because show
    // printed it, so a setting equal to its live value is kept as it is rather
    // than demanded against what the engine implies.
    bool shown_document = false;
};

// Reads a desired-state document: {"format": 1, "ports": {...}, "adapters":
// {...}}, or a whole `twnv show --json` document. Empty on success, else what
// is wrong with it.
std::string parse_desired_state(const nlohmann::ordered_json& doc, desired_state& out);

// One setting the plan changes on one port (an adapter-wide one on each port
// it changes on).
struct planned_change {
    std::string port;
    std::string adapter; // serial number
    std::string setting;
    bool adapter_wide = false;
    std::optional<std::string> before; // absent: the port showed no such setting
    std::optional<std::string> after;
    bool reboot = false;   // takes effect after a cold reboot
    bool requested = true; // else reset by a port-mode change
    // Changed by the engine as a consequence of the requested settings named
    // here (firmware-variant for switch-mode=sriov, say); empty when requested.
    std::vector<std::string> implied_by;
};

// One partition the plan writes.
struct planned_write {
    std::string name; // "bootrom-cfg of eth0", "dynamic-cfg of adapter X"
    std::string adapter;
    twu_device* dev = nullptr; // the port it is reached through
    part_kind kind = part_kind::dynamic_cfg;
    // What the partition held when read: the bytes of the snapshot the plan
    // was made from, which outlives the plan.
    const std::vector<uint8_t>* live = nullptr;
    std::vector<uint8_t> bytes; // what is written
};

struct apply_plan {
    std::vector<planned_change> changes;
    std::vector<planned_write> writes;           // adapter by adapter, in twboot's order
    std::vector<std::string> port_mode_adapters; // serial numbers whose port mode changes
};

// Plans the desired state against the adapters read into `live` (every port
// of each adapter concerned). Every problem found, one line each naming the
// port or adapter and the setting; none when the plan was made.
std::vector<std::string> plan_desired_state(const twnv_links& links, const desired_state& wanted,
                                            const snapshot& live, const device_list& devices,
                                            apply_plan& plan);

// How each planned partition's write ended, in the plan's order.
struct write_results {
    std::vector<write_outcome> outcomes; // failed also for a write not attempted
    write_tally tally;
};

// Writes the plan's partitions with verified writes, and says of each how
// it ended ("VERB NAME (read back identical)" on standard output, or why not
// on standard error). After a failure no later partition of the same adapter
// is written.
write_results write_planned(const twnv_links& links, const apply_plan& plan, const char* verb);

// Brings the adapters to the desired state of a JSON document.
int twnv_apply(const twnv_options& opts);

// restore DIR -i PORTS: the backup's settings of the named ports brought back
// through the engine, the adapters' other ports keeping theirs.
// `backup` holds the backup's adapters found on the server, `backup_ports`
// their ports there.
int restore_ports_by_settings(const twnv_options& opts, const twnv_links& links,
                              const snapshot& backup, const std::vector<twu_device*>& backup_ports,
                              const device_list& devices);
