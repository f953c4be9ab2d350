// Settings of a port as twboot shows them, read from the images of a
// snapshot by the configuration engine, named with twboot's name=value words;
// and the difference between two such readings.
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

// Every port of the snapshot, adapter by adapter: the settings twboot's
// report shows, or with `every_setting` every setting the port's family has.
std::vector<port_settings> settings_of(const snapshot& snap, bool every_setting = false);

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
};

// Setting by setting from `before` to `after`, ports matched by interface
// name, in the order of `after` (then ports only `before` has).
std::vector<setting_change> diff_settings(const std::vector<port_settings>& before,
                                          const std::vector<port_settings>& after);

// The difference as text in the manner of a unified diff.
std::string diff_text(const std::string& from_label, const std::string& to_label,
                      const std::vector<setting_change>& changes);
nlohmann::ordered_json diff_json(const std::vector<setting_change>& changes);

// The items of a partition file. `identity` gives the adapter and port the
// file belongs to, when known, so that the settings can be read too.
struct decode_identity {
    uint32_t pci_device_id = 0;
    std::optional<uint32_t> mcfw_subtype;
};
nlohmann::ordered_json decode_partition(const partition_image& part,
                                        const std::optional<decode_identity>& identity);
std::string decode_text(const nlohmann::ordered_json& decoded);
