/*
 * Reads every setting of each port out of a snapshot's partition images by starting the twgpxe
 * engine over the port's boot-ROM block and a copy of the adapter's dynamic configuration. It then
 * walks the engine's option rows into name=value words. settings_of feeds each port through
 * find_part and read_port, and read_port ends in every_setting_marked, which merges the
 * report-order walk (collect) with the full table scan (collect_every_setting). diff_settings
 * compares two such readings, and unexplained_differences uses its changes to find partition bytes
 * that no change accounts for; diff_text and diff_json render both results. decode_partition turns
 * a partition file into tagged items, and decode_text prints the JSON that decode_partition
 * builds.
 */
#include "settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

#include "nvstore/dynamic_cfg.h"
#include "tlv/hex_text.h"
#include "tlv/tag_walk.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/report.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"

namespace {

using json = nlohmann::ordered_json;

// Passed to the engine together with twgpxe_lt_silent, so every log line it emits is dropped;
// accept_all answers 1 for every option it is called with.
void quiet_printer(twgpxe_log_type, const char*) {}
int accept_all(int, twgpxe_option_ref*) {
    return 1;
}

// The engine, released on every path.
struct engine_owner {
    // Stays null until twgpxe_init_with_subtype succeeds; the destructor frees only a non-null
    // context, so returns both before and after initialisation are covered.
    twgpxe_context* ctxt = nullptr;
    ~engine_owner() {
        if (ctxt != nullptr)
            twgpxe_fini(ctxt);
    }
};

// Reads the union member that matches the option's width: a byte for enum, u16 for enum16, and u32
// for every other type (enum32 in practice).
uint32_t enum_value(const twgpxe_option_ref* ref) {
    switch (ref->option->type) {
    case twgpxe_type_enum:
        return ref->data.byte;
    case twgpxe_type_enum16:
        return ref->data.u16;
    default:
        return ref->data.u32;
    }
}

// The symbol twboot accepts for an enumerated value: the visible one where
// there is one, else a hidden alias; the number when no symbol has it.
std::string enum_word(const twgpxe_option_ref* ref) {
    // The loop ends at a null enum_data array or at the first entry with a null symbol. Entries
    // with another value or an empty symbol are skipped.
    const uint32_t value = enum_value(ref);
    const char* hidden = nullptr;
    for (const twgpxe_enum_data* s = ref->option->enum_data; s != nullptr && s->symbol != nullptr;
         ++s) {
        if (s->value != value || s->symbol[0] == '\0')
            continue;
        // A visible symbol wins at once, even when a hidden alias for the same value came earlier
        // in the list. For example, hidden "x" followed by visible "y" yields "y".
        if (!s->hidden)
            return s->symbol;
        if (hidden == nullptr)
            hidden = s->symbol;
    }
    // Only the first hidden alias is kept. When no symbol matches at all, the plain number is
    // returned, so an unnamed value 7 gives "7".
    return hidden != nullptr ? hidden : std::to_string(value);
}

} // namespace

// Turns the value held in the reference's data union into twboot's word for it, picked by the
// option's type. Any type not listed gives an empty string.
std::string setting_value_word(const twgpxe_option_ref* ref) {
    switch (ref->option->type) {
    case twgpxe_type_bool:
        return ref->data.byte ? "enabled" : "disabled";
    case twgpxe_type_int8:
        return std::to_string(ref->data.byte);
    case twgpxe_type_uint16:
        return std::to_string(ref->data.u16);
    case twgpxe_type_uint32:
        return std::to_string(ref->data.u32);
    case twgpxe_type_uint64:
        return std::to_string(ref->data.u64);
    case twgpxe_type_enum:
    case twgpxe_type_enum16:
    case twgpxe_type_enum32:
        return enum_word(ref);
    case twgpxe_type_string:
        // A null string pointer reads as an empty value rather than being dereferenced.
        return ref->data.string != nullptr ? ref->data.string : "";
    case twgpxe_type_tristate:
        // Only TWGPXE_DEFAULT and TWGPXE_FALSE are told apart; every other i16 value reads as
        // "enabled".
        return ref->data.i16 == TWGPXE_DEFAULT ? "default"
               : ref->data.i16 == TWGPXE_FALSE ? "disabled"
                                               : "enabled";
    case twgpxe_type_ipv4: {
        const auto a = static_cast<uint32_t>(ref->data.ip_address);
        char text[20];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFFu,
                      (a >> 8) & 0xFFu, a & 0xFFu);
        return text;
    }
    default:
        return {};
    }
}

namespace {

// Walks the rows the way twboot's report lists them, so that exactly the
// settings it prints are collected, in its order.
void collect(twgpxe_context* ctxt, twgpxe_option_ref* ref, int depth, std::vector<setting>& out) {
    // Siblings are followed by this loop and children by recursion. The walk stops at a null
    // reference or a type_end row, and rows at depth 8 or deeper are never visited. A row is
    // collected only when it exists for this device and has a non-empty name; adapter_wide comes
    // from a global clear scope and in_block from the expcfg location.
    while (ref != nullptr && ref->option->type != twgpxe_type_end && depth < 8) {
        const twgpxe_option_data* option = ref->option;
        const twgpxe_option_location where = twgpxe_option_location_for_dev(ctxt, ref);
        const bool exists = where != twgpxe_location_nonexistent;
        if (exists && option->name != nullptr && option->name[0] != '\0')
            out.push_back({option->name, setting_value_word(ref),
                           option->clear_scope == twgpxe_cs_global,
                           where == twgpxe_location_expcfg});
        // A row's children are normally walked whenever it names a child tag. When its
        // show-children condition returns 0 for the row's visibility byte, the children are walked
        // only if the row itself does not exist for the device.
        bool children = option->child_tag != TWGPXE_NO_TAG;
        if (children && option->show_children_condition != nullptr &&
            option->show_children_condition(twgpxe_visibility_byte(ref)) == 0)
            children = !exists;
        if (children)
            collect(ctxt, twgpxe_find_option(ctxt, option->child_tag), depth + 1, out);
        // A row with no sibling ends this level, and control returns to the parent's loop.
        if (option->sibling_tag == TWGPXE_NO_TAG)
            return;
        ref = twgpxe_find_option(ctxt, option->sibling_tag);
    }
}

// Returns the first partition of that kind owned by `port`, or null when there is none.
// Adapter-wide partitions are looked up with an empty port string.
const partition_image* find_part(const adapter_record& adapter, part_kind kind,
                                 const std::string& port) {
    for (const partition_image& part : adapter.partitions)
        if (part.kind == kind && part.port == port)
            return &part;
    return nullptr;
}

} // namespace

bool load_port_block(std::span<const uint8_t> slot, std::vector<uint8_t>& block) {
    // The whole TWGPXE_EXPCFG_SIZE image is zeroed before the slot is copied to its start, and the
    // copy expects the slot to be no longer than that size.
    block.assign(TWGPXE_EXPCFG_SIZE, 0);
    std::copy(slot.begin(), slot.end(), block.begin());
    // Soundness is judged on the slot as stored, not on the padded image. On failure the block
    // still holds the copied bytes, but the caller only sees false.
    if (!bootrom_block_valid(slot))
        return false;
    // The end tag is placed at the slot's own length, where the zero padding begins.
    bootrom_block_end_tag(block.data(), static_cast<int>(slot.size()));
    return true;
}

namespace {

// Every setting the family has, in table order, whether or not the report
// would show it.
void collect_every_setting(twgpxe_context* ctxt, std::vector<setting>& out) {
    // Scans the engine's option table directly, excluding its last entry. It applies the same
    // existence and name tests as collect but none of the visibility rules.
    for (int i = 0; i + 1 < twgpxe_option_count; i++) {
        const twgpxe_option_ref* ref = &ctxt->options[i];
        const twgpxe_option_data* option = ref->option;
        const twgpxe_option_location where = twgpxe_option_location_for_dev(ctxt, ref);
        if (option->name == nullptr || option->name[0] == '\0' ||
            where == twgpxe_location_nonexistent)
            continue;
        out.push_back({option->name, setting_value_word(ref),
                       option->clear_scope == twgpxe_cs_global, where == twgpxe_location_expcfg});
    }
}

// Linear search by name, so the marking in every_setting_marked costs one pass over the shown list
// per setting.
bool named_in(const std::vector<setting>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const setting& s) { return s.name == name; });
}

// Every setting, each marked whether the report shows it, in the order asked for.
std::vector<setting> every_setting_marked(twgpxe_context* ctxt, setting_order order) {
    std::vector<setting> shown;
    // The report walk starts from the table's first row, as twboot's report does.
    collect(ctxt, &ctxt->options[0], 0, shown);
    std::vector<setting> every;
    collect_every_setting(ctxt, every);
    // A setting counts as shown when the report walk produced a setting of the same name.
    for (setting& s : every)
        s.shown = named_in(shown, s.name);
    if (order == setting_order::table)
        return every;
    // In report order the shown settings keep the walk's order, and their shown flag stays at its
    // default of true. The hidden ones follow in table order.
    std::vector<setting> result = shown;
    for (const setting& s : every)
        if (!s.shown)
            result.push_back(s);
    return result;
}

// Each check below returns at once with a non-ok state and no settings. Only a port that passes
// every one keeps the default ok state and receives its settings.
port_settings read_port(const adapter_record& adapter, const port_record& port,
                        const std::vector<uint8_t>* block_source, const partition_image* dyn,
                        setting_order order) {
    port_settings result;
    result.port = port.netif;
    result.adapter = adapter.serial;
    if (!port.bootrom) {
        result.state = port_state::no_bootrom;
        return result;
    }
    // A port with a boot ROM but no boot-ROM partition in the snapshot, or on a device family the
    // engine does not support, counts as missing.
    if (block_source == nullptr || !tw_is_supported_device(adapter.pci_device_id)) {
        result.state = port_state::missing;
        return result;
    }
    std::vector<uint8_t> block;
    // The slot is this port's part of the partition, chosen by device ID and port index; an empty
    // slot counts as a corrupt block.
    const auto slot = bootrom_slot(*block_source, adapter.pci_device_id, port.port_index);
    if (slot.empty() || !load_port_block(slot, block)) {
        result.state = port_state::corrupt_block;
        return result;
    }
    if (dyn == nullptr || !partition_validates(*dyn, adapter.pci_device_id)) {
        result.state = port_state::bad_dynamic_cfg;
        return result;
    }
    // The engine is handed a mutable copy, so the snapshot's own bytes are never given to it.
    std::vector<uint8_t> dyn_image = dyn->bytes;
    // An empty, null-terminated word list passed with a count of 0, so the engine receives no
    // command words.
    static const char* const no_words[] = {nullptr};
    engine_owner engine;
    // A missing firmware subtype is passed as TWGPXE_SUBTYPE_UNKNOWN. The block always goes in at
    // the full TWGPXE_EXPCFG_SIZE built by load_port_block.
    engine.ctxt = twgpxe_init_with_subtype(adapter.pci_device_id, port.port_index,
                                           adapter.mcfw_subtype.value_or(TWGPXE_SUBTYPE_UNKNOWN),
                                           block.data(), TWGPXE_EXPCFG_SIZE, dyn_image.data(),
                                           static_cast<int>(dyn_image.size()), no_words, 0,
                                           quiet_printer, twgpxe_lt_silent, accept_all);
    if (engine.ctxt == nullptr) {
        result.state = port_state::missing;
        return result;
    }
    if (!twgpxe_validate_config_block(engine.ctxt, 1)) {
        result.state = port_state::corrupt_block;
        return result;
    }
    // Port-number inference runs only on families where gpxe_pf_count_supported is true. If the
    // number stays DYNCFG_NO_PORT after a successful inference, the port is not enabled.
    if (gpxe_pf_count_supported(engine.ctxt)) {
        uint8_t number = DYNCFG_NO_PORT;
        if (infer_port_number(engine.ctxt, &number) != 0) {
            result.state = port_state::bad_dynamic_cfg;
            return result;
        }
        if (number == DYNCFG_NO_PORT) {
            result.state = port_state::not_enabled;
            return result;
        }
    }
    // Option values are read only after both checks pass, so the setting words reflect a block the
    // engine accepted.
    if (twgpxe_read_all_options(engine.ctxt) != 0) {
        result.state = port_state::corrupt_block;
        return result;
    }
    result.settings = every_setting_marked(engine.ctxt, order);
    return result;
}

struct tlv_name_row {
    // Rows are matched on this family alone, so every tag sharing its upper half gets the same
    // name.
    uint32_t family; // the tag's upper 16 bits
    const char* name;
};

// Searched from the top and the first matching family wins. The partition header and trailer are
// matched on their full tags in tlv_record_name before this table is consulted.
constexpr tlv_name_row tlv_names[] = {
    {0x7A3C, "partition framing"},
    {0x1006, "firmware version"},
    {0x0005, "partition subtype"},
    {0x1003, "per-port VPD"},
    {0x1020, "adapter VPD"},
    {TLV_TAG_PCIE_CONFIG >> 16, "PCIe configuration"},
    {TLV_TAG_FIRMWARE_OPTIONS >> 16, "firmware options"},
    {TLV_TAG_GLOBAL_PORT_MODE >> 16, "port mode"},
    {TLV_TAG_PRIVILEGE_MASK_ADD >> 16, "privileges added"},
    {TLV_TAG_PRIVILEGE_MASK_REM >> 16, "privileges removed"},
    {TLV_TAG_PRIVILEGE_MASK_ADD_ALL_PFS >> 16, "privileges added on all PFs"},
    {TLV_TAG_OCSD >> 16, "OCSD"},
    {TLV_TAG_DESCRIPTOR_CACHE_CONFIG >> 16, "descriptor caches"},
    {TLV_TAG_RX_EVENT_MERGING_CONFIG >> 16, "RX event merging"},
    {TLV_TAG_L3XUDP_PORTS >> 16, "L3 UDP encapsulation ports"},
    {TLV_TAG_BUNDLE_UPDATE_DISABLED >> 16, "bundle update disabled"},
    {TLV_TAG_ALTERNATE_SENSOR_LIMITS >> 16, "sensor limits"},
    {0x1008, "per-PF PCIe configuration"},
    {0x1012, "vSwitch type"},
    {0x1013, "vport VLAN tag"},
    {0x101B, "rate limit"},
};

std::string tlv_record_name(uint32_t tag) {
    if (tag == TLV_TAG_PARTITION_HEADER)
        return "partition header";
    if (tag == TLV_TAG_PARTITION_TRAILER)
        return "partition trailer";
    for (const tlv_name_row& row : tlv_names)
        if (row.family == tag >> 16)
            return row.name;
    // An unknown family yields an empty name, which decode_text then leaves out of the item line.
    return "";
}

// Walks records made of a tag word, a length word and a value padded up to a multiple of 4 bytes.
// A length of 5 therefore advances by 8 + 8 = 16.
json decode_dynamic(const partition_image& part) {
    json items = json::array();
    const std::span<const uint8_t> bytes = part.bytes;
    size_t at = 0;
    // The walk also stops when fewer than 8 bytes remain for a header.
    while (at + 8 <= bytes.size()) {
        const uint32_t tag = tlv_word_read(bytes.data() + at);
        if (tag == TLV_TAG_END || tag == 0xFFFFFFFFu) // erased flash follows the end
            break;
        const uint32_t length = tlv_word_read(bytes.data() + at + 4);
        // Because the loop guarantees at + 8 <= size, this subtraction cannot wrap. A record
        // claiming more bytes than remain ends the walk without being listed.
        if (length > bytes.size() - at - 8)
            break;
        char tag_text[16];
        // The text is "0x" followed by 8 hex digits, 11 bytes with the terminator.
        std::snprintf(tag_text, sizeof tag_text, "0x%08x", tag);
        items.push_back({{"tag", tag_text},
                         {"length", length},
                         {"record", tlv_record_name(tag)},
                         {"value", hex_text(bytes.subspan(at + 8, length))}});
        at += 8 + ((length + 3) & ~3u);
    }
    return items;
}

// Looks the tag up in the global options table, excluding its last entry, and returns the first
// named row that matches. An unknown tag gives an empty string.
const char* block_setting_name(uint16_t tag) {
    for (int i = 0; i + 1 < twgpxe_option_count; i++)
        if (options[i].tag == tag && options[i].name != nullptr)
            return options[i].name;
    return "";
}

std::string tag_text(unsigned tag, int digits) {
    char text[8];
    // The callers here ask for 2 or 4 digits, so a text such as "0xaf12" fits in the 8-byte
    // buffer.
    std::snprintf(text, sizeof text, "0x%0*x", digits, tag);
    return text;
}

// The inner items of an encapsulating item, under their 16-bit tags.
void decode_inner(tag_walk w, json& items) {
    while (tag_walk_skip_filler(w) && tag_walk_has_header(w) && tag_walk_item_fits(w)) {
        // Inner items carry only the low byte of their tag; OR-ing in 0xAF00 rebuilds the 16-bit
        // tag the option table uses, so inner tag 0x12 becomes 0xaf12.
        const uint16_t full = static_cast<uint16_t>(0xAF00 | tag_walk_tag(w));
        items.push_back({{"tag", tag_text(full, 4)},
                         {"setting", block_setting_name(full)},
                         {"value", hex_text(tag_walk_value(w))}});
        // The walker advances after each item; the loop ends at the first check that fails.
        tag_walk_step(w);
    }
}

// Items of one block: top-level items, and the inner items of an
// encapsulating item under their 16-bit tags.
json decode_block(std::span<const uint8_t> block) {
    json items = json::array();
    tag_walk w = tag_walk_over(block, 1, block.size());
    while (tag_walk_skip_filler(w) && !tag_walk_at_end_tag(w) && tag_walk_has_header(w) &&
           tag_walk_item_fits(w)) {
        // An item tagged 0xAF is not listed itself. Its inner items are added flat to the same
        // array, while other top-level items get a 2-digit tag and no setting name.
        if (tag_walk_tag(w) == 0xAF)
            decode_inner(tag_walk_inner(w), items);
        else
            items.push_back({{"tag", tag_text(tag_walk_tag(w), 2)},
                             {"setting", ""},
                             {"value", hex_text(tag_walk_value(w))}});
        tag_walk_step(w);
    }
    return items;
}

} // namespace

// Gives each port state the word used in output. A value outside the enumeration falls through to
// "missing".
const char* port_state_name(port_state state) {
    switch (state) {
    case port_state::ok:
        return "ok";
    case port_state::no_bootrom:
        return "no-bootrom";
    case port_state::not_enabled:
        return "not-enabled";
    case port_state::corrupt_block:
        return "corrupt-block";
    case port_state::bad_dynamic_cfg:
        return "bad-dynamic-cfg";
    case port_state::missing:
        return "missing";
    }
    // Reached only by a value that matches no enumerator.
    return "missing";
}

std::vector<port_settings> settings_of(const snapshot& snap, setting_order order) {
    std::vector<port_settings> all;
    for (const adapter_record& adapter : snap.adapters) {
        // The dynamic configuration is looked up once per adapter under an empty port.
        const partition_image* dyn = find_part(adapter, part_kind::dynamic_cfg, "");
        for (const port_record& port : adapter.ports) {
            // On families with a boot-ROM partition per port, the partition is keyed by the port's
            // interface name; otherwise every port shares the adapter's single partition stored
            // under "".
            const std::string owner =
                bootrom_partition_per_port(adapter.pci_device_id) ? port.netif : "";
            const partition_image* bootrom = find_part(adapter, part_kind::bootrom_cfg, owner);
            all.push_back(read_port(adapter, port, bootrom != nullptr ? &bootrom->bytes : nullptr,
                                    dyn, order));
        }
    }
    return all;
}

// Ports are matched by name, taking the first match in each list. A port whose state is not ok has
// no settings, so a port that goes from ok to corrupt shows all its settings as removed.
std::vector<setting_change> diff_settings(const std::vector<port_settings>& before,
                                          const std::vector<port_settings>& after) {
    std::vector<setting_change> changes;
    auto find_port = [](const std::vector<port_settings>& list, const std::string& name) {
        auto it = std::find_if(list.begin(), list.end(),
                               [&](const port_settings& p) { return p.port == name; });
        return it == list.end() ? nullptr : &*it;
    };
    auto compare = [&](const std::string& port, const port_settings* old_side,
                       const port_settings* new_side) {
        static const std::vector<setting> none;
        const auto& olds = old_side != nullptr ? old_side->settings : none;
        const auto& news = new_side != nullptr ? new_side->settings : none;
        // When new_side is null the callers always pass the old port, so old_side is set.
        const std::string& adapter = new_side != nullptr ? new_side->adapter : old_side->adapter;
        // Walks the new side in order: a name missing from the old side is an addition, and a
        // different value is a change. Both take in_block and shown from the new setting.
        for (const setting& n : news) {
            auto it = std::find_if(olds.begin(), olds.end(),
                                   [&](const setting& o) { return o.name == n.name; });
            if (it == olds.end())
                changes.push_back(
                    {port, n.name, std::nullopt, n.value, adapter, n.in_block, n.shown});
            else if (it->value != n.value)
                changes.push_back({port, n.name, it->value, n.value, adapter, n.in_block, n.shown});
        }
        // Settings that only the old side holds come last, as removals carrying the old side's
        // flags.
        for (const setting& o : olds)
            if (std::none_of(news.begin(), news.end(),
                             [&](const setting& n) { return n.name == o.name; }))
                changes.push_back(
                    {port, o.name, o.value, std::nullopt, adapter, o.in_block, o.shown});
    };
    for (const port_settings& p : after)
        compare(p.port, find_port(before, p.port), &p);
    // Ports present only in `before` are compared against an empty list, so every one of their
    // settings appears as removed.
    for (const port_settings& p : before)
        if (find_port(after, p.port) == nullptr)
            compare(p.port, &p, nullptr);
    return changes;
}

namespace {

bool is_dynamic_kind(part_kind kind) {
    return kind == part_kind::dynamic_cfg || kind == part_kind::dynamic_cfg_defaults;
}

// Whether one of the changes is held in this partition of the adapter.
bool explained_by(const adapter_record& adapter, const partition_image& part,
                  const std::vector<setting_change>& changes) {
    // Only boot-ROM and dynamic-configuration partitions can be explained. Any other kind,
    // including dynamic_cfg_defaults, is always reported when its bytes differ.
    if (part.kind != part_kind::bootrom_cfg && part.kind != part_kind::dynamic_cfg)
        return false;
    const bool block = part.kind == part_kind::bootrom_cfg;
    return std::any_of(changes.begin(), changes.end(), [&](const setting_change& c) {
        // Any non-block change on the adapter explains its dynamic configuration. A shared
        // boot-ROM partition, with an empty port, is explained by any in-block change on the
        // adapter, and a per-port one only by a change on that same port.
        return c.adapter == adapter.serial && c.in_block == block &&
               (!block || part.port.empty() || part.port == c.port);
    });
}

// The runs of differing bytes; bytes past the end of the shorter image differ.
unexplained_difference differing_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    unexplained_difference d;
    const size_t end = std::max(a.size(), b.size());
    // With a = {1,2,3,4} and b = {1,9,9,4,5,6}, indexes 1, 2, 4 and 5 differ (the last two lie
    // past a's end). That gives ranges 1–2 and 4–5 and a count of 4.
    for (size_t i = 0; i < end; i++) {
        const bool differs = i >= a.size() || i >= b.size() || a[i] != b[i];
        if (!differs)
            continue;
        d.bytes++;
        // A differing byte extends the last range only when it directly follows it; otherwise it
        // opens a new range.
        if (!d.ranges.empty() && d.ranges.back().last + 1 == i)
            d.ranges.back().last = i;
        else
            d.ranges.push_back({i, i});
    }
    return d;
}

// Lowercase hex with no padding, so 4096 becomes "0x1000".
std::string hex_offset(size_t offset) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%zx", offset);
    return text;
}

// Ranges listed in a text line and in JSON; the rest are counted.
constexpr size_t ranges_listed = 8;
constexpr size_t ranges_in_json = 64;

// Ranges 1–2 and 5–5 print as "0x1-0x2, 0x5". Beyond the first eight ranges, only a count is
// appended, for example " and 3 more ranges".
std::string ranges_text(const unexplained_difference& d) {
    std::string text;
    for (size_t i = 0; i < d.ranges.size() && i < ranges_listed; i++) {
        const byte_range& r = d.ranges[i];
        text.append(i ? ", " : "").append(hex_offset(r.first));
        if (r.last != r.first)
            text.append("-").append(hex_offset(r.last));
    }
    if (d.ranges.size() > ranges_listed)
        text += " and " + std::to_string(d.ranges.size() - ranges_listed) + " more ranges";
    return text;
}

} // namespace

std::vector<unexplained_difference>
unexplained_differences(const snapshot& before, const snapshot& after,
                        const std::vector<setting_change>& changes) {
    std::vector<unexplained_difference> found;
    // Adapters that appear only in `after` are skipped, and adapters that appear only in `before`
    // are never visited.
    for (const adapter_record& a : after.adapters) {
        auto old_adapter =
            std::find_if(before.adapters.begin(), before.adapters.end(),
                         [&](const adapter_record& b) { return b.serial == a.serial; });
        if (old_adapter == before.adapters.end())
            continue;
        for (const partition_image& part : a.partitions) {
            const partition_image* old_part = find_part(*old_adapter, part.kind, part.port);
            // A partition is compared only when the earlier snapshot has the same kind for the
            // same port.
            if (old_part == nullptr || old_part->bytes == part.bytes)
                continue;
            if (is_dynamic_kind(part.kind) &&
                dynamic_cfg_same_but_generation(part.bytes, old_part->bytes))
                continue;
            // A partition with any explaining change is skipped as a whole, even if other bytes in
            // it also differ.
            if (explained_by(a, part, changes))
                continue;
            unexplained_difference d = differing_bytes(old_part->bytes, part.bytes);
            d.partition = describe_partition(a, part);
            found.push_back(std::move(d));
        }
    }
    return found;
}

std::string diff_text(const std::string& from_label, const std::string& to_label,
                      const std::vector<setting_change>& changes,
                      const std::vector<unexplained_difference>& unexplained) {
    // Returns an empty string when there is nothing to show, rather than bare headers.
    if (changes.empty() && unexplained.empty())
        return {};
    std::string text = "--- " + from_label + "\n+++ " + to_label + "\n";
    std::string port;
    for (const setting_change& c : changes) {
        // A hunk header is written each time the port differs from the previous change's port;
        // since diff_settings groups changes by port, each port normally gets one header.
        if (c.port != port) {
            port = c.port;
            text += "@@ " + port + " @@\n";
        }
        // The hidden mark goes on both lines, so a changed value prints a "-" line and a "+" line,
        // each carrying the mark.
        const char* mark = c.shown ? "" : " (hidden)";
        if (c.old_value)
            text += "-" + c.name + "=" + *c.old_value + mark + "\n";
        if (c.new_value)
            text += "+" + c.name + "=" + *c.new_value + mark + "\n";
    }
    // Each unexplained partition gets its own hunk with a single "!" line.
    for (const unexplained_difference& d : unexplained)
        text += "@@ " + d.partition + " @@\n! " + std::to_string(d.bytes) +
                " byte(s) differ that no setting listed here accounts for, at " + ranges_text(d) +
                "\n";
    return text;
}

nlohmann::ordered_json diff_json(const std::vector<setting_change>& changes,
                                 const std::vector<unexplained_difference>& unexplained) {
    json list = json::array();
    // Absent values become JSON null; the adapter and in_block fields are not written.
    for (const setting_change& c : changes)
        list.push_back({{"port", c.port},
                        {"setting", c.name},
                        {"old", c.old_value ? json(*c.old_value) : json(nullptr)},
                        {"new", c.new_value ? json(*c.new_value) : json(nullptr)},
                        {"shown", c.shown}});
    json doc = {{"format", 1}, {"changes", list}};
    json bytes = json::array();
    for (const unexplained_difference& d : unexplained) {
        // A partition that differs throughout would list thousands of runs.
        json ranges = json::array();
        for (size_t i = 0; i < d.ranges.size() && i < ranges_in_json; i++)
            ranges.push_back({{"first", d.ranges[i].first}, {"last", d.ranges[i].last}});
        bytes.push_back({{"partition", d.partition},
                         {"bytes", d.bytes},
                         {"ranges", ranges},
                         {"ranges_not_listed", d.ranges.size() - ranges.size()}});
    }
    // Written even when the array is empty.
    doc["unexplained"] = bytes;
    return doc;
}

nlohmann::ordered_json decode_partition(const partition_image& part,
                                        const std::optional<decode_identity>& identity) {
    json out = {{"format", 1},
                {"kind", part_kind_name(part.kind)},
                {"size", part.bytes.size()},
                {"sha256", sha256_hex(part.bytes)}};
    // With no identity, device 0 is used for validation and the layout lookup is not attempted.
    const uint32_t device = identity ? identity->pci_device_id : 0;
    // Dynamic kinds are decoded as TLV records with their generation; every other kind falls
    // through to the slot-by-slot block decoding.
    if (part.kind == part_kind::dynamic_cfg || part.kind == part_kind::dynamic_cfg_defaults) {
        out["validates"] = partition_validates(part, device);
        out["generation"] = tlv_get_partition_generation(part.bytes.data(), part.bytes.size());
        out["items"] = decode_dynamic(part);
        return out;
    }
    json blocks = json::array();
    tw_expcfg_param layout;
    const bool known = identity && get_expcfg_params_of(device, &layout) == 0;
    // With a known layout of cfg_length 1024 and num_pfs 4, a 3000-byte image gives slots at 0,
    // 1024 and 2048, the last one 952 bytes long. The fourth slot is never decoded because its
    // offset of 3072 is not below 3000. Without a known layout, the image is treated as a single
    // slot of up to 4096 bytes.
    const size_t slot_len = known ? layout.cfg_length : std::min<size_t>(part.bytes.size(), 4096);
    const unsigned slots = known ? layout.num_pfs : 1;
    // Stays true only when every decoded slot validates; an empty image decodes no slot and is
    // reported as validating.
    bool all_valid = true;
    for (unsigned slot = 0; slot < slots; slot++) {
        const size_t offset = slot * slot_len;
        if (offset >= part.bytes.size())
            break;
        const auto block = std::span<const uint8_t>(part.bytes)
                               .subspan(offset, std::min(slot_len, part.bytes.size() - offset));
        const bool valid = bootrom_block_valid(block);
        all_valid = all_valid && valid;
        blocks.push_back({{"slot", slot}, {"validates", valid}, {"items", decode_block(block)}});
    }
    out["validates"] = all_valid;
    out["blocks"] = blocks;
    return out;
}

// Expects the shape built by decode_partition, with its kind, size and validates members.
// Generation, items, blocks and settings are printed only when present.
std::string decode_text(const nlohmann::ordered_json& decoded) {
    std::string text = "kind " + decoded["kind"].get<std::string>() + ", " +
                       std::to_string(decoded["size"].get<size_t>()) + " bytes, " +
                       (decoded["validates"].get<bool>() ? "validates" : "DOES NOT VALIDATE") +
                       "\n";
    if (decoded.contains("generation"))
        text += "generation " + std::to_string(decoded["generation"].get<uint32_t>()) + "\n";
    auto item_line = [](const json& item) {
        std::string line = "  " + item["tag"].get<std::string>();
        // Only dynamic-configuration items carry a length. Their name comes from "record", while
        // block items use "setting".
        if (item.contains("length"))
            line += " len " + std::to_string(item["length"].get<uint32_t>());
        const std::string name = item.contains("record") ? item["record"].get<std::string>()
                                                         : item["setting"].get<std::string>();
        if (!name.empty())
            line += " (" + name + ")";
        return line + " " + item["value"].get<std::string>() + "\n";
    };
    if (decoded.contains("items"))
        for (const json& item : decoded["items"])
            text += item_line(item);
    if (decoded.contains("blocks"))
        for (const json& block : decoded["blocks"]) {
            // A block that validates and holds no items is left out entirely; a failing block is
            // always printed, even when it has no items.
            if (block["items"].empty() && block["validates"].get<bool>())
                continue;
            text += "block " + std::to_string(block["slot"].get<unsigned>()) +
                    (block["validates"].get<bool>() ? "" : " (does not validate)") + "\n";
            for (const json& item : block["items"])
                text += item_line(item);
        }
    if (decoded.contains("settings"))
        for (const json& port : decoded["settings"]) {
            // Each entry prints its interface name, followed by one name=value line per member of
            // its settings object.
            text += port["interface"].get<std::string>() + ":\n";
            for (const auto& [name, value] : port["settings"].items())
                text += "  " + name + "=" + value.get<std::string>() + "\n";
        }
    return text;
}
