/*
 * Reads a desired-state JSON document, reads the live settings of every adapter it touches, and
 * plans each adapter's change by running the configuration engine on in-memory copies of that
 * adapter's partitions. The document takes one of two forms: maps of ports and adapters to name:
 * value settings, or a shown document that also carries adapter identities to check.
 * parse_desired_state fills a desired_state, and plan_desired_state turns it into wishes filed per
 * port or adapter-wide. plan_adapter then runs the engine port by port on an adapter_work, and
 * list_changes and list_writes move the result into an apply_plan. write_planned writes the
 * planned partitions, one thread per connection, checking each against its live bytes first, and
 * reports in plan order. twnv_apply drives that whole path, and restore_ports_by_settings reuses
 * the planning to restore named ports from a backup; engine messages pass through one global
 * buffer that each new engine context clears.
 */
#include "apply.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <tuple>

#include "base/utils.h"
#include "console.h"
#include "formats/bootrom_layout.h"
#include "json_input.h"
#include "nvstore/dynamic_cfg.h"
#include "nvstore/nv_memory.h"
#include "settings.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/adapter_steps.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/options.h"
#include "twgpxe/report.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"

using json = nlohmann::ordered_json;

namespace {

// --- The desired-state document ---------------------------------------------------------

// A value word from JSON: a string as it is, an integer in decimal.
std::optional<std::string> value_text(const json& value) {
    if (value.is_string())
        return value.get<std::string>();
    // Unsigned is tested first because is_number_integer is also true for unsigned values, and
    // get<int64_t> would not hold one above INT64_MAX; 18446744073709551615 stays
    // "18446744073709551615" this way.
    if (value.is_number_unsigned())
        return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<int64_t>());
    // Floats, booleans, null, arrays and objects give no value word, and the caller reports them
    // as an error naming the setting.
    return std::nullopt;
}

// Appends one wanted_setting per member in document order, which ordered_json keeps; an empty
// object adds nothing and passes, and on the first bad value it returns at once, with the pairs
// before it already appended to `out`.
std::string read_settings(const std::string& where, const json& settings,
                          std::vector<wanted_setting>& out) {
    if (!settings.is_object())
        return where + ": the settings must be an object of name: value";
    for (const auto& [name, value] : settings.items()) {
        const std::optional<std::string> text = value_text(value);
        if (!text)
            return where + ": " + name + ": the value must be a string or a whole number";
        out.push_back({name, *text});
    }
    return {};
}

// An absent member is no error and adds nothing; each key of the object becomes one target whose
// settings read_settings fills, and the first error stops the read.
std::string read_targets(const json& doc, const char* member, std::vector<wanted_target>& out) {
    if (!doc.contains(member))
        return {};
    const json& targets = doc[member];
    if (!targets.is_object())
        return std::string("\"") + member + "\" must be an object";
    for (const auto& [key, settings] : targets.items()) {
        wanted_target target{key, {}};
        if (std::string e = read_settings(key, settings, target.settings); !e.empty())
            return e;
        out.push_back(std::move(target));
    }
    return {};
}

// A `twnv show --json` document: the adapters' settings under their serial
// numbers, each port's under its interface name, and the identities to check.
std::string read_shown(const json& adapters, desired_state& out) {
    // The flag is what later makes plan_desired_state file this document's settings with
    // keep_if_same, so values it merely carries over are not demanded.
    out.shown_document = true;
    for (const json& adapter : adapters) {
        if (!adapter.is_object() || !adapter.contains("serial") || !adapter["serial"].is_string())
            return "an adapter of the shown document has no serial number";
        claimed_adapter claim;
        claim.serial = adapter["serial"].get<std::string>();
        // Only the identity fields present in the document are copied, and check_claim compares
        // only those, so a document may leave any of them out.
        for (const char* field : {"family", "pci_device_id", "pci_subsystem_id", "mcfw_subtype"})
            if (adapter.contains(field))
                claim.identity[field] = adapter[field];
        if (adapter.contains("settings")) {
            wanted_target target{claim.serial, {}};
            if (std::string e = read_settings(claim.serial, adapter["settings"], target.settings);
                !e.empty())
                return e;
            out.adapters.push_back(std::move(target));
        }
        // An adapter without "ports" is read as having none, so its claim lists no ports to check.
        const json ports = adapter.value("ports", json::array());
        for (const json& port : ports) {
            if (!port.is_object() || !port.contains("interface") || !port["interface"].is_string())
                return "a port of adapter " + claim.serial + " has no interface name";
            const std::string name = port["interface"].get<std::string>();
            // The name is recorded before the state test, so check_claim still verifies that a
            // port which showed no settings belongs to this adapter.
            claim.ports.push_back(name);
            // A port that showed no settings (no boot ROM, not enabled in the
            // port mode) has none to bring back.
            if (port.value("state", std::string("ok")) != "ok" || !port.contains("settings"))
                continue;
            wanted_target target{name, {}};
            if (std::string e = read_settings(name, port["settings"], target.settings); !e.empty())
                return e;
            out.ports.push_back(std::move(target));
        }
        out.claims.push_back(std::move(claim));
    }
    return {};
}

// --- Images of one adapter as the plan changes them -----------------------------------

// The engine's messages since the last take, on one line.
std::string engine_messages;

// The engine's log callback, registered by open_engine for errors and warnings only; it appends
// raw text to the shared buffer, newlines included, for take_engine_messages to fold.
void collect_message(twgpxe_log_type, const char* text) {
    engine_messages += text;
}

// Splits the buffer at newlines, trims leading spaces and tabs and trailing spaces, tabs and CRs
// from each piece, drops blank pieces and joins the rest with one space; for example "  bad
// value\r\n\nuse 1-4\n" gives "bad value use 1-4". The buffer is cleared, so the next take starts
// empty.
std::string take_engine_messages() {
    std::string line;
    size_t start = 0;
    while (start < engine_messages.size()) {
        size_t end = engine_messages.find('\n', start);
        if (end == std::string::npos)
            end = engine_messages.size();
        std::string part = engine_messages.substr(start, end - start);
        const size_t first = part.find_first_not_of(" \t");
        // Whenever `first` is found, some non-blank character exists, so `last` is found too and
        // the substring length stays positive.
        const size_t last = part.find_last_not_of(" \t\r");
        if (first != std::string::npos) {
            if (!line.empty())
                line += ' ';
            line += part.substr(first, last - first + 1);
        }
        // A trailing newline moves start past the end, so it yields no extra empty piece.
        start = end + 1;
    }
    engine_messages.clear();
    return line;
}

// The engine's change-approval callback: returning 1 approves every change it proposes, so a run
// never waits for an answer.
int accept_every_change(int, twgpxe_option_ref*) {
    return 1;
}

// The engine over a port's images, released on every path, with the words
// it reads (it keeps pointers to them).
struct engine_owner {
    twgpxe_context* ctxt = nullptr;
    // The engine is handed pointers into these strings, so `words` must not change once word_ptrs
    // is built; the object lives as long as the context it owns.
    std::vector<std::string> words;
    std::vector<const char*> word_ptrs;
    engine_owner() = default;
    // Copies are refused because a copy would call twgpxe_fini on the same context twice and would
    // keep pointers into the other object's strings.
    engine_owner(const engine_owner&) = delete;
    engine_owner& operator=(const engine_owner&) = delete;
    ~engine_owner() {
        if (ctxt != nullptr)
            twgpxe_fini(ctxt);
    }
};

// One adapter as the plan goes: its record with the partitions as the plan
// has them stored so far.
struct adapter_work {
    nv_store* store = nullptr; // the adapter's connection
    // Points into the snapshot given to plan_desired_state, which must outlive the work and the
    // plan, since planned writes keep pointers to its partition bytes.
    const adapter_record* live = nullptr;
    // A copy of the live record; each run stores its new partition bytes here, so later runs and
    // settings reads see the plan so far.
    adapter_record record;
    std::vector<twu_device*> devs;          // beside record.ports
    std::vector<std::string> written_order; // partition names in the order first written
    // Set by plan_port_mode; it makes words_for ask for kept settings again and makes list_changes
    // mark unwished changes as caused by the port-mode change.
    bool port_mode_changed = false;
};

// Adapter-wide partitions are filed with an empty port, so callers pass "" for them; the first
// match is returned.
partition_image* find_part(adapter_record& adapter, part_kind kind, const std::string& port) {
    for (partition_image& part : adapter.partitions)
        if (part.kind == kind && part.port == port)
            return &part;
    return nullptr;
}

// Families with one boot-ROM partition per port file it under the port's interface name; otherwise
// every port shares the one partition with no owner.
partition_image* bootrom_of(adapter_work& w, size_t i) {
    const std::string owner = bootrom_partition_per_port(w.record.pci_device_id)
                                  ? w.record.ports[i].netif
                                  : std::string();
    return find_part(w.record, part_kind::bootrom_cfg, owner);
}

// Stores a partition's new bytes as twboot's write would leave them.
void store(adapter_work& w, partition_image& part, std::vector<uint8_t> bytes) {
    // Identical bytes change nothing and schedule no write, so a run that leaves a partition as it
    // was adds nothing to the plan.
    if (bytes == part.bytes)
        return;
    part.bytes = std::move(bytes);
    const std::string name = describe_partition(w.record, part);
    // Each partition name is listed once, at its first write, however often later runs store it
    // again; list_writes writes in this order.
    if (std::find(w.written_order.begin(), w.written_order.end(), name) == w.written_order.end())
        w.written_order.push_back(name);
}

// Where a port's block sits in its partition.
struct block_region {
    size_t offset = 0;
    size_t length = 0;
};

// With a single physical function the block starts at 0 and is at most TWGPXE_EXPCFG_SIZE long,
// clamped to the partition; otherwise the port's slot is port_index × cfg_length. With cfg_length
// 4096 and port_index 2, the region is offset 8192, length 4096, and needs a partition of at least
// 12288 bytes. An unknown layout, an index past num_pfs or a slot past the end gives no region.
std::optional<block_region> region_of(const adapter_work& w, size_t i, size_t partition_size) {
    tw_expcfg_param layout{};
    if (get_expcfg_params_of(w.record.pci_device_id, &layout) != 0)
        return std::nullopt;
    if (layout.num_pfs == 1)
        return block_region{0, std::min<size_t>(partition_size, TWGPXE_EXPCFG_SIZE)};
    const unsigned index = w.record.ports[i].port_index;
    const block_region region{index * layout.cfg_length, layout.cfg_length};
    if (index >= layout.num_pfs || region.offset + region.length > partition_size)
        return std::nullopt;
    return region;
}

// The images of one port's run, loaded as twboot loads them.
struct port_images {
    std::vector<uint8_t> block;  // 4096 bytes
    std::vector<uint8_t> dyncfg; // the adapter's, with the port's VPD item mended
    // A copy taken after the VPD mend, so run_port detects only what the engine itself changed,
    // not the mend.
    std::vector<uint8_t> dyncfg_loaded;
    // Kept so run_port can put the updated block back where it was read from.
    block_region region;
};

// Loads exactly what the engine needs for port `i`: the port's block out of its boot-ROM partition
// and a mended copy of the adapter's dynamic configuration, failing with a message when either is
// absent or does not validate.
std::string load_images(adapter_work& w, size_t i, port_images& images) {
    const std::string& netif = w.record.ports[i].netif;
    const partition_image* bootrom = bootrom_of(w, i);
    if (!w.record.ports[i].bootrom || bootrom == nullptr || bootrom->bytes.empty())
        return netif + ": the port has no boot-ROM configuration";
    const auto region = region_of(w, i, bootrom->bytes.size());
    // Only the port's slice of the partition is passed, so load_port_block sees one block whatever
    // the layout.
    if (!region ||
        !load_port_block(
            std::span<const uint8_t>(bootrom->bytes).subspan(region->offset, region->length),
            images.block))
        return netif + ": the boot-ROM configuration block does not validate";
    images.region = *region;
    const partition_image* dyn = find_part(w.record, part_kind::dynamic_cfg, "");
    if (dyn == nullptr || !partition_validates(*dyn, w.record.pci_device_id))
        return "adapter " + w.record.serial + ": the dynamic configuration does not validate";
    images.dyncfg = dyn->bytes;
    // The mend works on the copy alone; the stored dynamic configuration changes only if run_port
    // later stores it.
    if (dynamic_cfg_mend_port_vpd(images.dyncfg.data(), images.dyncfg.size(), w.devs[i]) !=
        nv_io_outcome::ok)
        return "adapter " + w.record.serial + ": the dynamic configuration has no room for the " +
               netif + " VPD block";
    images.dyncfg_loaded = images.dyncfg;
    return {};
}

// Copies the words into `engine` so the pointers the engine keeps stay valid for as long as the
// context; the pointer list ends with nullptr, while the count passed leaves that terminator out.
std::string open_engine(adapter_work& w, size_t i, port_images& images,
                        const std::vector<std::string>& words, engine_owner& engine) {
    // The engine is started with an explicit firmware subtype, so an adapter whose subtype was not
    // read cannot be planned.
    if (!w.record.mcfw_subtype)
        return "adapter " + w.record.serial + ": the controller firmware subtype is unknown";
    engine.words = words;
    for (const std::string& word : engine.words)
        engine.word_ptrs.push_back(word.c_str());
    engine.word_ptrs.push_back(nullptr);
    // Cleared here so the next take_engine_messages returns only what this context said.
    engine_messages.clear();
    engine.ctxt = twgpxe_init_with_subtype(
        w.devs[i]->pci_device_id, w.devs[i]->port_index, *w.record.mcfw_subtype,
        images.block.data(), TWGPXE_EXPCFG_SIZE, images.dyncfg.data(),
        static_cast<int>(images.dyncfg.size()), engine.word_ptrs.data(),
        static_cast<int>(engine.words.size()), collect_message, twgpxe_lt_error | twgpxe_lt_warning,
        accept_every_change);
    // A null context is reported as lack of memory; no other cause is told apart here.
    if (engine.ctxt == nullptr)
        return "out of memory";
    return {};
}

bool older_than(const firmware_version& v, const firmware_version& min) {
    return std::tie(v.a, v.b, v.c, v.d) < std::tie(min.a, min.b, min.c, min.d);
}

// The controller firmware version twboot checks: the bundle metadata's,
// else the one recorded in the dynamic configuration.
std::string cedar_firmware_problem(adapter_work& w, size_t i) {
    firmware_version v{};
    // When the bundle metadata has no version, the dotted text is parsed; parts it cannot read
    // stay 0, so "1.4" becomes 1.4.0.0.
    if (!bundle_meta_get_version(*w.store, w.devs[i], IMAGE_TYPE_MCFW, &v)) {
        unsigned a = 0, b = 0, c = 0, d = 0;
        std::sscanf(w.record.firmware_version.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
        // Each parsed part is narrowed to 16 bits to fit firmware_version.
        v = {static_cast<uint16_t>(a), static_cast<uint16_t>(b), static_cast<uint16_t>(c),
             static_cast<uint16_t>(d)};
    }
    if (!older_than(v, cedar_min_mcfw_version))
        return {};
    const firmware_version& min = cedar_min_mcfw_version;
    return "adapter " + w.record.serial + ": controller firmware " + std::to_string(v.a) + "." +
           std::to_string(v.b) + "." + std::to_string(v.c) + "." + std::to_string(v.d) +
           " is older than " + std::to_string(min.a) + "." + std::to_string(min.b) + "." +
           std::to_string(min.c) + "." + std::to_string(min.d) +
           "; its settings cannot be changed until the firmware is updated";
}

// Copies the context's boot-image into every block of the adapter, as
// twboot does after a run that changed it.
std::string sync_boot_image(adapter_work& w, twgpxe_context* ctxt) {
    // Multi-function layouts keep every port's block in one shared partition, so the whole
    // partition is copied, synchronised across num_pfs slots of cfg_length and stored once.
    tw_expcfg_param layout{};
    if (get_expcfg_params_of(w.record.pci_device_id, &layout) != 0)
        return "adapter " + w.record.serial + ": unknown boot-ROM layout";
    if (layout.num_pfs > 1) {
        partition_image* part = bootrom_of(w, 0);
        if (part == nullptr)
            return "adapter " + w.record.serial + ": no boot-ROM configuration partition";
        std::vector<uint8_t> bytes = part->bytes;
        if (const int rc =
                twgpxe_sync_boot_image_in_slots(ctxt, bytes, layout.cfg_length, layout.num_pfs);
            rc != 0)
            return "adapter " + w.record.serial + ": boot-image cannot be copied to every block";
        store(w, *part, std::move(bytes));
        return {};
    }
    // Otherwise each port with a boot ROM has its own partition; its first TWGPXE_EXPCFG_SIZE
    // bytes, zero-padded when shorter, are synchronised, and that block becomes the partition's
    // stored bytes.
    for (size_t j = 0; j < w.record.ports.size(); j++) {
        partition_image* part = bootrom_of(w, j);
        if (!w.record.ports[j].bootrom || part == nullptr || part->bytes.empty())
            continue;
        std::vector<uint8_t> block(TWGPXE_EXPCFG_SIZE, 0);
        std::copy_n(part->bytes.begin(), std::min(part->bytes.size(), block.size()), block.begin());
        if (twgpxe_sync_boot_image_in_buffer(ctxt, block.data(), TWGPXE_EXPCFG_SIZE, 1) != 0)
            return w.record.ports[j].netif + ": boot-image cannot be copied into its block";
        store(w, *part, std::move(block));
    }
    return {};
}

enum class run_kind {
    normal,    // the words alone
    reset,     // the port's own settings reset, as a port-mode change does to every port
    port_mode, // reset, then the words with the port-mode change
};

// One port's run as twboot makes it, on the plan's images. Empty when it
// went through, else what stopped it.
std::string run_port(adapter_work& w, size_t i, const std::vector<std::string>& words,
                     run_kind kind) {
    const std::string& netif = w.record.ports[i].netif;
    // Every run reloads its images from w.record, so it starts from the bytes earlier runs of this
    // plan stored, not from the live adapter.
    port_images images;
    if (std::string e = load_images(w, i, images); !e.empty())
        return e;
    engine_owner engine;
    if (std::string e = open_engine(w, i, images, words, engine); !e.empty())
        return e;
    twgpxe_context* ctxt = engine.ctxt;
    // The firmware version gates only runs with words; a reset run, which has none, goes ahead on
    // old firmware.
    if (!words.empty() && twu_device_type(w.record.pci_device_id) == TWU_DEVICE_TYPE_CEDAR)
        if (std::string e = cedar_firmware_problem(w, i); !e.empty())
            return e;
    // The block is validated first and then the whole configuration, each failure giving its own
    // message.
    if (!twgpxe_validate_config_block(ctxt, 1))
        return netif + ": the boot-ROM configuration block does not validate";
    if (twgpxe_validate(ctxt) != 0)
        return netif + ": " + take_engine_messages();
    // Reset and port-mode runs both clear the port's own settings before anything else; a normal
    // run skips this step.
    if (kind != run_kind::normal && twgpxe_clear_per_port_settings(ctxt) != 0)
        return netif + ": its own settings cannot be reset for the port-mode change " +
               take_engine_messages();
    if (kind == run_kind::port_mode) {
        const twgpxe_option_ref* mode = twgpxe_find_option_by_name(ctxt, "port-mode");
        // The mode is refused only when the engine validated the word and then reports EOPNOTSUPP
        // for it; other results go on to the update.
        if (mode != nullptr && mode->validated &&
            gpxe_port_mode_valid(ctxt, mode->data.u32) == EOPNOTSUPP)
            return netif + ": port-mode: the requested port mode is not supported on this adapter";
    }
    // The engine was given pointers into images.block and images.dyncfg, so the update changes
    // those buffers in place.
    if (const int rc = twgpxe_update(ctxt); rc != 0) {
        const std::string why = take_engine_messages();
        return netif + ": the settings cannot be applied" + (why.empty() ? "" : ": " + why);
    }
    // The partition cannot be missing here, since load_images already found it for this port.
    partition_image* bootrom = bootrom_of(w, i);
    std::vector<uint8_t> partition = bootrom->bytes;
    // Only the port's region is replaced, so the other ports' slots in a shared partition keep the
    // bytes earlier runs stored.
    std::copy_n(images.block.begin(), images.region.length,
                partition.begin() + static_cast<std::ptrdiff_t>(images.region.offset));
    store(w, *bootrom, std::move(partition));
    // A dynamic configuration that differs only in its generation is not stored, so a run that
    // changes nothing there adds no write for it.
    if (!dynamic_cfg_same_but_generation(images.dyncfg, images.dyncfg_loaded)) {
        // Each write of the dynamic configuration raises its generation, so
        // the firmware takes the newest copy.
        const uint32_t generation =
            tlv_get_partition_generation(images.dyncfg.data(), images.dyncfg.size());
        // The generation is raised by one from the loaded copy, for example 7 to 8, before the
        // bytes are stored.
        if (dynamic_cfg_set_generation(images.dyncfg.data(), images.dyncfg.size(),
                                       generation + 1) != 0)
            return "adapter " + w.record.serial + ": the dynamic configuration does not validate";
        store(w, *find_part(w.record, part_kind::dynamic_cfg, ""), std::move(images.dyncfg));
    }
    // The sync runs after both stores, so it reads the block this run just put back.
    if (twgpxe_boot_image_sync_required(ctxt))
        return sync_boot_image(w, ctxt);
    return {};
}

// The adapter-wide checks twboot runs on the last port it configures.
std::string run_adapter_checks(adapter_work& w, size_t i) {
    // Opens an engine with no words on the planned images, so run_global_checks judges the end
    // result of every run on the adapter.
    port_images images;
    if (std::string e = load_images(w, i, images); !e.empty())
        return e;
    engine_owner engine;
    if (std::string e = open_engine(w, i, images, {}, engine); !e.empty())
        return e;
    if (run_global_checks(engine.ctxt) != 0)
        return "adapter " + w.record.serial + ": " + take_engine_messages();
    return {};
}

// --- What is wanted, port by port -------------------------------------------------------

// A wanted setting checked by the engine: its value in the engine's own word.
struct wish {
    std::string name;
    std::string word;      // as given
    std::string canonical; // as the engine reads it back
    std::string source;    // where it was asked for, for messages
    // Index into the adapter's ports; port_to_change tries it first for an adapter-wide setting.
    size_t via = 0;        // the port it was given through
    bool kept = false;     // the live value, carried by a shown document: not demanded
};

struct adapter_wishes {
    // Indexed by port position in the record, sized to the port count before any wish is filed.
    std::vector<std::vector<wish>> own; // per port
    std::vector<wish> wide;             // adapter-wide settings
};

// Wraps one record in a snapshot so settings_of reads it; called again after each run, it reflects
// the planned bytes, and callers index the result by port position.
std::vector<port_settings> every_setting_of(const adapter_record& record) {
    snapshot one;
    one.adapters.push_back(record);
    return settings_of(one, setting_order::table);
}

// The first setting with that name wins; an absent setting gives nullopt, which compares unequal
// to any canonical value and so counts as differing.
std::optional<std::string> value_of(const port_settings& port, const std::string& name) {
    for (const setting& s : port.settings)
        if (s.name == name)
            return s.value;
    return std::nullopt;
}

// Checks one name=value against the port's family and the engine's
// validation; fills the wish. Empty when it passes.
std::string check_word(adapter_work& w, size_t i, const wanted_setting& want, wish& out,
                       bool& adapter_wide) {
    const std::string where = w.record.ports[i].netif + ": " + want.name;
    // The name is joined into one name=value word, so an empty name, an '=' or whitespace in it
    // would change what the engine parses.
    if (want.name.empty() || want.name.find('=') != std::string::npos ||
        want.name.find_first_of(" \t\r\n") != std::string::npos)
        return where + ": not a setting name";
    if (want.value.empty())
        return where + ": no value given";
    port_images images;
    if (std::string e = load_images(w, i, images); !e.empty())
        return e;
    const std::string word = want.name + "=" + want.value;
    engine_owner engine;
    if (std::string e = open_engine(w, i, images, {word}, engine); !e.empty())
        return e;
    twgpxe_option_ref* ref = twgpxe_find_option_by_name(engine.ctxt, want.name.c_str());
    // An option without a name counts as unknown, like one the engine does not find at all.
    if (ref == nullptr || ref->option->name == nullptr || ref->option->name[0] == '\0')
        return where + ": unknown setting";
    if (twgpxe_option_location_for_dev(engine.ctxt, ref) == twgpxe_location_nonexistent)
        return where + ": " + family_name(w.record.pci_device_id) +
               " adapters do not have this setting";
    // Validation is where a bad value is caught; the engine's own messages become the reason
    // given.
    if (twgpxe_validate(engine.ctxt) != 0)
        return where + ": " + take_engine_messages();
    // The engine's spelling of the name and its read-back value are stored, so later comparisons
    // match what settings_of shows.
    out.name = ref->option->name;
    out.word = word;
    out.canonical = setting_value_word(ref);
    out.via = i;
    // A setting cleared globally is adapter-wide; any other clear scope makes it one of the port's
    // own.
    adapter_wide = ref->option->clear_scope == twgpxe_cs_global;
    return {};
}

// Adds a wish to a list unless the same setting is there; a different value
// for it is an error.
std::string add_wish(std::vector<wish>& list, wish item, const std::string& owner) {
    for (const wish& known : list) {
        if (known.name != item.name)
            continue;
        if (known.canonical == item.canonical)
            return {};
        return owner + ": " + item.name + ": given as " + known.canonical + " (" + known.source +
               ") and as " + item.canonical + " (" + item.source + ")";
    }
    list.push_back(std::move(item));
    return {};
}

bool port_matches(const port_record& port, const std::string& key) {
    if (key == port.netif)
        return true;
    // 17 characters of a colon-separated MAC plus the terminator; a key that does not normalise as
    // a MAC matches no port by address.
    char normal[18];
    return normalise_mac_addr(key.c_str(), normal) != nullptr && port.mac == normal;
}

struct port_ref {
    size_t adapter;
    size_t port;
};

// The first match in adapter order, then port order, is returned.
std::optional<port_ref> find_port(const std::vector<adapter_work>& works, const std::string& key) {
    for (size_t a = 0; a < works.size(); a++)
        for (size_t p = 0; p < works[a].record.ports.size(); p++)
            if (port_matches(works[a].record.ports[p], key))
                return port_ref{a, p};
    return std::nullopt;
}

// The adapter of a key: its serial number, or one of its ports.
std::optional<size_t> find_adapter(const std::vector<adapter_work>& works, const std::string& key) {
    for (size_t a = 0; a < works.size(); a++)
        if (!works[a].record.serial.empty() && works[a].record.serial == key)
            return a;
    if (const auto port = find_port(works, key))
        return port->adapter;
    return std::nullopt;
}

// The ports of an adapter whose settings can be read, in list order.
std::vector<size_t> usable_ports(const adapter_work& w) {
    std::vector<size_t> ports;
    const std::vector<port_settings> now = every_setting_of(w.record);
    for (size_t i = 0; i < now.size(); i++)
        if (now[i].state == port_state::ok)
            ports.push_back(i);
    return ports;
}

// Files one wanted setting of a target under the port or the adapter. With
// `keep_if_same`, a setting that already has the wanted value on that port is
// filed as kept: it is put back after a port-mode change resets it, but not
// demanded where the other wishes imply another value for it.
void file_wish(adapter_work& w, adapter_wishes& wishes, size_t port, const wanted_setting& want,
               const std::string& source, std::vector<std::string>& problems,
               bool keep_if_same = false) {
    // A failed check is filed as a problem and the wish is dropped, so planning stops before any
    // run.
    wish item;
    bool adapter_wide = false;
    if (std::string e = check_word(w, port, want, item, adapter_wide); !e.empty()) {
        problems.push_back(e);
        return;
    }
    // Kept only for a shown document, and only when the port's value already equals the canonical
    // one.
    item.kept =
        keep_if_same && value_of(every_setting_of(w.record)[port], item.name) == item.canonical;
    item.source = source;
    // Adapter-wide wishes share one list per adapter, so the same setting given through two ports
    // with different values is reported as a conflict.
    std::string e = adapter_wide ? add_wish(wishes.wide, item, "adapter " + w.record.serial)
                                 : add_wish(wishes.own[port], item, w.record.ports[port].netif);
    if (!e.empty())
        problems.push_back(e);
}

std::string check_claim(const std::vector<adapter_work>& works, const claimed_adapter& claim) {
    const auto a = find_adapter(works, claim.serial);
    // find_adapter also matches by port name; requiring the serial itself makes a claim name its
    // adapter by serial only.
    if (!a || works[*a].record.serial != claim.serial)
        return "adapter " + claim.serial + " is not on the server";
    const adapter_record& r = works[*a].record;
    // These values are compared with the document's JSON values, types included, so an identity is
    // met only where the formatting here gives equal JSON.
    const json found = {{"family", family_name(r.pci_device_id)},
                        {"pci_device_id", hex_id(r.pci_device_id, 8)},
                        {"pci_subsystem_id", hex_id(r.pci_subsystem_id, 8)},
                        {"mcfw_subtype", r.mcfw_subtype ? json(*r.mcfw_subtype) : json(nullptr)}};
    for (const auto& [field, value] : claim.identity.items())
        if (found[field] != value)
            return "identity mismatch on adapter " + claim.serial + ": " + field + " is " +
                   found[field].dump() + " on the server, " + value.dump() + " in the document";
    // Each claimed port must be found and belong to the same adapter as the serial.
    for (const std::string& name : claim.ports) {
        const auto port = find_port(works, name);
        if (!port || port->adapter != *a)
            return "identity mismatch on adapter " + claim.serial + ": port " + name +
                   " is not one of its ports on the server";
    }
    return {};
}

// --- Planning ------------------------------------------------------------------------------

// The port through which an adapter-wide setting is to change, or none when
// every usable port has the wanted value: the port it was given through if
// that port differs, else the first that does.
std::optional<size_t> port_to_change(const std::vector<port_settings>& now,
                                     const std::vector<size_t>& usable, const wish& item) {
    auto differs = [&](size_t i) {
        return now[i].state == port_state::ok && value_of(now[i], item.name) != item.canonical;
    };
    if (differs(item.via))
        return item.via;
    for (size_t i : usable)
        if (differs(i))
            return i;
    return std::nullopt;
}

// The words a port's run takes now: its own settings that differ, and the
// adapter-wide ones that are to change through it.
std::vector<std::string> words_for(const adapter_work& w, const adapter_wishes& wishes, size_t i) {
    const std::vector<port_settings> now = every_setting_of(w.record);
    const std::vector<size_t> usable = usable_ports(w);
    // A kept setting is only put back where a port-mode change reset it; else
    // it moves only as the engine makes it follow the other settings.
    auto asked = [&](const wish& item) { return !item.kept || w.port_mode_changed; };
    std::vector<std::string> words;
    for (const wish& item : wishes.own[i])
        if (asked(item) && value_of(now[i], item.name) != item.canonical)
            words.push_back(item.word);
    for (const wish& item : wishes.wide)
        if (asked(item) && item.name != "port-mode" && port_to_change(now, usable, item) == i)
            words.push_back(item.word);
    return words;
}

// Only the port-mode value on the port it was given through decides whether there is a change; an
// equal value leaves the plan untouched.
std::string plan_port_mode(adapter_work& w, const adapter_wishes& wishes) {
    const auto mode = std::find_if(wishes.wide.begin(), wishes.wide.end(),
                                   [](const wish& item) { return item.name == "port-mode"; });
    if (mode == wishes.wide.end())
        return {};
    const std::vector<port_settings> now = every_setting_of(w.record);
    if (value_of(now[mode->via], "port-mode") == mode->canonical)
        return {};
    w.port_mode_changed = true;
    // Every port of the adapter first loses its own settings, then the port
    // the change was given through runs with it.
    for (size_t i = 0; i < w.record.ports.size(); i++) {
        const partition_image* bootrom = bootrom_of(w, i);
        if (!w.record.ports[i].bootrom || bootrom == nullptr || bootrom->bytes.empty())
            continue;
        if (std::string e = run_port(w, i, {}, run_kind::reset); !e.empty())
            return e;
    }
    // The mode word comes first, followed by the via port's other words, worked out after the
    // resets and with port_mode_changed set, so kept settings are asked for again.
    std::vector<std::string> words = {mode->word};
    for (const std::string& word : words_for(w, wishes, mode->via))
        words.push_back(word);
    return run_port(w, mode->via, words, run_kind::port_mode);
}

// Whether every wish holds on the planned images; else what does not.
void check_reached(const adapter_work& w, const adapter_wishes& wishes,
                   std::vector<std::string>& problems) {
    // Read from the planned bytes, so this reports what the runs would actually leave, including
    // values the engine moved after the asked-for ones.
    const std::vector<port_settings> after = every_setting_of(w.record);
    auto check = [&](size_t i, const wish& item) {
        const auto value = value_of(after[i], item.name);
        // A kept setting is not demanded, so a different final value for it is no problem.
        if (value != item.canonical && !item.kept)
            problems.push_back(after[i].port + ": " + item.name + ": would be " +
                               value.value_or("(not shown)") + " after the change, not " +
                               item.canonical);
    };
    for (size_t i = 0; i < wishes.own.size(); i++)
        for (const wish& item : wishes.own[i])
            check(i, item);
    // Adapter-wide wishes must hold on every ok port, not only the one they ran through.
    for (const wish& item : wishes.wide)
        for (size_t i = 0; i < after.size(); i++)
            if (after[i].state == port_state::ok)
                check(i, item);
}

std::string plan_adapter(adapter_work& w, const adapter_wishes& wishes) {
    if (std::string e = plan_port_mode(w, wishes); !e.empty())
        return e;
    // Only runs made by this loop set it, so an adapter changed by plan_port_mode alone gets no
    // separate adapter checks.
    std::optional<size_t> last_run;
    for (size_t i = 0; i < w.record.ports.size(); i++) {
        // Worked out again for each port, so a port already brought to its values by the port-mode
        // run asks for nothing.
        const std::vector<std::string> words = words_for(w, wishes, i);
        if (words.empty())
            continue;
        if (std::string e = run_port(w, i, words, run_kind::normal); !e.empty())
            return e;
        last_run = i;
    }
    // The adapter-wide checks run once, on the last port that ran, after every change is in place.
    if (last_run)
        return run_adapter_checks(w, *last_run);
    return {};
}

// Kept wishes do not count as asked for, so changes to them read as implied or caused by a
// port-mode change.
bool wished(const adapter_wishes& wishes, size_t port, const std::string& name) {
    auto named = [&](const wish& item) { return item.name == name && !item.kept; };
    return std::any_of(wishes.wide.begin(), wishes.wide.end(), named) ||
           std::any_of(wishes.own[port].begin(), wishes.own[port].end(), named);
}

void list_changes(const adapter_work& w, const adapter_wishes& wishes,
                  std::vector<planned_change>& out) {
    // The diff compares the live record with the planned one, so it lists every setting the runs
    // changed, whether asked for or not.
    const std::vector<port_settings> before = every_setting_of(*w.live);
    const std::vector<port_settings> after = every_setting_of(w.record);
    const std::vector<setting_change> changes = diff_settings(before, after);
    for (const setting_change& c : changes) {
        size_t port = 0;
        // A change on a port not found in the planned list leaves port equal to after.size(), and
        // such a change counts as wished.
        while (port < after.size() && after[port].port != c.port)
            port++;
        const twgpxe_option_data* option = nullptr;
        // Scans the option table up to but not including its last entry; a later entry with the
        // same name replaces an earlier match.
        for (int k = 0; k + 1 < twgpxe_option_count; k++)
            if (options[k].name != nullptr && c.name == options[k].name)
                option = &options[k];
        planned_change change;
        change.port = c.port;
        change.adapter = w.record.serial;
        change.setting = c.name;
        change.adapter_wide = option != nullptr && option->clear_scope == twgpxe_cs_global;
        change.before = c.old_value;
        change.after = c.new_value;
        change.reboot = twgpxe_needs_cold_reboot(c.name.c_str()) != 0;
        const bool is_wished = port >= after.size() || wished(wishes, port, c.name);
        // Outside a port-mode change every change is requested; inside one, only those a wish
        // asked for, the rest being resets.
        change.requested = is_wished || !w.port_mode_changed;
        out.push_back(change);
    }
    // What no wish asked for, outside a port-mode change, the engine made
    // follow from the settings that were asked for.
    std::vector<std::string> causes;
    // `out` may hold changes of earlier adapters, so only this adapter's are considered; the
    // causes are the wished settings that changed, each listed once.
    for (const planned_change& c : out)
        if (c.adapter == w.record.serial && c.requested)
            for (size_t port = 0; port < after.size(); port++)
                if (after[port].port == c.port && wished(wishes, port, c.setting) &&
                    std::find(causes.begin(), causes.end(), c.setting) == causes.end())
                    causes.push_back(c.setting);
    // A requested change no wish asked for gets every cause of its adapter, so an engine-implied
    // change names all the wished settings that moved.
    for (planned_change& c : out) {
        if (c.adapter != w.record.serial || !c.requested)
            continue;
        size_t port = 0;
        while (port < after.size() && after[port].port != c.port)
            port++;
        if (port < after.size() && !wished(wishes, port, c.setting))
            c.implied_by = causes;
    }
}

// The adapter's partitions whose bytes the plan changed, taken out of its
// record: the plan is the only copy of the new bytes from here on.
void list_writes(adapter_work& w, std::vector<planned_write>& out) {
    // Writes follow the order of first change; a partition changed and then changed back to its
    // live bytes is skipped.
    for (const std::string& name : w.written_order) {
        for (partition_image& part : w.record.partitions) {
            if (describe_partition(w.record, part) != name)
                continue;
            const partition_image* before = nullptr;
            for (const partition_image& old : w.live->partitions)
                if (old.kind == part.kind && old.port == part.port)
                    before = &old;
            if (before == nullptr || before->bytes == part.bytes)
                continue;
            planned_write write;
            write.name = name;
            write.adapter = w.record.serial;
            write.kind = part.kind;
            // Points into the live snapshot, so that snapshot must outlive the plan; write_one
            // compares against it before writing.
            write.live = &before->bytes;
            // The bytes are moved out, leaving the record's copy empty; plan_desired_state then
            // drops the record's partitions.
            write.bytes = std::move(part.bytes);
            // Adapter-wide partitions are written through the first port's device; a partition
            // owned by a port goes through that port's device.
            write.dev = w.devs.front();
            for (size_t i = 0; i < w.record.ports.size(); i++)
                if (!part.port.empty() && w.record.ports[i].netif == part.port)
                    write.dev = w.devs[i];
            out.push_back(std::move(write));
        }
    }
}

} // namespace

// The document must be an object with format 1 and no members but format, ports and adapters; an
// unknown member is refused rather than skipped.
std::string parse_desired_state(const json& doc, desired_state& out) {
    if (!doc.is_object() || !doc.contains("format") || doc["format"] != 1)
        return "not a desired-state document of format 1";
    for (const auto& [key, value] : doc.items())
        if (key != "format" && key != "ports" && key != "adapters")
            return "unknown member \"" + key + "\"";
    // An adapters array marks a shown document, whose ports sit inside its adapters, so a
    // top-level ports member beside it is refused.
    if (doc.contains("adapters") && doc["adapters"].is_array()) {
        if (doc.contains("ports"))
            return "a shown document has its ports inside its adapters";
        return read_shown(doc["adapters"], out);
    }
    // The ports map is read first, and its first error stops the adapters map from being read.
    if (std::string e = read_targets(doc, "ports", out.ports); !e.empty())
        return e;
    return read_targets(doc, "adapters", out.adapters);
}

std::vector<std::string> plan_desired_state(const twnv_links& links, const desired_state& wanted,
                                            const snapshot& live, const device_list& devices,
                                            apply_plan& plan) {
    std::vector<std::string> problems;
    std::vector<adapter_work> works;
    // Each live adapter needs a device for every port; if any is lost, the adapter is reported and
    // left out of planning.
    for (const adapter_record& adapter : live.adapters) {
        adapter_work w;
        w.live = &adapter;
        w.record = adapter;
        for (const port_record& port : adapter.ports)
            w.devs.push_back(find_device(devices, port.netif));
        if (std::find(w.devs.begin(), w.devs.end(), nullptr) != w.devs.end() || w.devs.empty()) {
            problems.push_back("adapter " + adapter.serial + ": a port went away");
            continue;
        }
        // One connection serves the whole adapter, taken from its first port's device.
        w.store = &links.store_of(w.devs.front());
        works.push_back(std::move(w));
    }
    for (const claimed_adapter& claim : wanted.claims)
        if (std::string e = check_claim(works, claim); !e.empty())
            problems.push_back(e);
    // Planning stops here when an adapter was lost or a claim failed, so no wish is checked
    // against an adapter whose identity is unsure.
    if (!problems.empty())
        return problems;

    std::vector<adapter_wishes> wishes(works.size());
    for (size_t a = 0; a < works.size(); a++)
        wishes[a].own.resize(works[a].record.ports.size());
    for (const wanted_target& target : wanted.ports) {
        const auto port = find_port(works, target.key);
        if (!port) {
            problems.push_back(target.key + ": no such port");
            continue;
        }
        adapter_work& w = works[port->adapter];
        const port_settings now = every_setting_of(w.record)[port->port];
        // A port that is not ok is refused only when settings are asked of it; an empty target for
        // it is accepted.
        if (now.state != port_state::ok && !target.settings.empty()) {
            problems.push_back(now.port + ": its settings cannot be changed (" +
                               port_state_name(now.state) + ")");
            continue;
        }
        for (const wanted_setting& want : target.settings)
            file_wish(w, wishes[port->adapter], port->port, want, now.port, problems,
                      wanted.shown_document);
    }
    for (const wanted_target& target : wanted.adapters) {
        const auto a = find_adapter(works, target.key);
        if (!a) {
            problems.push_back(target.key + ": no such adapter or port");
            continue;
        }
        adapter_work& w = works[*a];
        const std::vector<size_t> usable = usable_ports(w);
        if (usable.empty()) {
            if (!target.settings.empty())
                problems.push_back("adapter " + w.record.serial +
                                   ": no port of it has settings that can be changed");
            continue;
        }
        // Given through a port, the adapter's settings go through that port.
        size_t via = usable.front();
        if (const auto port = find_port(works, target.key);
            port && std::find(usable.begin(), usable.end(), port->port) != usable.end())
            via = port->port;
        const std::string source = "adapter " + target.key;
        for (const wanted_setting& want : target.settings) {
            wish probe;
            bool adapter_wide = false;
            // The probe learns the setting's scope on the via port: an adapter-wide one is filed
            // once through via, and a port's own one on every usable port, each port checked again
            // by file_wish.
            if (std::string e = check_word(w, via, want, probe, adapter_wide); !e.empty()) {
                problems.push_back(e);
                continue;
            }
            // A port's own setting given for the adapter is wanted on each port.
            for (size_t i : adapter_wide ? std::vector<size_t>{via} : usable)
                file_wish(w, wishes[*a], i, want, source, problems, wanted.shown_document);
        }
    }
    // Any wish problem refuses the whole document before the engine changes anything.
    if (!problems.empty())
        return problems;

    for (size_t a = 0; a < works.size(); a++) {
        adapter_work& w = works[a];
        // A failed adapter is reported and the rest are still planned, so all refusals are shown
        // together; the caller writes nothing when problems come back.
        if (std::string e = plan_adapter(w, wishes[a]); !e.empty()) {
            problems.push_back(e);
            continue;
        }
        check_reached(w, wishes[a], problems);
        if (w.port_mode_changed)
            plan.port_mode_adapters.push_back(w.record.serial);
        list_changes(w, wishes[a], plan.changes);
        list_writes(w, plan.writes);
        // The bytes have moved into the plan, so the record's partition list is emptied to free
        // it.
        w.record.partitions.clear();
        w.record.partitions.shrink_to_fit();
    }
    return problems;
}

namespace {

const char* store_name(part_kind kind) {
    return kind == part_kind::dynamic_cfg ? "dynamic configuration" : "boot-ROM configuration";
}

// A per-port boot-ROM partition is opened on its own device; other partitions are opened through
// the adapter's ports together.
nv_context* open_for_write(nv_store& store, const planned_write& write) {
    const nv_part_type type = nv_type_of(write.kind);
    if (write.kind == part_kind::bootrom_cfg &&
        bootrom_partition_per_port(write.dev->pci_device_id))
        return nv_memory_open(store, write.dev, type, 0).value;
    twu_device* opened = nullptr;
    return nv_memory_open_ports(store, write.dev, type, 0, &opened, false).value;
}

struct write_report {
    write_outcome outcome = write_outcome::failed;
    std::string problem; // when not written
};

// Writes one partition and checks it by reading it back.
write_report write_one(const twnv_links& links, const planned_write& write) {
    nv_store& store = links.store_of(write.dev);
    nv_context* handle = open_for_write(store, write);
    if (handle == nullptr)
        return {write_outcome::failed, write.name + ": cannot be opened; nothing written"};
    // The dynamic configuration is read in full; a boot-ROM partition is read as a whole of the
    // live size, so both reads compare like with like.
    const nv_whole_read how = write.kind == part_kind::dynamic_cfg
                                  ? nv_whole_read{}
                                  : nv_whole_read{true, write.live->size()};
    // Another writer may have changed it since it was read; writing over that
    // would lose their change silently.
    const std::vector<uint8_t>* now = nv_memory_content(store, handle, how).value;
    if (now == nullptr)
        return {write_outcome::failed,
                write.name + ": cannot be read again before writing; nothing written"};
    // A read-back that differs from the live bytes gives the outcome `changed` and writes nothing,
    // so the run can be repeated on fresh data.
    if (*now != *write.live)
        return {write_outcome::changed,
                write.name +
                    ": changed on the adapter since it was read; nothing written, run again"};
    // written, unverified and mismatch keep their own outcomes; every other result is reported as
    // a failed write.
    switch (nv_memory_write(store, handle, write.bytes, how, store_name(write.kind))) {
    case nv_write_result::written:
        return {write_outcome::written, {}};
    case nv_write_result::unverified:
        return {write_outcome::unverified, write.name + ": " + unverified_write_text};
    case nv_write_result::mismatch:
        return {write_outcome::mismatch, write.name + ": does not read back as written"};
    case nv_write_result::changed:
    case nv_write_result::refused:
    case nv_write_result::failed:
    case nv_write_result::absent:
        break;
    }
    return {write_outcome::failed, write.name + ": the write failed"};
}

} // namespace

namespace {

// Writes the planned partitions that connection `k` serves, adapter after
// adapter and each adapter's in the plan's order; after a failure no later
// partition of that adapter is written.
void write_over(const twnv_links& links, size_t k, const apply_plan& plan,
                std::vector<write_report>& reports) {
    std::set<std::string> failed_adapters;
    // Each write belongs to the one connection store_index names, and each thread has its own k,
    // so every slot of `reports` is set by exactly one thread.
    for (size_t i = 0; i < plan.writes.size(); i++) {
        const planned_write& write = plan.writes[i];
        if (links.store_index(write.dev) != k)
            continue;
        reports[i] = failed_adapters.count(write.adapter) != 0
                         ? write_report{write_outcome::failed,
                                        write.name + ": not written, since an earlier write to "
                                                     "its adapter failed"}
                         : write_one(links, write);
        // Any outcome other than written, unverified included, stops the remaining writes to that
        // adapter on this connection.
        if (reports[i].outcome != write_outcome::written)
            failed_adapters.insert(write.adapter);
        if (links.progress != nullptr)
            links.progress->done(write.name);
    }
}

} // namespace

write_results write_planned(const twnv_links& links, const apply_plan& plan, const char* verb) {
    // Every connection writes its own adapters at once with the others; what
    // happened is told afterwards in the plan's order, the same whatever the
    // timing was.
    std::vector<write_report> reports(plan.writes.size());
    if (links.progress != nullptr)
        links.progress->begin("writing partitions", plan.writes.size());
    std::vector<std::thread> writers;
    // Connections from 1 up get a thread each, while connection 0 is written on the calling
    // thread.
    for (size_t k = 1; k < links.stores.size(); k++)
        writers.emplace_back(write_over, std::cref(links), k, std::cref(plan), std::ref(reports));
    write_over(links, 0, plan, reports);
    // All threads are joined before the reports are read.
    for (std::thread& writer : writers)
        writer.join();
    if (links.progress != nullptr)
        links.progress->finish();

    write_results results;
    for (size_t i = 0; i < plan.writes.size(); i++) {
        const write_report& r = reports[i];
        results.outcomes.push_back(r.outcome);
        if (r.outcome == write_outcome::written) {
            if (verb != nullptr)
                out("%s %s (read back identical)\n", verb, plan.writes[i].name.c_str());
        } else {
            // Every write that did not succeed prints its problem; unverified writes are counted
            // apart, and changed or mismatched ones count as failed.
            error_line(r.problem);
            (r.outcome == write_outcome::unverified ? results.tally.unverified
                                                    : results.tally.failed)++;
        }
    }
    std::fflush(stdout);
    return results;
}

namespace {

// For example "eth0: x: 1 -> 2 (adapter-wide; needs a cold reboot)"; an absent value prints as
// "(none)" and the notes are joined with "; ".
std::string change_line(const planned_change& c) {
    std::string line = c.port + ": " + c.setting + ": " + c.before.value_or("(none)") + " -> " +
                       c.after.value_or("(none)");
    std::vector<std::string> notes;
    if (c.adapter_wide)
        notes.push_back("adapter-wide");
    if (!c.requested)
        notes.push_back("reset by the port-mode change");
    if (!c.implied_by.empty()) {
        std::string names;
        for (const std::string& name : c.implied_by)
            names.append(names.empty() ? "" : ", ").append(name);
        notes.push_back("implied by " + names);
    }
    if (c.reboot)
        notes.push_back("needs a cold reboot");
    for (size_t k = 0; k < notes.size(); k++)
        line += (k == 0 ? " (" : "; ") + notes[k];
    return line + (notes.empty() ? "\n" : ")\n");
}

json change_json(const planned_change& c) {
    json change = {{"port", c.port},
                   {"adapter", c.adapter},
                   {"setting", c.setting},
                   {"scope", c.adapter_wide ? "adapter" : "port"},
                   {"before", c.before ? json(*c.before) : json(nullptr)},
                   {"after", c.after ? json(*c.after) : json(nullptr)},
                   {"reboot", c.reboot},
                   {"cause", !c.requested            ? "port-mode"
                             : !c.implied_by.empty() ? "implied"
                                                     : "requested"}};
    if (c.requested && !c.implied_by.empty())
        change["implied_by"] = c.implied_by;
    return change;
}

// Looks at every change, not only those told_once keeps.
bool reboot_required(const apply_plan& plan) {
    return std::any_of(plan.changes.begin(), plan.changes.end(),
                       [](const planned_change& c) { return c.reboot; });
}

// The changes as apply tells them: an adapter-wide setting that changes
// alike on every port once, on the first.
std::vector<planned_change> told_once(const std::vector<planned_change>& all) {
    std::vector<planned_change> told;
    for (const planned_change& change : all) {
        const bool again = change.adapter_wide &&
                           std::any_of(told.begin(), told.end(), [&](const planned_change& o) {
                               return o.adapter_wide && o.adapter == change.adapter &&
                                      o.setting == change.setting && o.before == change.before &&
                                      o.after == change.after;
                           });
        if (!again)
            told.push_back(change);
    }
    return told;
}

// changed and mismatch are both told as failed, like the tally write_planned keeps.
const char* outcome_word(write_outcome outcome) {
    switch (outcome) {
    case write_outcome::written:
        return "written";
    case write_outcome::unverified:
        return "unverified";
    case write_outcome::changed:
    case write_outcome::mismatch:
    case write_outcome::failed:
        break;
    }
    return "failed";
}

// The document apply prints; `results` when it wrote, one per planned write.
json plan_json(const apply_plan& plan, bool changed, bool check,
               const write_results* results = nullptr) {
    json changes = json::array();
    for (const planned_change& c : told_once(plan.changes))
        changes.push_back(change_json(c));
    json doc = {{"format", 1},
                {"changed", changed},
                {"check", check},
                {"reboot_required", reboot_required(plan)},
                {"changes", changes}};
    if (results != nullptr) {
        json writes = json::array();
        // Bounded by both lists, so results shorter than the plan give only the entries they have.
        for (size_t i = 0; i < plan.writes.size() && i < results->outcomes.size(); i++) {
            const write_outcome o = results->outcomes[i];
            writes.push_back({{"partition", plan.writes[i].name},
                              {"result", outcome_word(o)},
                              {"verified", o == write_outcome::written}});
        }
        doc["writes"] = writes;
    }
    return doc;
}

// "-" reads standard input; a file is closed by its unique_ptr on every return, and parse errors
// are prefixed with the input's name.
std::string read_document(const std::string& path, json& doc) {
    const std::string what = path == "-" ? std::string("standard input") : path;
    std::string text;
    if (path == "-") {
        if (std::string e = read_json_input(stdin, what, text); !e.empty())
            return e;
    } else {
        const std::unique_ptr<std::FILE, decltype(&std::fclose)> file(
            std::fopen(path.c_str(), "rb"), &std::fclose);
        if (!file)
            return "cannot read " + path;
        if (std::string e = read_json_input(file.get(), what, text); !e.empty())
            return e;
    }
    if (std::string e = parse_json_input(text, doc); !e.empty())
        return what + ": " + e;
    return {};
}

// Every port of each adapter that holds a port the document names (or one
// of the -i ports), in the order the server lists them.
std::string ports_to_read(const desired_state& wanted, const device_list& devices,
                          const port_selection& only, std::vector<twu_device*>& ports) {
    std::vector<const twu_device*> adapters;
    // An adapter is represented by its master port's device, or the device itself when it has no
    // master.
    auto master_of = [](const twu_device* dev) {
        return dev->master_port != nullptr ? dev->master_port : dev;
    };
    auto add_adapter = [&](const twu_device* dev) {
        if (std::find(adapters.begin(), adapters.end(), master_of(dev)) == adapters.end())
            adapters.push_back(master_of(dev));
    };
    auto find_key = [&](const std::string& key, bool serial_too) -> const twu_device* {
        // With serial_too, a key equal to an adapter's serial number picks that adapter's device
        // before any port match.
        for (int i = 0; serial_too && i < devices.count; i++)
            if (key == master_of(&devices.devs[i])->serial_number)
                return &devices.devs[i];
        std::vector<twu_device*> found;
        // A key counts as a port only when select_ports reports no error and finds at least one
        // device.
        if (select_ports(devices, port_selection{{key}}, found).empty() && !found.empty())
            return found.front();
        return nullptr;
    };
    std::vector<twu_device*> chosen;
    // An error in the -i names stops the read before anything else is chosen.
    if (std::string e = select_ports(devices, only, chosen); !e.empty())
        return e;
    for (const wanted_target& target : wanted.ports)
        if (const twu_device* dev = find_key(target.key, false))
            add_adapter(dev);
    for (const wanted_target& target : wanted.adapters)
        if (const twu_device* dev = find_key(target.key, true))
            add_adapter(dev);
    for (const claimed_adapter& claim : wanted.claims)
        if (const twu_device* dev = find_key(claim.serial, true))
            add_adapter(dev);
    // With -i, adapters that hold none of the chosen ports are dropped, even when the document
    // names them.
    if (!only.names.empty())
        std::erase_if(adapters, [&](const twu_device* master) {
            return std::none_of(chosen.begin(), chosen.end(),
                                [&](const twu_device* dev) { return master_of(dev) == master; });
        });
    // Every port of each chosen adapter is read, in device-list order, since planning runs reach
    // all of them.
    for (int i = 0; i < devices.count; i++)
        if (std::find(adapters.begin(), adapters.end(), master_of(&devices.devs[i])) !=
            adapters.end())
            ports.push_back(&devices.devs[i]);
    return {};
}

// With -i, only what the document wants of the named ports and their
// adapters.
void keep_selected(desired_state& wanted, const snapshot& live, const port_selection& only,
                   const device_list& devices) {
    // With no -i names, the document is kept whole.
    if (only.names.empty())
        return;
    std::vector<twu_device*> chosen;
    select_ports(devices, only, chosen);
    auto chosen_port = [&](const std::string& key) {
        std::vector<twu_device*> found;
        return select_ports(devices, port_selection{{key}}, found).empty() && !found.empty() &&
               std::find(chosen.begin(), chosen.end(), found.front()) != chosen.end();
    };
    // Port targets survive only when their key resolves to one of the -i ports.
    std::erase_if(wanted.ports,
                  [&](const wanted_target& target) { return !chosen_port(target.key); });
    // A claim survives only when its adapter was read; the others cannot be checked and are left
    // out rather than reported.
    std::erase_if(wanted.claims, [&](const claimed_adapter& claim) {
        return std::none_of(live.adapters.begin(), live.adapters.end(),
                            [&](const adapter_record& a) { return a.serial == claim.serial; });
    });
    // Only the adapters of named ports were read: an adapter named by its
    // serial number or by any of its ports is one of them, or is left out.
    std::erase_if(wanted.adapters, [&](const wanted_target& target) {
        return std::none_of(
            live.adapters.begin(), live.adapters.end(), [&](const adapter_record& a) {
                return a.serial == target.key ||
                       std::any_of(a.ports.begin(), a.ports.end(), [&](const port_record& p) {
                           return port_matches(p, target.key);
                       });
            });
    });
}

// For two adapters it names them as "A1, B2".
std::string port_mode_question(const apply_plan& plan) {
    std::string serials;
    for (const std::string& serial : plan.port_mode_adapters)
        serials += (serials.empty() ? "" : ", ") + serial;
    return "Changing the port mode of adapter " + serials +
           " resets the per-port settings of all its ports. Go ahead?";
}

// A port-mode change goes ahead with --yes or a yes typed on a terminal.
// 0 to go on, else the exit status.
int confirm_port_mode(const twnv_options& opts, const apply_plan& plan) {
    if (plan.port_mode_adapters.empty() || opts.yes || opts.check)
        return -1;
    // Both standard input and standard error must be terminals for the question to be asked;
    // otherwise it stops with an error naming the first such adapter.
    if (isatty(STDIN_FILENO) == 0 || isatty(STDERR_FILENO) == 0) {
        error_line("the port mode of adapter " + plan.port_mode_adapters.front() +
                   " would change, which resets the per-port settings of all its ports; give "
                   "--yes to go ahead; nothing written");
        return twnv_status_error;
    }
    if (confirmed(port_mode_question(plan)))
        return -1;
    if (!opts.json)
        out("nothing written\n");
    return twnv_status_failed;
}

} // namespace

// Reads and parses the document, opens the session, reads the live settings of the involved
// adapters, trims to -i, plans, then prints the changes and either checks, confirms and writes, or
// reports that nothing is due.
int twnv_apply(const twnv_options& opts) {
    if (opts.operands.size() != 1) {
        error_line("apply takes one desired-state file, or - for standard input");
        return twnv_status_error;
    }
    json doc;
    desired_state wanted;
    if (std::string e = read_document(opts.operands[0], doc); !e.empty()) {
        error_line(e);
        return twnv_status_error;
    }
    if (std::string e = parse_desired_state(doc, wanted); !e.empty()) {
        error_line(opts.operands[0] + ": " + e);
        return twnv_status_error;
    }
    session s(opts);
    if (const twnv_problem p = open_session(opts, s)) {
        error_line(p.why);
        return p.status;
    }
    std::vector<twu_device*> ports;
    if (std::string e = ports_to_read(wanted, s.devices, opts.ports, ports); !e.empty()) {
        error_line(e);
        return twnv_status_error;
    }
    snapshot live;
    if (std::string e = capture_live(s.links, ports, capture_plan{}, live); !e.empty()) {
        error_line(e + "; nothing written");
        return twnv_failure_status(opts.conn, s.links, twnv_status_server);
    }
    // Trimming waits for the live snapshot, since adapters and claims are kept only when their
    // adapter was read.
    keep_selected(wanted, live, opts.ports, s.devices);
    apply_plan plan;
    const std::vector<std::string> problems =
        plan_desired_state(s.links, wanted, live, s.devices, plan);
    // Any problem refuses the whole document; nothing is written.
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            error_line(problem);
        error_line("nothing written");
        return twnv_status_error;
    }

    if (!opts.json)
        for (const planned_change& c : told_once(plan.changes))
            out("%s", change_line(c).c_str());
    const bool due = !plan.writes.empty();
    int status = twnv_status_ok;
    bool changed = false;
    std::optional<write_results> written;
    if (opts.check) {
        // In check mode `changed` tells whether writes are due, and the status differs when they
        // are.
        changed = due;
        status = due ? twnv_status_different : twnv_status_ok;
        if (!opts.json)
            out(due ? "check: changes are due; nothing written\n"
                    : "nothing to change: the adapters are in the desired state\n");
    } else if (!due) {
        if (!opts.json)
            out("nothing to change: the adapters are in the desired state\n");
    } else if (const int declined = confirm_port_mode(opts, plan); declined >= 0) {
        return declined;
    } else {
        std::fflush(stdout);
        written = write_planned(s.links, plan, opts.json ? nullptr : "written:");
        const write_tally& tally = written->tally;
        // A write that may have landed changed the adapter as far as anyone can tell.
        changed = tally.failed < static_cast<int>(plan.writes.size());
        const std::string planned = std::to_string(plan.writes.size());
        if (tally.failed != 0)
            error_line(std::to_string(tally.failed) + " of " + planned +
                       " partition(s) not written");
        if (tally.unverified != 0)
            error_line(std::to_string(tally.unverified) + " of " + planned +
                       " partition(s) may have been written, not verified");
        if (tally.failed != 0 || tally.unverified != 0)
            status =
                write_failure_status(tally, plan.writes.size(),
                                     twnv_failure_status(opts.conn, s.links, twnv_status_server));
        else if (!opts.json && reboot_required(plan))
            out("a cold reboot is needed for these changes to take effect\n");
    }
    // The JSON document is printed at the end on every path that gets here, check mode and
    // nothing-due included; writes appear only when writing was tried.
    if (opts.json)
        print_json(plan_json(plan, changed, opts.check, written ? &*written : nullptr));
    return status;
}

namespace {

// For each adapter a refusal names: its other ports, whose settings the
// adapter-wide checks also read, and how to restore them together.
std::vector<std::string> restore_remedies(const std::vector<std::string>& problems,
                                          const snapshot& live, const snapshot& backup,
                                          const port_selection& named) {
    std::vector<std::string> remedies;
    for (const adapter_record& adapter : live.adapters) {
        const std::string prefix = "adapter " + adapter.serial + ":";
        if (std::none_of(problems.begin(), problems.end(), [&](const std::string& p) {
                return p.compare(0, prefix.size(), prefix) == 0;
            }))
            continue;
        const adapter_record* saved = nullptr;
        for (const adapter_record& b : backup.adapters)
            if (b.serial == adapter.serial)
                saved = &b;
        std::string chosen, others, missing;
        for (const port_record& port : adapter.ports) {
            // Virtual functions and ports without a boot ROM are not listed, having no settings to
            // restore.
            if (port.virtual_function || !port.bootrom)
                continue;
            const bool is_named =
                std::any_of(named.names.begin(), named.names.end(),
                            [&](const std::string& key) { return port_matches(port, key); });
            std::string& list = is_named ? chosen : others;
            list.append(list.empty() ? "" : ",").append(port.netif);
            const bool in_backup =
                saved != nullptr &&
                std::any_of(saved->ports.begin(), saved->ports.end(),
                            [&](const port_record& p) { return p.netif == port.netif; });
            // Ports not named by -i and not held by the backup are listed apart: they cannot be
            // restored with the others, so the remedy advises changing them first.
            if (!is_named && !in_backup)
                missing.append(missing.empty() ? "" : ",").append(port.netif);
        }
        // An adapter with no other ports gets no remedy, since restoring them together would add
        // nothing.
        if (others.empty())
            continue;
        std::string line = "the settings of " + chosen + " conflict with what " + others +
                           " of the same adapter hold now; ";
        if (missing.empty())
            line += "restore them together with -i " + chosen + "," + others;
        else
            line += "the backup does not hold " + missing + ": change " + missing +
                    " first (twnv apply), or restore a backup of every port of the adapter";
        remedies.push_back(line);
    }
    return remedies;
}

} // namespace

int restore_ports_by_settings(const twnv_options& opts, const twnv_links& links,
                              const snapshot& backup, const std::vector<twu_device*>& backup_ports,
                              const device_list& devices) {
    // Every port of the adapters is read: the planned runs reach all of them.
    std::vector<twu_device*> ports;
    // Every port of each adapter that holds a backup port is read, not only the backup ports,
    // since planning needs the whole adapter.
    for (int i = 0; i < devices.count; i++) {
        const twu_device* master =
            devices.devs[i].master_port != nullptr ? devices.devs[i].master_port : &devices.devs[i];
        if (std::any_of(backup_ports.begin(), backup_ports.end(), [&](const twu_device* dev) {
                return (dev->master_port != nullptr ? dev->master_port : dev) == master;
            }))
            ports.push_back(&devices.devs[i]);
    }
    snapshot live;
    if (std::string e = capture_live(links, ports, capture_plan{}, live); !e.empty()) {
        error_line(e + "; nothing written");
        return twnv_failure_status(opts.conn, links, twnv_status_server);
    }
    desired_state wanted;
    for (const adapter_record& adapter : backup.adapters) {
        const std::vector<port_settings> saved = every_setting_of(adapter);
        for (size_t i = 0; i < adapter.ports.size(); i++) {
            const bool named = std::any_of(
                opts.ports.names.begin(), opts.ports.names.end(),
                [&](const std::string& key) { return port_matches(adapter.ports[i], key); });
            // Only named ports that were ok in the backup are restored, and their port-mode value
            // is left out.
            if (!named || saved[i].state != port_state::ok)
                continue;
            // A port-mode change would reset the other ports' own settings,
            // which a restore of named ports keeps: the port mode stays.
            wanted_target target{adapter.ports[i].netif, {}};
            for (const setting& s : saved[i].settings)
                if (s.name != "port-mode")
                    target.settings.push_back({s.name, s.value});
            wanted.ports.push_back(std::move(target));
        }
    }
    apply_plan plan;
    // The desired state is not a shown document, so every restored value is demanded, none merely
    // kept.
    const std::vector<std::string> problems =
        plan_desired_state(links, wanted, live, devices, plan);
    if (!problems.empty()) {
        for (const std::string& problem : problems)
            error_line("refused: " + problem);
        for (const std::string& remedy : restore_remedies(problems, live, backup, opts.ports))
            error_line(remedy);
        return twnv_status_error;
    }
    // The planned changes are reduced to plain setting changes so diff_text can show them against
    // the backup file.
    std::vector<setting_change> changes;
    for (const planned_change& c : plan.changes)
        changes.push_back({c.port, c.setting, c.before, c.after});
    out("%s", diff_text(url_without_credentials(opts.conn.url), opts.operands[0], changes).c_str());
    if (plan.writes.empty()) {
        out("nothing to restore: the adapters hold what the backup holds\n");
        return twnv_status_ok;
    }
    for (const planned_write& write : plan.writes)
        out("to write: %s\n", write.name.c_str());
    // A dry run stops after the diff and the list of partitions to write.
    if (opts.dry_run) {
        out("dry run: nothing written\n");
        return twnv_status_ok;
    }
    std::fflush(stdout);
    // Without --yes, a declined confirmation writes nothing and returns failed.
    if (!opts.yes && !confirmed("Write " + std::to_string(plan.writes.size()) + " partition(s)?")) {
        out("nothing written\n");
        return twnv_status_failed;
    }
    // Writes are printed as "restored", and the tally with the write count decides the exit
    // status.
    const write_tally tally = write_planned(links, plan, "restored").tally;
    return restore_status(tally, plan.writes.size(),
                          twnv_failure_status(opts.conn, links, twnv_status_server));
}
