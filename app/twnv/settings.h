// Every setting a port's block and its adapter's dynamic configuration hold,
// read from the images of a snapshot by the configuration engine, named with
// twboot's name=value words and marked whether twboot's report shows it; and
// the difference between two such readings, with the bytes no setting
// accounts for.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "snapshot.h"
#include "twgpxe/twgpxe.h"

struct setting {
    std::string name;          // as in twboot's name=value words
    std::string value;         // a value word twboot accepts
    bool adapter_wide = false; // one value for the whole adapter (a global setting)
    bool in_block = false; // stored in the port's boot-ROM block, else in the dynamic configuration
    // twboot's report shows it. The report hides settings where they take no effect (the
    // boot ROM's link-speed while boot-image is disabled, say); the adapter holds them all
    // the same, and they take effect again when the setting that hides them changes.
    bool shown = true;
};

// What could be read of a port. Only "ok" carries settings.
enum class port_state { ok, no_bootrom, not_enabled, corrupt_block, bad_dynamic_cfg, missing };
const char* port_state_name(port_state state);

struct port_settings {
    std::string port;
    std::string adapter; // serial number of its adapter
    port_state state = port_state::ok;
    std::vector<setting> settings; // in the order of twboot's report
};

// The order of a port's settings: the report's (the settings it shows in its
// order, then the hidden ones in the engine's table order), or the table's.
enum class setting_order { report, table };

// Every port of the snapshot, adapter by adapter, with every setting its
// family has.
std::vector<port_settings> settings_of(const snapshot& snap,
                                       setting_order order = setting_order::report);

// The word twboot takes for the value an option reference holds.
std::string setting_value_word(const twgpxe_option_ref* ref);

// The port's block as twboot loads it from its slot: in a zeroed 4096-byte
// image, with an end tag put where trailing padding starts (the option ROM
// stops at the end tag) and the checksum kept right. False when the slot's
// block is unsound.
bool load_port_block(std::span<const uint8_t> slot, std::vector<uint8_t>& block);

struct setting_change {
    std::string port;
    std::string name;
    std::optional<std::string> old_value; // absent: the setting is new
    std::optional<std::string> new_value; // absent: the setting is gone
    std::string adapter;                  // serial number of the port's adapter
    bool in_block = false; // held in the port's boot-ROM block, else in the dynamic configuration
    bool shown = true;     // twboot's report shows it (after the change, if it is still there)
};

// Setting by setting from `before` to `after`, ports matched by interface
// name, in the order of `after` (then ports only `before` has).
std::vector<setting_change> diff_settings(const std::vector<port_settings>& before,
                                          const std::vector<port_settings>& after);

// Bytes of one partition that differ between two readings while no setting
// change explains them (an item the engine does not know, a damaged slot, a
// record of another program).
struct byte_range {
    size_t first = 0;
    size_t last = 0; // inclusive
};
struct unexplained_difference {
    std::string partition; // "dynamic-cfg of adapter SERIAL", "bootrom-cfg of eth0"
    std::vector<byte_range> ranges;
    size_t bytes = 0; // bytes that differ in all
};

// The partitions both snapshots hold (adapters matched by serial number)
// whose bytes differ although none of `changes` is held in them. The
// generation of a dynamic configuration alone is no difference: every write
// raises it, and the firmware only uses it to pick the newest copy.
std::vector<unexplained_difference>
unexplained_differences(const snapshot& before, const snapshot& after,
                        const std::vector<setting_change>& changes);

// The difference as text in the manner of a unified diff.
std::string diff_text(const std::string& from_label, const std::string& to_label,
                      const std::vector<setting_change>& changes,
                      const std::vector<unexplained_difference>& unexplained = {});
nlohmann::ordered_json diff_json(const std::vector<setting_change>& changes,
                                 const std::vector<unexplained_difference>& unexplained = {});

// The items of a partition file. `identity` gives the adapter and port the
// file belongs to, when known, so that the settings can be read too.
struct decode_identity {
    uint32_t pci_device_id = 0;
    std::optional<uint32_t> mcfw_subtype;
};
nlohmann::ordered_json decode_partition(const partition_image& part,
                                        const std::optional<decode_identity>& identity);
std::string decode_text(const nlohmann::ordered_json& decoded);
