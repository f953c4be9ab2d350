// Supported-test, getter and setter of every configurable setting.
#include "twgpxe/gpxeapi.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "base/utils.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/dyncfg_resources.h"
#include "twgpxe/gpxe_utils.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/option_lookup.h"
#include "twgpxe/option_tags.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe_log.h"
#include "twgpxe/twgpxe_types.h"

namespace {

// The all-ones word is passed as the fallback wherever a getter must tell "nothing stored" from
// any real value: the port mode, the firmware variant and the PF VLAN tag. It is also a case of
// the stored vswitch type.
constexpr uint32_t UNSET32 = 0xFFFFFFFFu;

// ---- locations -------------------------------------------------------------

int location_of(twgpxe_context* ctxt, uint16_t tag) {
    TW_REQUIRE(ctxt != nullptr);
    // The catalogue lookup decides, per tag, where a setting lives on this device; every
    // supported-test, getter and setter below branches on it.
    return twgpxe_find_option_location(ctxt, tag);
}

int supported(twgpxe_context* ctxt, uint16_t tag) {
    // Gives 1 for any location, the boot-ROM block included, and 0 only when the catalogue reports
    // the tag as nonexistent.
    return location_of(ctxt, tag) != twgpxe_location_nonexistent ? 1 : 0;
}

bool is_dyncfg(int location) {
    // True for both the per-PF and the adapter-wide dynamic-configuration locations;
    // adapter_present accepts only the adapter-wide one.
    return location == twgpxe_location_dyncfg_pf || location == twgpxe_location_dyncfg_adapter;
}

// Where a dynamic-configuration setting lives: false when the family has no
// such setting (the accessor then does nothing); any other location than the
// accepted ones means the catalogue and the accessor disagree.
bool dyncfg_present(twgpxe_context* ctxt, uint16_t tag) {
    // A tag that the catalogue places in the boot-ROM block fails the precondition below.
    int location = location_of(ctxt, tag);
    if (location == twgpxe_location_nonexistent)
        return false;
    TW_REQUIRE(is_dyncfg(location));
    return true;
}

// Setters of adapter-level records insist on the adapter location.
bool adapter_present(twgpxe_context* ctxt, uint16_t tag) {
    // A per-PF location fails the precondition, so setters that use this accept only an
    // adapter-wide catalogue entry.
    int location = location_of(ctxt, tag);
    if (location == twgpxe_location_nonexistent)
        return false;
    TW_REQUIRE(location == twgpxe_location_dyncfg_adapter);
    return true;
}

tw_device_family family_of(twgpxe_context* ctxt) {
    return tw_get_device_family(ctxt->device_info.pci_device_id);
}

// Network ports of the adapter in its effective port mode; 0 when unusable.
unsigned port_count(twgpxe_context* ctxt) {
    // TW_PORT_MODE_DEFAULT is both the starting value and the getter's fallback, so an unset mode
    // counts the ports of the default mode. The mode is read afresh on each call, which lets
    // gpxe_port_mode_set count ports both before and after it stores a new mode.
    uint32_t stored = TW_PORT_MODE_DEFAULT;
    gpxe_dyncfg_get_port_mode(ctxt, &stored, TW_PORT_MODE_DEFAULT);
    return get_port_count(family_of(ctxt), stored, ctxt->device_info.subtype);
}

unsigned dyncfg_length(twgpxe_context* ctxt) {
    // Passed together with the buffer to update_vf_base after each change that moves PFs or VFs.
    return static_cast<unsigned>(ctxt->dyncfg.length);
}

// ---- boot-ROM block items ----------------------------------------------------

// One setting inside the 0xAF item of the block: its tag, and what reads back
// when the item is absent or not exactly one byte long (two bytes for the
// interrupt limits).
struct block_item {
    uint16_t tag;
    // Held as 16 bits for the two-byte items; block_read_u8 narrows it to one byte.
    uint16_t fallback;
};

// The six boot settings read as 3, 0, 5, 2, 5 and 0 when the block lacks them. The two-byte
// interrupt limits fall back to 32 and 1, and the VF count to 127.
constexpr block_item BOOT_IMAGE_ITEM{TWGPXE_TAG_BOOT_IMAGE, 3};
constexpr block_item LINK_SPEED_ITEM{TWGPXE_TAG_LINK_SPEED, 0};
constexpr block_item LINKUP_DELAY_ITEM{TWGPXE_TAG_LINKUP_DELAY, 5};
constexpr block_item BANNER_DELAY_ITEM{TWGPXE_TAG_BANNER_DELAY, 2};
constexpr block_item BOOTSKIP_DELAY_ITEM{TWGPXE_TAG_BOOTSKIP_DELAY, 5};
constexpr block_item BOOT_TYPE_ITEM{TWGPXE_TAG_BOOT_TYPE, 0};
constexpr block_item SRIOV_ITEM{TWGPXE_TAG_SRIOV, 0};
constexpr block_item MSIX_LIMIT_ITEM{TWGPXE_TAG_MSIX_LIMIT, 32};
constexpr block_item VF_COUNT_ITEM{TWGPXE_TAG_VF_COUNT, 127};
constexpr block_item VF_MSIX_LIMIT_ITEM{TWGPXE_TAG_VF_MSIX_LIMIT, 1};

uint8_t block_read_u8(twgpxe_buffer* block, const block_item& item) {
    uint8_t fallback = static_cast<uint8_t>(item.fallback);
    uint8_t value = 0;
    // The exact length is 1, so an item of any other length reads as the fallback. The block's
    // last error receives the search status.
    _gpxe_expcfg_get(block, item.tag, &value, 1, &fallback, 1);
    return value;
}

// Two-byte items are stored most significant byte first.
uint16_t block_read_u16(twgpxe_buffer* block, const block_item& item) {
    uint8_t fallback[2];
    // The fallback is stored big-endian like a real value, so both paths decode alike through
    // tw_load_be16; for example, 32 becomes the bytes 0x00 0x20.
    tw_store_be16(fallback, item.fallback);
    uint8_t stored[2] = {0, 0};
    _gpxe_expcfg_get(block, item.tag, stored, sizeof stored, fallback, 1);
    return tw_load_be16(stored);
}

int block_write_u8(twgpxe_buffer* block, const block_item& item, uint8_t value) {
    // Returns the block's status, which is also kept as its last error; for example, ENOMEM when
    // the free space after the end tag is too small.
    return _gpxe_expcfg_set(block, item.tag, &value, 1);
}

int block_write_u16(twgpxe_buffer* block, const block_item& item, uint16_t value) {
    uint8_t stored[2];
    tw_store_be16(stored, value);
    return _gpxe_expcfg_set(block, item.tag, stored, sizeof stored);
}

// The six boot settings exist in the block on every family; any other
// location is a catalogue error.
int boot_setting_get(twgpxe_context* ctxt, const block_item& item, uint8_t* value) {
    TW_REQUIRE(value != nullptr);
    TW_REQUIRE(location_of(ctxt, item.tag) == twgpxe_location_expcfg);
    *value = block_read_u8(&ctxt->expcfg, item);
    return 0;
}

int boot_setting_set(twgpxe_context* ctxt, const block_item& item, uint8_t value) {
    TW_REQUIRE(location_of(ctxt, item.tag) == twgpxe_location_expcfg);
    // Returns the block write's status. The catalogue must place the setting in the block; unlike
    // the setters below, these do not accept the nonexistent location.
    return block_write_u8(&ctxt->expcfg, item, value);
}

// ---- messages ----------------------------------------------------------------

void log_error(const twgpxe_context* ctxt, const std::string& text) {
    twgpxe_log_if(ctxt, twgpxe_lt_error, text);
}

constexpr const char* MSG_PORT_MODE_UNSUPPORTED =
    "Error: The requested port-mode is not supported on this adapter.\n";
constexpr const char* MSG_FIRMWARE_VARIANT_UNSUPPORTED =
    "\nERROR: The specified firmware-variant is not supported on this NIC.\n\n";
constexpr const char* MSG_VLANS_INVALID = "ERROR: VLAN tags specified are not valid.\n";
constexpr const char* MSG_VLANS_PER_PF =
    "ERROR: One VLAN tag must be specified for each pf on the port.\n";
constexpr const char* MSG_VLANS_NOT_UNIQUE = "ERROR: VLAN tags must be unique on the port.\n";
constexpr const char* MSG_UDP_PORTS_INVALID = "ERROR: UDP ports specified are not valid.\n";
// The %d receives GPXE_MAX_L3XUDP_PORTS.
constexpr const char* MSG_UDP_PORTS_TOO_MANY =
    "ERROR: No more than %d UDP ports can be specified.\n";
constexpr const char* MSG_FULL_FEATURE_NOTE =
    "\nNOTE: Firmware-variant will be set to full-feature as it is required by this "
    "configuration.\n";
// The %d receives GPXE_BIRCH_MSIX_BUDGET; the advice text is the same as that of check_resources
// for the dynamic configuration.
constexpr const char* MSG_BIRCH_BUDGET =
    "Error: The total MSIX limit per adapter is %d, the current configuration exceeds the  "
    "available resources.\nPlease check pf-count, vf-count, msix-limit and vf-msix-limit are "
    "set to appropriate values.\n";

// ---- comma-separated number lists --------------------------------------------

// Parses "None" (any case) or a comma-separated list of unsigned decimal
// numbers no larger than `max`. Empty pieces are skipped; a piece may start
// with white space and ends at the first character after its number. Stores
// up to `room` numbers through `store` and counts all of them.
template <typename Store>
int parse_number_list(const twgpxe_context* ctxt, const char* text, unsigned long max,
                      std::size_t room, Store store, std::size_t* count,
                      const char* invalid_message) {
    // Example: "10, 20,,30" yields 10, 20 and 30 with a count of 3. " ,5" fails, because a piece
    // of white space alone is not empty, and "-1" fails on its first character. An empty text
    // gives a count of 0, like "None".
    TW_REQUIRE(text != nullptr && count != nullptr);
    *count = 0;
    // Only the whole text counts as None: "none,5" is parsed as numbers and fails on its first
    // piece.
    if (strcasecmp(text, "None") == 0)
        return 0;
    std::size_t found = 0;
    const char* piece = text;
    while (*piece != '\0') {
        const char* end = std::strchr(piece, ',');
        if (end == nullptr)
            end = piece + std::strlen(piece);
        const char* p = piece;
        while (p < end && std::strchr(" \t\r\n\f\v", *p) != nullptr)
            ++p;
        // An empty piece arises only from a leading comma or from two commas in a row; after a
        // trailing comma the loop ends on the terminator instead.
        if (end != piece) {
            if (p == end || *p < '0' || *p > '9') {
                log_error(ctxt, invalid_message);
                return EINVAL;
            }
            unsigned long number = 0;
            for (; p < end && *p >= '0' && *p <= '9'; ++p) {
                number = number * 10 + static_cast<unsigned long>(*p - '0');
                // Checked after every digit, so a long run of digits is rejected long before the
                // accumulator could wrap, since each max used here is at most 65535.
                if (number > max) {
                    log_error(ctxt, invalid_message);
                    return EINVAL;
                }
            }
            // Numbers past room are counted but not stored, so a caller detects an overlong list
            // by comparing count with room.
            if (found < room)
                store(found, number);
            ++found;
        }
        // Steps past the comma; at the terminator the loop ends.
        piece = *end == ',' ? end + 1 : end;
    }
    *count = found;
    return 0;
}

// Joins numbers as "n,n,n" into a text of GPXE_LIST_TEXT_SIZE bytes.
template <typename Number> void join_numbers(char* out, const Number* numbers, std::size_t count) {
    std::size_t used = 0;
    out[0] = '\0';
    // used counts what snprintf wanted to write. Once a number is cut off, used reaches
    // GPXE_LIST_TEXT_SIZE and the loop stops; snprintf has still terminated the text.
    for (std::size_t i = 0; i < count && used < GPXE_LIST_TEXT_SIZE; ++i) {
        int n = std::snprintf(out + used, GPXE_LIST_TEXT_SIZE - used, i == 0 ? "%lu" : ",%lu",
                              static_cast<unsigned long>(numbers[i]));
        if (n < 0)
            break;
        used += static_cast<std::size_t>(n);
    }
}

void write_text(char* out, const char* text) {
    // Cuts the text to GPXE_LIST_TEXT_SIZE - 1 characters; out must have room for
    // GPXE_LIST_TEXT_SIZE bytes.
    std::snprintf(out, GPXE_LIST_TEXT_SIZE, "%s", text);
}

// ---- privileges ---------------------------------------------------------------

constexpr uint32_t PRIV_INSECURE_FILTERS = 0x10;
// The remove mask and the add mask use the same bit for a privilege.
constexpr uint32_t PRIV_MAC_SPOOFING = 0x800;
constexpr uint32_t PRIV_CHANGE_MAC = 0x1000;
// Granted to all PFs by partitioning_with_sriov and withdrawn from them by every other switch
// mode.
constexpr uint32_t PRIV_PARTITIONING_WITH_SRIOV = PRIV_MAC_SPOOFING | PRIV_CHANGE_MAC;
// Always withdrawn when change-mac or switch-mode is written.
constexpr uint32_t PRIV_CLEARED_ON_WRITE = 0x20;

// Two masks give three states. A bit in the remove mask reads as TWGPXE_FALSE even when the add
// mask also holds it, a bit only in the add mask reads as TWGPXE_TRUE, and a bit in neither reads
// as TWGPXE_DEFAULT. An unreadable mask counts as 0.
int privilege_get(twgpxe_context* ctxt, uint16_t tag, uint32_t bit, int16_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, tag))
        return 0;
    uint32_t removed = 0;
    gpxe_dyncfg_get_privilege_mask_rem(ctxt, &removed, 0);
    if (removed & bit) {
        *value = TWGPXE_FALSE;
        return 0;
    }
    uint32_t added = 0;
    gpxe_dyncfg_get_privilege_mask_add(ctxt, &added, 0);
    *value = (added & bit) ? TWGPXE_TRUE : TWGPXE_DEFAULT;
    return 0;
}

// Clears bit and also_cleared in both masks, then sets bit in the remove mask for TWGPXE_FALSE or
// in the add mask for TWGPXE_TRUE; any other value leaves the privilege at its default. The remove
// mask is written first, and a failure there returns before the add mask is read.
int privilege_set(twgpxe_context* ctxt, uint16_t tag, uint32_t bit, uint32_t also_cleared,
                  int16_t value) {
    if (!adapter_present(ctxt, tag))
        return 0;
    uint32_t removed = 0;
    gpxe_dyncfg_get_privilege_mask_rem(ctxt, &removed, 0);
    removed &= ~(bit | also_cleared);
    if (value == TWGPXE_FALSE)
        removed |= bit;
    int rc = gpxe_dyncfg_set_privilege_mask_rem(ctxt, removed);
    if (rc != 0)
        return rc;
    uint32_t added = 0;
    gpxe_dyncfg_get_privilege_mask_add(ctxt, &added, 0);
    added &= ~(bit | also_cleared);
    if (value == TWGPXE_TRUE)
        added |= bit;
    return gpxe_dyncfg_set_privilege_mask_add(ctxt, added);
}

// ---- firmware variants ----------------------------------------------------------

constexpr unsigned family_bit(tw_device_family family) {
    // One bit per device family, used in the families field of VARIANT_SUPPORT.
    return 1u << static_cast<int>(family);
}
// Every bit is set, so the variant is accepted on any known family.
constexpr unsigned ALL_FAMILIES = ~0u;

// Which families accept each firmware variant (among those with the option).
struct variant_support {
    uint32_t variant;
    unsigned families;
};

// A variant missing from this table is rejected on every family.
constexpr variant_support VARIANT_SUPPORT[] = {
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_full_feature), ALL_FAMILIES},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_ultra_low_latency), ALL_FAMILIES},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream), ALL_FAMILIES},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_auto), ALL_FAMILIES},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1),
     family_bit(TW_FAMILY_CEDAR) | family_bit(TW_FAMILY_DAMSON)},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_dpdk), family_bit(TW_FAMILY_DAMSON2)},
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_l3xudp), family_bit(TW_FAMILY_DAMSON)},
};

bool variant_accepted(tw_device_family family, uint32_t variant) {
    // An unrecognised device rejects every variant, the ALL_FAMILIES ones included.
    if (family == TW_FAMILY_UNKNOWN)
        return false;
    for (const variant_support& row : VARIANT_SUPPORT) {
        if (row.variant == variant)
            return (row.families & family_bit(family)) != 0;
    }
    return false;
}

bool validated(twgpxe_context* ctxt, uint16_t tag) {
    // False when the catalogue has no entry for the tag.
    twgpxe_option_ref* ref = twgpxe_find_option(ctxt, tag);
    return ref != nullptr && ref->validated;
}

// ---- switch modes ------------------------------------------------------------------

// Stored vswitch types of a port.
constexpr uint32_t VSWITCH_DEFAULT = 0;
constexpr uint32_t VSWITCH_PARTITIONING_VLAN = 1;
constexpr uint32_t VSWITCH_PFIOV = 2;
constexpr uint32_t VSWITCH_PARTITIONING_NO_VLAN = 4;

// The VF count turns a plain or VLAN-partitioned vswitch into its SR-IOV form: type 1 with 4 VFs
// reads as partitioning_with_sriov, and type 1 with no VFs as partitioning. PFIOV and partitioning
// without VLANs ignore the VF count.
uint32_t switch_mode_from_stored(uint32_t vswitch_type, uint8_t vf_count) {
    bool with_vfs = vf_count > 0;
    switch (vswitch_type) {
    case VSWITCH_DEFAULT:
        return with_vfs ? GPXE_SWITCH_MODE_sriov : GPXE_SWITCH_MODE_default;
    case VSWITCH_PARTITIONING_VLAN:
        return with_vfs ? GPXE_SWITCH_MODE_partitioning_with_sriov : GPXE_SWITCH_MODE_partitioning;
    case VSWITCH_PFIOV:
        return GPXE_SWITCH_MODE_pfiov;
    case VSWITCH_PARTITIONING_NO_VLAN:
        return GPXE_SWITCH_MODE_partitioning;
    case UNSET32:
        // Nothing stored reads as default.
        return GPXE_SWITCH_MODE_default;
    default:
        // Printed by the report as an unexpected value.
        return 5;
    }
}

// What a switch mode writes: the vswitch type, whether the partitioning-with-SR-IOV privileges go
// to all PFs, and whether the firmware must run the full-feature variant.
struct switch_mode_plan {
    uint32_t vswitch_type;
    bool grant_to_all_pfs;
    bool needs_full_feature;
};

// 0 with the plan for the option value, or EINVAL for an unknown one.
int plan_switch_mode(uint32_t mode, bool port_has_vlans, switch_mode_plan* plan) {
    switch (mode) {
    case GPXE_SWITCH_MODE_default:
        *plan = {VSWITCH_DEFAULT, false, false};
        return 0;
    case GPXE_SWITCH_MODE_sriov:
        *plan = {VSWITCH_DEFAULT, false, true};
        return 0;
    // Partitioning takes the VLAN form only when the port has tags, whereas
    // partitioning_with_sriov always takes the VLAN form.
    case GPXE_SWITCH_MODE_partitioning:
        *plan = {port_has_vlans ? VSWITCH_PARTITIONING_VLAN : VSWITCH_PARTITIONING_NO_VLAN, false,
                 true};
        return 0;
    case GPXE_SWITCH_MODE_partitioning_with_sriov:
        *plan = {VSWITCH_PARTITIONING_VLAN, true, true};
        return 0;
    case GPXE_SWITCH_MODE_pfiov:
        *plan = {VSWITCH_PFIOV, false, true};
        return 0;
    default:
        // The caller returns this before storing anything.
        return EINVAL;
    }
}

// ---- one-port-per-core defaults ----------------------------------------------------

// Descriptor-cache sizes and the VI count default to other values when the
// adapter runs one port per core; the query's failure is the getter's.
template <typename T>
int per_core_get(twgpxe_context* ctxt, uint16_t tag, void (*read)(twgpxe_context*, T*, T), T* value,
                 T per_core_default, T shared_default) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, tag))
        return 0;
    int per_core = 0;
    int rc = get_one_port_per_core_mode(ctxt, &per_core);
    // On failure the value is left as it was.
    if (rc != 0)
        return rc;
    // The read's fallback, not its status, decides what an unset field gives.
    read(ctxt, value, per_core ? per_core_default : shared_default);
    return 0;
}

// The VF aperture follows every change of the PF or VF layout. Its calculation
// reports an unusable port mode as a negated EIO; a setter answers in the
// engine's terms, 0 or a positive errno, so the failure cannot pass for a
// warning or for the end of something.
int refresh_vf_aperture(twgpxe_context* ctxt) {
    const int rc = set_vf_aper_size(ctxt);
    // Example: -EIO becomes EIO, while 0 and positive statuses pass through unchanged.
    return rc < 0 ? -rc : rc;
}

// Whether the descriptor-cache sizes and VI count in force still fit the adapter;
// a failed read counts as not fitting. The getters leave the values alone on a
// family without the options.
bool descriptor_caches_fit(twgpxe_context* ctxt) {
    uint8_t rx = 0;
    uint8_t tx = 0;
    uint16_t vi_count = 0;
    int rc = gpxe_rx_dc_size_get(ctxt, &rx);
    if (rc == 0)
        rc = gpxe_tx_dc_size_get(ctxt, &tx);
    if (rc == 0)
        rc = gpxe_vi_count_get(ctxt, &vi_count);
    // A failed read and a failed minimum-VI lookup both give false, which makes gpxe_port_mode_set
    // unset the values.
    return rc == 0 && check_smc_values(ctxt, rx, tx, vi_count) == 0;
}

// Setter of a field stored as given: nothing on a family without the setting.
template <typename T>
int store_if_present(twgpxe_context* ctxt, uint16_t tag, int (*write)(twgpxe_context*, T),
                     T value) {
    if (!dyncfg_present(ctxt, tag))
        return 0;
    // Returns the accessor's status unchanged.
    return write(ctxt, value);
}

} // namespace

// ============================================================================
// Settings stored in the boot-ROM configuration block
// ============================================================================

int gpxe_boot_image_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_BOOT_IMAGE);
}
int gpxe_boot_image_get(twgpxe_context* ctxt, uint8_t* value) {
    // Reads as 3 when the block lacks the item or holds it with another length.
    return boot_setting_get(ctxt, BOOT_IMAGE_ITEM, value);
}
int gpxe_boot_image_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, BOOT_IMAGE_ITEM, value);
}

int gpxe_link_speed_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_LINK_SPEED);
}
int gpxe_link_speed_get(twgpxe_context* ctxt, uint8_t* value) {
    // Reads as 0 when absent.
    return boot_setting_get(ctxt, LINK_SPEED_ITEM, value);
}
int gpxe_link_speed_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, LINK_SPEED_ITEM, value);
}

int gpxe_linkup_delay_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_LINKUP_DELAY);
}
int gpxe_linkup_delay_get(twgpxe_context* ctxt, uint8_t* value) {
    return boot_setting_get(ctxt, LINKUP_DELAY_ITEM, value);
}
int gpxe_linkup_delay_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, LINKUP_DELAY_ITEM, value);
}

int gpxe_banner_delay_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_BANNER_DELAY);
}
int gpxe_banner_delay_get(twgpxe_context* ctxt, uint8_t* value) {
    return boot_setting_get(ctxt, BANNER_DELAY_ITEM, value);
}
int gpxe_banner_delay_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, BANNER_DELAY_ITEM, value);
}

int gpxe_bootskip_delay_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_BOOTSKIP_DELAY);
}
int gpxe_bootskip_delay_get(twgpxe_context* ctxt, uint8_t* value) {
    return boot_setting_get(ctxt, BOOTSKIP_DELAY_ITEM, value);
}
int gpxe_bootskip_delay_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, BOOTSKIP_DELAY_ITEM, value);
}

int gpxe_boot_type_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_BOOT_TYPE);
}
int gpxe_boot_type_get(twgpxe_context* ctxt, uint8_t* value) {
    return boot_setting_get(ctxt, BOOT_TYPE_ITEM, value);
}
int gpxe_boot_type_set(twgpxe_context* ctxt, uint8_t value) {
    return boot_setting_set(ctxt, BOOT_TYPE_ITEM, value);
}

int gpxe_sriov_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_SRIOV);
}

int gpxe_sriov_get(twgpxe_context* ctxt, uint8_t* value) {
    TW_REQUIRE(value != nullptr);
    // Unlike boot_setting_get, a device without this setting in the catalogue leaves value
    // untouched and returns 0.
    int location = location_of(ctxt, TWGPXE_TAG_SRIOV);
    if (location == twgpxe_location_nonexistent)
        return 0;
    TW_REQUIRE(location == twgpxe_location_expcfg);
    *value = block_read_u8(&ctxt->expcfg, SRIOV_ITEM);
    return 0;
}

int gpxe_sriov_set(twgpxe_context* ctxt, uint8_t value) {
    int location = location_of(ctxt, TWGPXE_TAG_SRIOV);
    if (location == twgpxe_location_nonexistent)
        return 0;
    TW_REQUIRE(location == twgpxe_location_expcfg);
    return block_write_u8(&ctxt->expcfg, SRIOV_ITEM, value);
}

// ============================================================================
// Settings stored in the block on the oldest families, else per PF
// ============================================================================

int gpxe_msix_limit_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_MSIX_LIMIT);
}

int gpxe_msix_limit_get(twgpxe_context* ctxt, uint16_t* value) {
    TW_REQUIRE(value != nullptr);
    int location = location_of(ctxt, TWGPXE_TAG_MSIX_LIMIT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    // A two-byte big-endian item, reading as 32 when it is absent or not exactly two bytes long;
    // the dynamic configuration below uses the same default.
    if (location == twgpxe_location_expcfg) {
        *value = block_read_u16(&ctxt->expcfg, MSIX_LIMIT_ITEM);
        return 0;
    }
    TW_REQUIRE(is_dyncfg(location));
    gpxe_dyncfg_get_msix_limit(ctxt, value, 32);
    return 0;
}

int gpxe_msix_limit_set(twgpxe_context* ctxt, uint16_t value) {
    int location = location_of(ctxt, TWGPXE_TAG_MSIX_LIMIT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    if (location == twgpxe_location_expcfg)
        return block_write_u16(&ctxt->expcfg, MSIX_LIMIT_ITEM, value);
    TW_REQUIRE(is_dyncfg(location));
    return gpxe_dyncfg_set_msix_limit(ctxt, value);
}

int gpxe_vf_count_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_VF_COUNT);
}

int gpxe_vf_count_get(twgpxe_context* ctxt, uint8_t* value) {
    TW_REQUIRE(value != nullptr);
    int location = location_of(ctxt, TWGPXE_TAG_VF_COUNT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    // Only these two architectures are accepted, on both locations.
    tw_device_arch arch = tw_get_device_arch(ctxt->device_info.pci_device_id);
    TW_REQUIRE(arch == TW_ARCH_ALDARCH || arch == TW_ARCH_NOVA);
    // This fallback applies only to the dynamic configuration; the block path reads
    // VF_COUNT_ITEM's 127 on either architecture.
    uint8_t fallback = arch == TW_ARCH_ALDARCH ? VF_COUNT_ITEM.fallback : 0;
    if (location == twgpxe_location_expcfg) {
        *value = block_read_u8(&ctxt->expcfg, VF_COUNT_ITEM);
        return 0;
    }
    TW_REQUIRE(is_dyncfg(location));
    gpxe_dyncfg_get_vf_count(ctxt, value, fallback);
    return 0;
}

int gpxe_vf_count_set(twgpxe_context* ctxt, uint8_t value) {
    int location = location_of(ctxt, TWGPXE_TAG_VF_COUNT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    if (location == twgpxe_location_expcfg)
        return block_write_u8(&ctxt->expcfg, VF_COUNT_ITEM, value);
    TW_REQUIRE(is_dyncfg(location));
    // The aperture and then the VF base follow the new count; the first failure stops the chain
    // and is returned. The block path skips both steps.
    int rc = gpxe_dyncfg_set_vf_count(ctxt, value);
    if (rc == 0)
        rc = refresh_vf_aperture(ctxt);
    if (rc == 0)
        rc = update_vf_base(ctxt->dyncfg.buffer, dyncfg_length(ctxt));
    return rc;
}

int gpxe_vf_msix_limit_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_VF_MSIX_LIMIT);
}

int gpxe_vf_msix_limit_get(twgpxe_context* ctxt, uint16_t* value) {
    TW_REQUIRE(value != nullptr);
    int location = location_of(ctxt, TWGPXE_TAG_VF_MSIX_LIMIT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    // The block fallback is 1, while the dynamic-configuration fallback below is 8.
    if (location == twgpxe_location_expcfg) {
        *value = block_read_u16(&ctxt->expcfg, VF_MSIX_LIMIT_ITEM);
        return 0;
    }
    TW_REQUIRE(is_dyncfg(location));
    gpxe_dyncfg_get_vf_msix_limit(ctxt, value, 8);
    return 0;
}

int gpxe_vf_msix_limit_set(twgpxe_context* ctxt, uint16_t value) {
    int location = location_of(ctxt, TWGPXE_TAG_VF_MSIX_LIMIT);
    if (location == twgpxe_location_nonexistent)
        return 0;
    if (location == twgpxe_location_expcfg) {
        return block_write_u16(&ctxt->expcfg, VF_MSIX_LIMIT_ITEM, value);
    }
    TW_REQUIRE(is_dyncfg(location));
    return gpxe_dyncfg_set_vf_msix_limit(ctxt, value);
}

// Example: with none of the three items in the block, the claim is 127 x 1 + 32 = 159.
void sum_over_pf_birch(twgpxe_buffer* block, unsigned* total) {
    TW_REQUIRE(block != nullptr && total != nullptr);
    unsigned msix_limit = block_read_u16(block, MSIX_LIMIT_ITEM);
    unsigned vf_msix_limit = block_read_u16(block, VF_MSIX_LIMIT_ITEM);
    unsigned vf_count = block_read_u8(block, VF_COUNT_ITEM);
    *total = vf_count * vf_msix_limit + msix_limit;
}

// Adds this block's claim to the running total that the context keeps across calls. The total is
// stored only when it fits, so a failing block leaves it unchanged for the next check.
int birch_check_resources(twgpxe_context* ctxt) {
    TW_REQUIRE(ctxt != nullptr);
    unsigned claim = 0;
    sum_over_pf_birch(&ctxt->expcfg, &claim);
    // Widened so that a caller-supplied running total cannot overflow.
    long long sum = static_cast<long long>(ctxt->birch_resources) + claim;
    if (sum > GPXE_BIRCH_MSIX_BUDGET) {
        log_error(ctxt, twgpxe_format_text(MSG_BIRCH_BUDGET, GPXE_BIRCH_MSIX_BUDGET));
        return ERANGE;
    }
    ctxt->birch_resources = static_cast<int>(sum);
    return 0;
}

// ============================================================================
// Settings stored in the dynamic configuration
// ============================================================================

// ---- pf-count ------------------------------------------------------------------

int gpxe_pf_count_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_PF_COUNT);
}

int gpxe_pf_count_get(twgpxe_context* ctxt, uint16_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PF_COUNT))
        return 0;
    // 1 is both the starting value and the getter's fallback; on failure value is not written.
    int16_t count = 1;
    int rc = gpxe_dyncfg_get_pf_count(ctxt, &count, 1);
    if (rc != 0)
        return rc;
    *value = static_cast<uint16_t>(count);
    return 0;
}

int gpxe_pf_count_set(twgpxe_context* ctxt, uint16_t value) {
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PF_COUNT))
        return 0;
    // A port mode without ports gives EIO before anything is read or changed.
    if (port_count(ctxt) == 0)
        return EIO;
    int16_t current = 1;
    int rc = gpxe_dyncfg_get_pf_count(ctxt, &current, 1);
    if (rc != 0)
        return rc;
    int16_t total = 0;
    // Example for the check below: a total of 6 PFs, with this PF's current count 2 and value 4,
    // makes 6 - 2 + 4 = 8.
    get_total_pf_count(ctxt, &total);
    if (total - current + static_cast<int>(value) > GPXE_MAX_PFS_PER_ADAPTER) {
        return GPXE_PF_LIMIT_EXCEEDED;
    }
    // VLAN tags and rate limits belong to the PFs as they were numbered.
    rc = clear_vlan_tags(ctxt);
    // From here each step runs only after the previous one succeeded: count, total PF count, VF
    // base and aperture. The first failure is returned, and the steps already done stay done.
    if (rc == 0)
        rc = clear_rate_limits(ctxt);
    if (rc == 0)
        rc = gpxe_dyncfg_set_pf_count(ctxt, static_cast<int16_t>(value));
    if (rc == 0)
        rc = update_total_pf_count(ctxt);
    if (rc == 0)
        rc = update_vf_base(ctxt->dyncfg.buffer, dyncfg_length(ctxt));
    if (rc == 0)
        rc = refresh_vf_aperture(ctxt);
    return rc;
}

// ---- port-mode -------------------------------------------------------------------

uint32_t port_mode_to_external(twgpxe_context* ctxt, uint32_t tlv_value) {
    // Stored values without a row for this family, UNSET32 included, read as unrecognised_value.
    const twgpxe_port_mode_mapping* row = tw_port_mode_by_tlv_value(family_of(ctxt), tlv_value);
    if (row == nullptr)
        return GPXE_PORT_MODE_unrecognised_value;
    return static_cast<uint32_t>(row->twgpxe_value);
}

int port_mode_to_internal(twgpxe_context* ctxt, uint32_t option_value, uint32_t* tlv_value) {
    TW_REQUIRE(tlv_value != nullptr);
    const twgpxe_port_mode_mapping* row =
        tw_port_mode_by_twgpxe_value(family_of(ctxt), static_cast<int32_t>(option_value));
    // Both callers replace this ENOENT with their own status.
    if (row == nullptr)
        return ENOENT;
    *tlv_value = row->tlv_value;
    return 0;
}

int gpxe_port_mode_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_PORT_MODE);
}

int gpxe_port_mode_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PORT_MODE))
        return 0;
    uint32_t stored = UNSET32;
    gpxe_dyncfg_get_port_mode(ctxt, &stored, UNSET32);
    *value = port_mode_to_external(ctxt, stored);
    return 0;
}

// A mapping failure and a lack of support both give EOPNOTSUPP, a failed support lookup returns
// its own status, and nothing is stored.
int gpxe_port_mode_valid(twgpxe_context* ctxt, uint32_t value) {
    uint32_t stored = 0;
    if (port_mode_to_internal(ctxt, value, &stored) != 0)
        return EOPNOTSUPP;
    int is_supported = 0;
    int rc = port_mode_supported(ctxt->device_info.subtype, stored, &is_supported);
    if (rc != 0)
        return rc;
    return is_supported ? 0 : EOPNOTSUPP;
}

int gpxe_port_mode_set(twgpxe_context* ctxt, uint32_t value) {
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PORT_MODE))
        return 0;
    uint32_t stored = 0;
    if (port_mode_to_internal(ctxt, value, &stored) != 0) {
        log_error(ctxt, MSG_PORT_MODE_UNSUPPORTED);
        // ERANGE with the same message for an unknown value and for an unsupported mode.
        return ERANGE;
    }
    int is_supported = 0;
    int rc = port_mode_supported(ctxt->device_info.subtype, stored, &is_supported);
    if (rc != 0)
        return rc;
    if (!is_supported) {
        log_error(ctxt, MSG_PORT_MODE_UNSUPPORTED);
        return ERANGE;
    }

    // Counted before the store and again after it.
    int old_ports = static_cast<int>(port_count(ctxt));
    if (old_ports == 0)
        return EIO;
    int16_t total = 0;
    get_total_pf_count(ctxt, &total);

    // The limit below needs the new port count, which port_count takes from the stored mode, so
    // the mode is written before the check.
    rc = gpxe_dyncfg_set_port_mode(ctxt, stored);
    if (rc != 0)
        return rc;
    // Example: a total of 4 PFs, with 2 ports before and 4 after, gives 4 + 4 - 2 = 6 for the
    // check below.
    int new_ports = static_cast<int>(port_count(ctxt));
    if (new_ports == 0)
        return EIO;
    // Every port that appears gets one PF.
    if (total + new_ports - old_ports > GPXE_MAX_PFS_PER_ADAPTER)
        return GPXE_PF_LIMIT_EXCEEDED;

    // Ports are created or destroyed, then the PF total and the VF base are updated; the aperture
    // is refreshed last, after any unset of the cache sizes.
    rc = create_or_destroy_ports(ctxt);
    if (rc == 0)
        rc = update_total_pf_count(ctxt);
    if (rc == 0)
        rc = update_vf_base(ctxt->dyncfg.buffer, dyncfg_length(ctxt));
    if (rc != 0)
        return rc;

    // Descriptor-cache sizes chosen for the old layout may not fit the new
    // one; unset them so that the firmware picks its defaults.
    if (gpxe_vi_count_supported(ctxt) && !descriptor_caches_fit(ctxt)) {
        // 255 and 65535 are the unset values of the two cache sizes and of the VI count.
        rc = gpxe_rx_dc_size_set(ctxt, 255);
        if (rc == 0)
            rc = gpxe_tx_dc_size_set(ctxt, 255);
        if (rc == 0)
            rc = gpxe_vi_count_set(ctxt, 65535);
        if (rc != 0)
            return rc;
    }
    return refresh_vf_aperture(ctxt);
}

// ---- firmware-variant ------------------------------------------------------------

int gpxe_firmware_variant_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_FIRMWARE_VARIANT);
}

int gpxe_firmware_variant_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_FIRMWARE_VARIANT))
        return 0;
    // UNSET32 when nothing is stored.
    gpxe_dyncfg_get_firmware_variant(ctxt, value, UNSET32);
    return 0;
}

int gpxe_firmware_variant_set(twgpxe_context* ctxt, uint32_t value) {
    if (!dyncfg_present(ctxt, TWGPXE_TAG_FIRMWARE_VARIANT))
        return 0;
    // Checked against the family table before anything is stored.
    if (!variant_accepted(family_of(ctxt), value)) {
        log_error(ctxt, MSG_FIRMWARE_VARIANT_UNSUPPORTED);
        return EINVAL;
    }
    return gpxe_dyncfg_set_firmware_variant(ctxt, value);
}

// ---- ocsd ---------------------------------------------------------------------------

int gpxe_ocsd_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_OCSD);
}

int gpxe_ocsd_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_OCSD))
        return 0;
    uint32_t mode = 1;
    // Only bit 0 is the option; with the fallback 1, an unset field reads as 1.
    gpxe_dyncfg_get_ocsd(ctxt, &mode, 1);
    *value = mode & 1u;
    return 0;
}

int gpxe_ocsd_set(twgpxe_context* ctxt, uint32_t value) {
    if (!adapter_present(ctxt, TWGPXE_TAG_OCSD))
        return 0;
    uint32_t mode = 1;
    gpxe_dyncfg_get_ocsd(ctxt, &mode, 1);
    // Other bits of the stored word are kept, and value is cut to its low bit: a stored 0x6 with
    // value 1 becomes 0x7.
    mode = (mode & ~1u) | (value & 1u);
    return gpxe_dyncfg_set_ocsd(ctxt, mode);
}

// ---- privileges -----------------------------------------------------------------------

int gpxe_insecure_filters_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_INSECURE_FILTERS);
}
int gpxe_insecure_filters_get(twgpxe_context* ctxt, int16_t* value) {
    return privilege_get(ctxt, TWGPXE_TAG_INSECURE_FILTERS, PRIV_INSECURE_FILTERS, value);
}
int gpxe_insecure_filters_set(twgpxe_context* ctxt, int16_t value) {
    // No other bit is cleared together with this privilege.
    return privilege_set(ctxt, TWGPXE_TAG_INSECURE_FILTERS, PRIV_INSECURE_FILTERS, 0, value);
}

int gpxe_mac_spoofing_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_MAC_SPOOFING);
}
int gpxe_mac_spoofing_get(twgpxe_context* ctxt, int16_t* value) {
    return privilege_get(ctxt, TWGPXE_TAG_MAC_SPOOFING, PRIV_MAC_SPOOFING, value);
}
int gpxe_mac_spoofing_set(twgpxe_context* ctxt, int16_t value) {
    return privilege_set(ctxt, TWGPXE_TAG_MAC_SPOOFING, PRIV_MAC_SPOOFING, 0, value);
}

int gpxe_change_mac_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_CHANGE_MAC);
}
int gpxe_change_mac_get(twgpxe_context* ctxt, int16_t* value) {
    return privilege_get(ctxt, TWGPXE_TAG_CHANGE_MAC, PRIV_CHANGE_MAC, value);
}
int gpxe_change_mac_set(twgpxe_context* ctxt, int16_t value) {
    // Writing change-mac also withdraws PRIV_CLEARED_ON_WRITE from both masks.
    return privilege_set(ctxt, TWGPXE_TAG_CHANGE_MAC, PRIV_CHANGE_MAC, PRIV_CLEARED_ON_WRITE,
                         value);
}

// ---- pf-vlans ---------------------------------------------------------------------------

int gpxe_pf_vlans_parse(const twgpxe_context* ctxt, const char* text, uint32_t* tags,
                        std::size_t* count) {
    // Storing through a null array is skipped, so gpxe_pf_vlans_valid can parse without room.
    auto store = [tags](std::size_t i, unsigned long tag) {
        if (tags != nullptr)
            tags[i] = static_cast<uint32_t>(tag);
    };
    // Tags range from 0 to 4094; at most GPXE_MAX_PF_VLANS are stored, and all are counted.
    return parse_number_list(ctxt, text, 4094, GPXE_MAX_PF_VLANS, store, count, MSG_VLANS_INVALID);
}

int gpxe_pf_vlans_valid(twgpxe_context* ctxt, const char* text) {
    // A null text gives ENOMEM, as it does in the setter.
    if (text == nullptr)
        return ENOMEM;
    std::size_t count = 0;
    return gpxe_pf_vlans_parse(ctxt, text, nullptr, &count);
}

int gpxe_pf_vlans_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_PF_VLANS);
}

int gpxe_pf_vlans_get(twgpxe_context* ctxt, char* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PF_VLANS)) {
        value[0] = '\0';
        return 0;
    }
    uint8_t port = DYNCFG_NO_PORT;
    // DYNCFG_NO_PORT means the PF has no port in the current mode, and the text is then None.
    int rc = infer_port_number(ctxt, &port);
    if (rc != 0)
        return rc;
    uint32_t tags[DYNCFG_MAX_PFS];
    std::size_t count = 0;
    if (port != DYNCFG_NO_PORT) {
        // Slots are visited in ascending order, so the text lists the tags of the port's PFs in
        // slot order; tags has a place for every slot.
        for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
            uint8_t slot_port = DYNCFG_NO_PORT;
            rc = gpxe_dyncfg_get_port_allocation(ctxt, slot, &slot_port, DYNCFG_NO_PORT);
            if (rc != 0)
                return rc;
            if (slot_port != port)
                continue;
            uint32_t tag = UNSET32;
            gpxe_dyncfg_get_pf_vlan(ctxt, slot, &tag, UNSET32);
            if (tag == UNSET32) {
                // A port is tagged on all its PFs or on none: drop a partial set.
                write_text(value, "None");
                // This getter writes: it clears the partial set and returns the status of
                // clear_vlan_tags.
                return clear_vlan_tags(ctxt);
            }
            tags[count++] = tag;
        }
    }
    if (count == 0) {
        write_text(value, "None");
    } else {
        join_numbers(value, tags, count);
    }
    return 0;
}

int gpxe_pf_vlans_set(twgpxe_context* ctxt, const char* value) {
    if (!adapter_present(ctxt, TWGPXE_TAG_PF_VLANS))
        return 0;
    if (value == nullptr)
        return ENOMEM;
    uint32_t tags[GPXE_MAX_PF_VLANS];
    std::size_t count = 0;
    int rc = gpxe_pf_vlans_parse(ctxt, value, tags, &count);
    if (rc != 0)
        return rc;
    // "None" and the empty text both clear all tags.
    if (count == 0)
        return clear_vlan_tags(ctxt);

    uint16_t pf_count = 1;
    // The number of tags must equal the PF count read for this context.
    rc = gpxe_pf_count_get(ctxt, &pf_count);
    if (rc != 0)
        return rc;
    // Only the first tags of a longer list were kept; a port never has more
    // PFs than there are slots, so such a list cannot match.
    if (count != pf_count || count > GPXE_MAX_PF_VLANS) {
        log_error(ctxt, MSG_VLANS_PER_PF);
        return EINVAL;
    }
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = i + 1; j < count; ++j) {
            // Pairwise comparison; the count is bounded by GPXE_MAX_PF_VLANS.
            if (tags[i] == tags[j]) {
                log_error(ctxt, MSG_VLANS_NOT_UNIQUE);
                return EINVAL;
            }
        }
    }

    uint8_t port = DYNCFG_NO_PORT;
    rc = infer_port_number(ctxt, &port);
    if (rc != 0)
        return rc;
    // A port disabled by the port mode has no PFs to tag.
    if (port == DYNCFG_NO_PORT)
        return 0;
    std::size_t next = 0;
    // Tags go to the port's slots in ascending slot order, the first tag to the lowest slot; the
    // loop stops once every tag is placed.
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS && next < count; ++slot) {
        uint8_t slot_port = DYNCFG_NO_PORT;
        rc = gpxe_dyncfg_get_port_allocation(ctxt, slot, &slot_port, DYNCFG_NO_PORT);
        if (rc != 0)
            return rc;
        if (slot_port != port)
            continue;
        rc = gpxe_dyncfg_set_pf_vlan(ctxt, slot, tags[next++]);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// ---- switch-mode ---------------------------------------------------------------------------

int gpxe_switch_mode_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_SWITCH_MODE);
}

int gpxe_switch_mode_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_SWITCH_MODE))
        return 0;
    uint32_t vswitch_type = VSWITCH_DEFAULT;
    int rc = gpxe_dyncfg_get_vswitch_type(ctxt, &vswitch_type, VSWITCH_DEFAULT);
    if (rc != 0)
        return rc;
    uint8_t vf_count = 0;
    // Read through the public getter, so the VF count comes from the block or from the dynamic
    // configuration, wherever the catalogue places it.
    rc = gpxe_vf_count_get(ctxt, &vf_count);
    if (rc != 0)
        return rc;
    *value = switch_mode_from_stored(vswitch_type, vf_count);
    return 0;
}

int gpxe_switch_mode_set(twgpxe_context* ctxt, uint32_t value) {
    char vlans[GPXE_LIST_TEXT_SIZE];
    // The VLANs are read first because the partitioning plan depends on them; this read can itself
    // clear a partial tag set.
    int rc = gpxe_pf_vlans_get(ctxt, vlans);
    if (rc != 0)
        return rc;
    switch_mode_plan plan{};
    // The plan is checked before presence, so an unknown value gives EINVAL even on a family
    // without the setting.
    rc = plan_switch_mode(value, strcasecmp(vlans, "None") != 0, &plan);
    if (rc != 0)
        return rc;
    if (!dyncfg_present(ctxt, TWGPXE_TAG_SWITCH_MODE))
        return 0;

    // A variant the user chose explicitly is left to the firmware-variant
    // check, which reports the conflict.
    if (plan.needs_full_feature && !validated(ctxt, TWGPXE_TAG_FIRMWARE_VARIANT)) {
        // The variant is forced to full-feature only when it differs, and the note is printed at
        // normal class only after that store succeeds.
        uint32_t variant = GPXE_FIRMWARE_VARIANT_full_feature;
        rc = gpxe_firmware_variant_get(ctxt, &variant);
        if (rc != 0)
            return rc;
        if (variant != GPXE_FIRMWARE_VARIANT_full_feature) {
            rc = gpxe_firmware_variant_set(ctxt, GPXE_FIRMWARE_VARIANT_full_feature);
            if (rc != 0)
                return rc;
            twgpxe_log_if(ctxt, twgpxe_lt_normal, MSG_FULL_FEATURE_NOTE);
        }
    }

    uint32_t all_pfs = 0;
    gpxe_dyncfg_get_pf_privilege_mask(ctxt, &all_pfs, 0);
    // Both switch-mode privileges and PRIV_CLEARED_ON_WRITE are withdrawn from all PFs, and the
    // pair is granted again only for partitioning_with_sriov. The vswitch type is written last.
    all_pfs &= ~(PRIV_PARTITIONING_WITH_SRIOV | PRIV_CLEARED_ON_WRITE);
    if (plan.grant_to_all_pfs)
        all_pfs |= PRIV_PARTITIONING_WITH_SRIOV;
    rc = gpxe_dyncfg_set_pf_privilege_mask(ctxt, all_pfs);
    if (rc != 0)
        return rc;
    return gpxe_dyncfg_set_vswitch_type(ctxt, plan.vswitch_type);
}

// ---- descriptor caches and VIs -------------------------------------------------------------

int gpxe_rx_dc_size_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_RX_DC_SIZE);
}

int gpxe_rx_dc_size_get(twgpxe_context* ctxt, uint8_t* value) {
    // Defaults are rx 6 and tx 5 with a VI count of 1024 per core, or rx 5 and tx 4 with 2048
    // shared. Either set makes a demand of 1024 x (64 + 32) = 2048 x (32 + 16) = 98304, which is
    // DYNCFG_SMC_FIT_BUDGET.
    return per_core_get<uint8_t>(ctxt, TWGPXE_TAG_RX_DC_SIZE, gpxe_dyncfg_get_rx_dc_size, value, 6,
                                 5);
}

int gpxe_rx_dc_size_set(twgpxe_context* ctxt, uint8_t value) {
    // Stored as given, with no fit check; gpxe_port_mode_set runs the check after a layout change.
    return store_if_present<uint8_t>(ctxt, TWGPXE_TAG_RX_DC_SIZE, gpxe_dyncfg_set_rx_dc_size,
                                     value);
}

int gpxe_tx_dc_size_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_TX_DC_SIZE);
}

int gpxe_tx_dc_size_get(twgpxe_context* ctxt, uint8_t* value) {
    return per_core_get<uint8_t>(ctxt, TWGPXE_TAG_TX_DC_SIZE, gpxe_dyncfg_get_tx_dc_size, value, 5,
                                 4);
}

int gpxe_tx_dc_size_set(twgpxe_context* ctxt, uint8_t value) {
    return store_if_present<uint8_t>(ctxt, TWGPXE_TAG_TX_DC_SIZE, gpxe_dyncfg_set_tx_dc_size,
                                     value);
}

int gpxe_vi_count_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_VI_COUNT);
}

int gpxe_vi_count_get(twgpxe_context* ctxt, uint16_t* value) {
    return per_core_get<uint16_t>(ctxt, TWGPXE_TAG_VI_COUNT, gpxe_dyncfg_get_vi_count, value, 1024,
                                  2048);
}

int gpxe_vi_count_set(twgpxe_context* ctxt, uint16_t value) {
    return store_if_present<uint16_t>(ctxt, TWGPXE_TAG_VI_COUNT, gpxe_dyncfg_set_vi_count, value);
}

// ---- event merging -----------------------------------------------------------------------------

int gpxe_event_merge_timeout_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_EVENT_MERGE_TIMEOUT);
}

int gpxe_event_merge_timeout_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_EVENT_MERGE_TIMEOUT))
        return 0;
    uint32_t fallback = 0;
    tw_device_family family = family_of(ctxt);
    // The fallback is 8740 on CEDAR. On the DAMSON families it is 8700 with either
    // capture-packed-stream variant and 1500 with any other variant, an unset one included.
    if (family == TW_FAMILY_CEDAR) {
        fallback = 8740;
    } else {
        TW_REQUIRE(family == TW_FAMILY_DAMSON || family == TW_FAMILY_DAMSON2);
        uint32_t variant = UNSET32;
        gpxe_dyncfg_get_firmware_variant(ctxt, &variant, UNSET32);
        bool capture = variant == GPXE_FIRMWARE_VARIANT_capture_packed_stream ||
                       variant == GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1;
        fallback = capture ? 8700 : 1500;
    }
    gpxe_dyncfg_get_event_merge_timeout(ctxt, value, fallback);
    return 0;
}

int gpxe_event_merge_timeout_set(twgpxe_context* ctxt, uint32_t value) {
    // Stored as given, with no range check here.
    return store_if_present<uint32_t>(ctxt, TWGPXE_TAG_EVENT_MERGE_TIMEOUT,
                                      gpxe_dyncfg_set_event_merge_timeout, value);
}

// ---- sensor-set
// ------------------------------------------------------------------------------------

int gpxe_sensor_set_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_SENSOR_SET);
}

int gpxe_sensor_set_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_SENSOR_SET))
        return 0;
    // 0 when nothing is stored.
    gpxe_dyncfg_get_sensor_set(ctxt, value, 0);
    return 0;
}

int gpxe_sensor_set_set(twgpxe_context* ctxt, uint32_t value) {
    // As with the other adapter-wide setters, a per-PF location fails the precondition.
    if (!adapter_present(ctxt, TWGPXE_TAG_SENSOR_SET))
        return 0;
    return gpxe_dyncfg_set_sensor_set(ctxt, value);
}

// ---- l3xudp-ports
// ---------------------------------------------------------------------------------

int gpxe_l3xudp_ports_parse(const twgpxe_context* ctxt, const char* text, uint16_t* ports,
                            std::size_t* count) {
    auto store = [ports](std::size_t i, unsigned long port) {
        if (ports != nullptr)
            ports[i] = static_cast<uint16_t>(port);
    };
    // Ports range from 0 to 65535; a lone 0 later reads back as None.
    return parse_number_list(ctxt, text, 65535, GPXE_MAX_L3XUDP_PORTS, store, count,
                             MSG_UDP_PORTS_INVALID);
}

int gpxe_l3xudp_ports_valid(twgpxe_context* ctxt, const char* text) {
    if (text == nullptr)
        return ENOMEM;
    std::size_t count = 0;
    return gpxe_l3xudp_ports_parse(ctxt, text, nullptr, &count);
}

int gpxe_l3xudp_ports_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_L3XUDP_PORTS);
}

int gpxe_l3xudp_ports_get(twgpxe_context* ctxt, char* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_L3XUDP_PORTS)) {
        value[0] = '\0';
        return 0;
    }
    uint16_t ports[GPXE_MAX_L3XUDP_PORTS] = {};
    unsigned count = 0;
    int rc = gpxe_dyncfg_get_l3xudp_ports(ctxt, ports, &count);
    if (rc != 0)
        return rc;
    // Never trust the count beyond the room handed out.
    std::size_t shown = std::min<std::size_t>(count, GPXE_MAX_L3XUDP_PORTS);
    // A single stored port 0 reads as None, like an empty list.
    if (shown == 0 || (count == 1 && ports[0] == 0)) {
        write_text(value, "None");
    } else {
        join_numbers(value, ports, shown);
    }
    return 0;
}

int gpxe_l3xudp_ports_set(twgpxe_context* ctxt, const char* value) {
    if (!adapter_present(ctxt, TWGPXE_TAG_L3XUDP_PORTS))
        return 0;
    if (value == nullptr)
        return ENOMEM;
    uint16_t ports[GPXE_MAX_L3XUDP_PORTS] = {};
    std::size_t count = 0;
    int rc = gpxe_l3xudp_ports_parse(ctxt, value, ports, &count);
    if (rc != 0)
        return rc;
    // Storing only the first ports would silently drop the rest.
    if (count > GPXE_MAX_L3XUDP_PORTS) {
        log_error(ctxt, twgpxe_format_text(MSG_UDP_PORTS_TOO_MANY,
                                           static_cast<int>(GPXE_MAX_L3XUDP_PORTS)));
        return EINVAL;
    }
    // The parsed count goes to the accessor unchanged; it is 0 for "None" or an empty text.
    return gpxe_dyncfg_set_l3xudp_ports(ctxt, ports, static_cast<unsigned>(count));
}

// ---- firmware downgrade
// ---------------------------------------------------------------------------

int gpxe_firmware_downgrade_supported(twgpxe_context* ctxt) {
    return supported(ctxt, TWGPXE_TAG_PERMIT_FW_DOWNGRADE);
}

int gpxe_firmware_downgrade_get(twgpxe_context* ctxt, uint32_t* value) {
    TW_REQUIRE(value != nullptr);
    if (!dyncfg_present(ctxt, TWGPXE_TAG_PERMIT_FW_DOWNGRADE))
        return 0;
    uint32_t disabled = 0;
    int rc = gpxe_dyncfg_get_bundle_update(ctxt, &disabled);
    if (rc != 0)
        return rc;
    *value = disabled ? GPXE_FIRMWARE_DOWNGRADE_yes : GPXE_FIRMWARE_DOWNGRADE_no;
    return 0;
}

int gpxe_firmware_downgrade_set(twgpxe_context* ctxt, uint32_t value) {
    if (!adapter_present(ctxt, TWGPXE_TAG_PERMIT_FW_DOWNGRADE))
        return 0;
    // Any nonzero option value stores 1.
    return gpxe_dyncfg_set_bundle_update(ctxt, value != 0 ? 1 : 0);
}

// ============================================================================
// Features this program does not offer
// ============================================================================

int gpxe_pfiov_supported(twgpxe_context*) {
    // Reported as unsupported; the getter and setter refuse with EOPNOTSUPP without touching the
    // context.
    return 0;
}
int gpxe_pfiov_get(twgpxe_context*, uint8_t*) {
    return EOPNOTSUPP;
}
int gpxe_pfiov_set(twgpxe_context*, uint8_t) {
    return EOPNOTSUPP;
}

int gpxe_rate_limits_supported(twgpxe_context*) {
    return 0;
}
int gpxe_rate_limits_get(twgpxe_context*, char*) {
    return EOPNOTSUPP;
}
int gpxe_rate_limits_set(twgpxe_context*, const char*) {
    return EOPNOTSUPP;
}

// Defines the supported-test, getter and setter of one option that is never offered: supported
// gives 0, and get and set give EOPNOTSUPP. get_type is the pointee of the getter's out parameter,
// which is char for text options.
#define GPXE_UNSUPPORTED_ACCESSORS(name, get_type, set_type)                                       \
    int gpxe_##name##_supported(twgpxe_context*) {                                                 \
        return 0;                                                                                  \
    }                                                                                              \
    int gpxe_##name##_get(twgpxe_context*, get_type*) {                                            \
        return EOPNOTSUPP;                                                                         \
    }                                                                                              \
    int gpxe_##name##_set(twgpxe_context*, set_type) {                                             \
        return EOPNOTSUPP;                                                                         \
    }

// Each line defines the three accessors of one option with its getter and setter value types.
GPXE_UNSUPPORTED_ACCESSORS(initiator_dhcp, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(ip, uint32_t, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(netmask, uint32_t, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(gateway, uint32_t, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(dns, uint32_t, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(initiator_iqn_dhcp, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(lun_retries, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(target_dhcp, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(port, uint16_t, uint16_t)
GPXE_UNSUPPORTED_ACCESSORS(lun, uint64_t, uint64_t)
GPXE_UNSUPPORTED_ACCESSORS(chap, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(chap_target, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(mpio_priority, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(mpio_attempts, uint8_t, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(initiator_iqn, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(server_name, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(target_name, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(dhcp_vendor_class, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(username, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(password, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(reverse_username, char, const char*)
GPXE_UNSUPPORTED_ACCESSORS(reverse_password, char, const char*)

#undef GPXE_UNSUPPORTED_ACCESSORS
