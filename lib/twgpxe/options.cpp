/*
 * Defines the static option catalogue: one row per adapter setting, plus the symbol tables,
 * visibility conditions and word lists the rows point to. Each row holds a type, a location for
 * each device family, a name and texts, a getter and a setter, and the tags of its next sibling
 * and first child. Those tags, not array positions, link the rows into a tree. Enumerated options
 * convert between stored values and words through null-terminated symbol tables. A row's
 * show_children_condition judges the option's value before its child chain is taken. The array
 * ends with a default row whose type marks the end, and the lookup loops stop there.
 */
#include "twgpxe/options.h"

#include <initializer_list>

#include "twgpxe/gpxeapi.h"

namespace {

// One-letter aliases keep each row's locations list on one readable line. Entry i of locations is
// where the option lives for device family i, as twgpxe_option_location_for_dev reads it. NX marks
// a family without the option. ocsd is NX on all five entries and sriov exists only at index 1, so
// their locations resolve to nonexistent elsewhere.
constexpr twgpxe_option_location NX = twgpxe_location_nonexistent;
// On family indices 0 and 1, every option that exists there uses E. The boot settings use E on all
// five entries.
constexpr twgpxe_option_location E = twgpxe_location_expcfg;
// P is used only by msix-limit, vf-count and vf-msix-limit. Each of these switches from E to P
// from index 2 onward.
constexpr twgpxe_option_location P = twgpxe_location_dyncfg_pf;
// A covers every option that is absent on the first two family indices. Most start at index 2.
// l3xudp-ports starts at index 3, and sensor-set and both downgrade rows start at index 4.
constexpr twgpxe_option_location A = twgpxe_location_dyncfg_adapter;

// Used only as event-merge-timeout's reset_value. It lies far above that row's max_value of
// 250000. Likewise, vi-count's 65535 and the cache rows' 255 are reset values outside what those
// rows otherwise accept.
constexpr uint32_t all_ones = 0xFFFFFFFFu;

} // namespace

// ---------------------------------------------------------------------------
// Symbol tables

const twgpxe_enum_data twgpxe_boot_image_enum[] = {
    {0, "all", "Option ROM and UEFI", 0},
    {1, "optionrom", "Option ROM only", 0},
    {2, "uefi", "UEFI only", 0},
    {3, "disabled", "Disabled", 0},
    {0, nullptr, nullptr, 0},
};

// Each symbol row is {stored value, accepted word, display text, flag}. Rows flagged 1 are the
// hidden ones. The {0, nullptr, nullptr, 0} row ends each table, so scans stop at the null word
// rather than at a count. Several rows may share a value and differ only in the word they accept.
// Here value 0 is auto, the first word in link-speed's value_description.
const twgpxe_enum_data twgpxe_link_speed_enum[] = {
    {0, "auto", "Negotiated automatically", 0},
    {1, "10g", "10G bits/second", 0},
    {2, "1g", "1G bits/second", 0},
    {3, "100m", "100M bits/second", 0},
    {0, nullptr, nullptr, 0},
};

// Value 1 is reserved by the option ROM and has no word.
const twgpxe_enum_data twgpxe_boot_type_enum[] = {
    {0, "pxe", "PXE", 0},
    {2, "disabled", "Disabled", 0},
    {0, nullptr, nullptr, 0},
};

// Stored values are the interrupt counts themselves. 1024 needs more than eight bits, which is why
// msix-limit is declared enum16. The descriptor cache tables store a logarithm instead.
const twgpxe_enum_data twgpxe_msix_limit_enum[] = {
    {8, "8", "8", 0},       {16, "16", "16", 0},       {32, "32", "32", 0},
    {64, "64", "64", 0},    {128, "128", "128", 0},    {256, "256", "256", 0},
    {512, "512", "512", 0}, {1024, "1024", "1024", 0}, {0, nullptr, nullptr, 0},
};

// Uses the same direct encoding as the PF table, with powers of two from 1 to 256. 256 is again
// beyond eight bits, hence enum16 on vf-msix-limit.
const twgpxe_enum_data twgpxe_vf_msix_limit_enum[] = {
    {1, "1", "1", 0},       {2, "2", "2", 0},         {4, "4", "4", 0},    {8, "8", "8", 0},
    {16, "16", "16", 0},    {32, "32", "32", 0},      {64, "64", "64", 0}, {128, "128", "128", 0},
    {256, "256", "256", 0}, {0, nullptr, nullptr, 0},
};

// Older spellings stay accepted as hidden aliases after the visible word, so the
// report always prints the bracketed form.
const twgpxe_enum_data twgpxe_port_mode_enum[] = {
    {static_cast<uint32_t>(GPXE_PORT_MODE_Default), "default", "Default", 0},
    {GPXE_PORT_MODE_4x10G, "[4x10G]", "[4x10G]", 0},
    {GPXE_PORT_MODE_4x10G, "4x10G", "[4x10G]", 1},
    {GPXE_PORT_MODE_4x10G, "10G", "[4x10G]", 1},
    {GPXE_PORT_MODE_1x40G_1x40G, "[1x40G][1x40G]", "[1x40G][1x40G]", 0},
    {GPXE_PORT_MODE_1x40G_1x40G, "2x40G", "[1x40G][1x40G]", 1},
    {GPXE_PORT_MODE_1x40G_1x40G, "40G", "[1x40G][1x40G]", 1},
    {GPXE_PORT_MODE_1x10G, "[1x10G]", "[1x10G]", 0},
    {GPXE_PORT_MODE_1x10G, "1x10G", "[1x10G]", 1},
    {GPXE_PORT_MODE_1x10G_1x10G, "[1x10G][1x10G]", "[1x10G][1x10G]", 0},
    {GPXE_PORT_MODE_1x10G_1x10G, "2x10G", "[1x10G][1x10G]", 1},
    {GPXE_PORT_MODE_1x40G, "[1x40G]", "[1x40G]", 0},
    {GPXE_PORT_MODE_1x40G, "1x40G", "[1x40G]", 1},
    {GPXE_PORT_MODE_2x10G_2x10G, "[2x10G][2x10G]", "[2x10G][2x10G]", 0},
    {GPXE_PORT_MODE_2x10G_2x10G, "2x10G_2x10G", "[2x10G][2x10G]", 1},
    {GPXE_PORT_MODE_NA_1x100G, "[][1x100G]", "[][1x100G]", 1},
    {GPXE_PORT_MODE_NA_1x100G, "1x100G_Q2", "[][1x100G]", 1},
    {GPXE_PORT_MODE_NA_4x10s25G, "[][4x10/25G]", "[][4x10/25G]", 1},
    {GPXE_PORT_MODE_NA_4x10s25G, "4x25G_Q2", "[][4x10/25G]", 1},
    {GPXE_PORT_MODE_1x100G, "[1x100G]", "[1x100G]", 0},
    {GPXE_PORT_MODE_1x10s25G_1x10s25G, "[1x10/25G][1x10/25G]", "[1x10/25G][1x10/25G]", 0},
    {GPXE_PORT_MODE_1x40s50G_1x40s50G, "[1x40/50G][1x40/50G]", "[1x40/50G][1x40/50G]", 1},
    {GPXE_PORT_MODE_4x10s25G, "[4x10/25G]", "[4x10/25G]", 0},
    {GPXE_PORT_MODE_2x10s25G_2x10s25G, "[2x10/25G][2x10/25G]", "[2x10/25G][2x10/25G]", 0},
    {GPXE_PORT_MODE_2x50G, "[2x50G]", "[2x50G]", 0},
    {GPXE_PORT_MODE_1x50G_1x50G, "[1x50G][1x50G]", "[1x50G][1x50G]", 0},
    {0, nullptr, nullptr, 0},
};

// auto is cast explicitly to the unsigned value field's type, like port mode's default. The two
// rows flagged 1, capture-packed-stream-hash1 and l3xudp, are left out of firmware-variant's
// value_description. Still, l3xudp is the value twgpxe_firmware_variant_cond accepts.
const twgpxe_enum_data twgpxe_firmware_variant_enum[] = {
    {static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_auto), "auto", "Auto", 0},
    {GPXE_FIRMWARE_VARIANT_full_feature, "full-feature", "Full feature / virtualization", 0},
    {GPXE_FIRMWARE_VARIANT_ultra_low_latency, "ultra-low-latency", "Ultra low latency", 0},
    {GPXE_FIRMWARE_VARIANT_capture_packed_stream, "capture-packed-stream", "Capture packed stream",
     0},
    {GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1, "capture-packed-stream-hash1",
     "Capture packed stream hash 1", 1},
    {GPXE_FIRMWARE_VARIANT_dpdk, "dpdk", "Data Plane Development Kit (DPDK)", 0},
    {GPXE_FIRMWARE_VARIANT_l3xudp, "l3xudp", "Layer 3 UDP Encapsulation", 1},
    {0, nullptr, nullptr, 0},
};

const twgpxe_enum_data twgpxe_ocsd_enum[] = {
    {0, "disabled", "Disabled", 0},
    {1, "enabled", "Enabled", 0},
    {0, nullptr, nullptr, 0},
};

// Uses the library's switch-mode constants directly as stored values, with no casts or aliases.
// The five words match switch-mode's value_description in the same order.
const twgpxe_enum_data twgpxe_switch_mode_enum[] = {
    {GPXE_SWITCH_MODE_default, "default", "Default", 0},
    {GPXE_SWITCH_MODE_sriov, "sriov", "SR-IOV", 0},
    {GPXE_SWITCH_MODE_partitioning, "partitioning", "Partitioning", 0},
    {GPXE_SWITCH_MODE_partitioning_with_sriov, "partitioning-with-sriov",
     "Partitioning with SR-IOV", 0},
    {GPXE_SWITCH_MODE_pfiov, "pfiov", "PFIOV", 0},
    {0, nullptr, nullptr, 0},
};

// The stored value is the base-2 logarithm of the cache size.
const twgpxe_enum_data twgpxe_rx_dc_size_enum[] = {
    {3, "8", "8", 0},   {4, "16", "16", 0},       {5, "32", "32", 0},
    {6, "64", "64", 0}, {0, nullptr, nullptr, 0},
};

// Uses the same base-2 encoding as the RX table. For example, the word "32" is stored as 5,
// because 2^5 = 32, and 6 stands for 64. Neither cache table holds the rows' reset value 255.
const twgpxe_enum_data twgpxe_tx_dc_size_enum[] = {
    {3, "8", "8", 0},   {4, "16", "16", 0},       {5, "32", "32", 0},
    {6, "64", "64", 0}, {0, nullptr, nullptr, 0},
};

// The wrapper row only hangs permit-fw-downgrade below it in the report: its
// symbols are empty, so it prints an empty line whatever the value.
const twgpxe_enum_data twgpxe_firmware_downgrade_wrapper_enum[] = {
    {0, "", "", 0},
    {1, "", "", 0},
    {0, nullptr, nullptr, 0},
};

// These are the visible yes/no words of permit-fw-downgrade. The wrapper row shares this row's
// getter and setter but prints through its own empty-word table.
const twgpxe_enum_data twgpxe_firmware_downgrade_enum[] = {
    {GPXE_FIRMWARE_DOWNGRADE_no, "no", "No", 0},
    {GPXE_FIRMWARE_DOWNGRADE_yes, "yes", "Yes", 0},
    {0, nullptr, nullptr, 0},
};

// ---------------------------------------------------------------------------
// Visibility conditions

// The boot settings matter only while the option ROM is offered.
int twgpxe_boot_image_cond(uint8_t value) {
    // Per twgpxe_boot_image_enum, 0 (all) and 1 (optionrom) give true, while 2 (uefi) and 3
    // (disabled) give false. Any value above 3 also gives true. This is boot-image's
    // show_children_condition. Its child_tag starts the sibling chain link-speed, linkup-delay,
    // banner-delay, bootskip-delay, boot-type.
    return value != 2 && value != 3;
}

// The sriov row's condition. Any nonzero stored value counts, not just 1.
int twgpxe_sriov_cond(uint8_t value) {
    return value != 0;
}

// The enumerator is cast to uint8_t so both sides are compared at the parameter's width. The
// result is true only for l3xudp, the value under which firmware-variant's child l3xudp-ports
// applies.
int twgpxe_firmware_variant_cond(uint8_t value) {
    return value == static_cast<uint8_t>(GPXE_FIRMWARE_VARIANT_l3xudp);
}

// Value 1 is the second row of twgpxe_firmware_downgrade_wrapper_enum. It is the only value for
// which the wrapper's child, permit-fw-downgrade, qualifies.
int twgpxe_firmware_downgrade_cond(uint8_t value) {
    return value == 1;
}

// ---------------------------------------------------------------------------
// Word lists

const char* const bool_true[TWGPXE_BOOL_WORD_COUNT] = {"true",    "on",  "enable",
                                                       "enabled", "yes", "1"};
// Entry i here negates entry i of bool_true: "on"/"off", "yes"/"no", "1"/"0". Both arrays are
// sized by TWGPXE_BOOL_WORD_COUNT, so giving fewer words would leave trailing null pointers.
const char* const bool_false[TWGPXE_BOOL_WORD_COUNT] = {"false",    "off", "disable",
                                                        "disabled", "no",  "0"};
// These words select a tristate option's default state rather than enabled or disabled. The
// tristate rows are insecure-filters, mac-spoofing and change-mac, which list
// default|enabled|disabled. "-1" is the numeric spelling, beside the bool lists' "1" and "0".
const char* const tristate_default[TWGPXE_TRISTATE_DEFAULT_WORD_COUNT] = {"default", "auto", "-1"};

// ---------------------------------------------------------------------------
// The catalogue

namespace {

// Rows leave unused texts out; they read as empty, never as null.
constexpr twgpxe_option_data row(twgpxe_option_data r) {
    // The braced list is an std::initializer_list of pointers to the six text members of the local
    // copy r, so each null one is overwritten in place. Because row() is constexpr, this runs
    // during constant initialisation of the constinit catalogue.
    for (const char** text : {&r.name, &r.description, &r.bool_true_description, &r.value_units,
                              &r.value_description, &r.help_text}) {
        // For example, link-speed gives no value_units, so that field leaves here as "". Name
        // comparison and printing then always see a real string.
        if (*text == nullptr)
            *text = "";
    }
    // Returned by value, so the catalogue holds the normalised copy.
    return r;
}

} // namespace

// Appended by adjacent-literal concatenation to the help text of most rows whose clear_scope is
// twgpxe_cs_global. l3xudp-ports uses the note as its whole help text, sensor-set spells its own
// form, and the wrapper has none. The macro is undefined after the table.
#define GLOBAL_NOTE "\n    - Global option : applies to all ports on the NIC"

// Each row passes through row(). sibling_tag names the next option on the same level, and
// child_tag names the first option under it, behind show_children_condition. The top chain runs
// boot-image, pf-count, msix-limit, sriov, vf-count, vf-msix-limit, port-mode, firmware-variant,
// ocsd, the three privilege tristates, pf-vlans, switch-mode, both cache sizes, vi-count,
// event-merge-timeout and the wrapper. Numeric rows bound input with min_value and max_value,
// string rows with lower_limit and upper_limit. reset_value is paired with reset_value_valid.
// constinit requires all of this to be fixed at compile time.
constinit const twgpxe_option_data options[] = {
    row({.type = twgpxe_type_enum,
         .locations = {E, E, E, E, E},
         .name = "boot-image",
         .tag = TWGPXE_TAG_BOOT_IMAGE,
         .description = "Boot image",
         .value_description = "all|optionrom|uefi|disabled",
         .help_text = "Specifies which firmware image the adapter will provide to the host.\n"
                      "    (Effective from next reboot.)" GLOBAL_NOTE,
         .enum_data = twgpxe_boot_image_enum,
         .getter = gpxe_boot_image_get,
         .setter = gpxe_boot_image_set,
         .sibling_tag = TWGPXE_TAG_PF_COUNT,
         .child_tag = TWGPXE_TAG_LINK_SPEED,
         .show_children_condition = twgpxe_boot_image_cond,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_global,
         .reset_value = 0,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_enum,
         .locations = {E, E, E, E, E},
         .name = "link-speed",
         .tag = TWGPXE_TAG_LINK_SPEED,
         .description = "Link speed",
         .value_description = "auto|10g|1g|100m",
         .help_text = "Specifies the Network Link Speed of the Adapter.",
         .enum_data = twgpxe_link_speed_enum,
         .getter = gpxe_link_speed_get,
         .setter = gpxe_link_speed_set,
         .sibling_tag = TWGPXE_TAG_LINKUP_DELAY,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_int8,
         .locations = {E, E, E, E, E},
         .name = "linkup-delay",
         .tag = TWGPXE_TAG_LINKUP_DELAY,
         .description = "Link-up delay time",
         .value_units = "second",
         .value_description = "<delay time in seconds>",
         .help_text = "Specifies the value to be used for the Link Delay",
         .getter = gpxe_linkup_delay_get,
         .setter = gpxe_linkup_delay_set,
         .sibling_tag = TWGPXE_TAG_BANNER_DELAY,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_int8,
         .locations = {E, E, E, E, E},
         .name = "banner-delay",
         .tag = TWGPXE_TAG_BANNER_DELAY,
         .description = "Banner delay time",
         .value_units = "second",
         .value_description = "<delay time in seconds>",
         .help_text = "Specifies the dwell time after the sign-on banner is shown.",
         .getter = gpxe_banner_delay_get,
         .setter = gpxe_banner_delay_set,
         .sibling_tag = TWGPXE_TAG_BOOTSKIP_DELAY,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_int8,
         .locations = {E, E, E, E, E},
         .name = "bootskip-delay",
         .tag = TWGPXE_TAG_BOOTSKIP_DELAY,
         .description = "Boot skip delay time",
         .value_units = "second",
         .value_description = "<delay time in seconds>",
         .help_text = "Specifies the boot skip delay time.",
         .getter = gpxe_bootskip_delay_get,
         .setter = gpxe_bootskip_delay_set,
         .sibling_tag = TWGPXE_TAG_BOOT_TYPE,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum,
         .locations = {E, E, E, E, E},
         .name = "boot-type",
         .tag = TWGPXE_TAG_BOOT_TYPE,
         .description = "Boot type",
         .value_description = "pxe|disabled",
         .help_text = "Selects the type of boot. (Effective from next reboot.)",
         .enum_data = twgpxe_boot_type_enum,
         .getter = gpxe_boot_type_get,
         .setter = gpxe_boot_type_set,
         .sibling_tag = TWGPXE_NO_TAG,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal,
         .reset_value = 0,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_uint16,
         .locations = {NX, NX, A, A, A},
         .name = "pf-count",
         .tag = TWGPXE_TAG_PF_COUNT,
         .description = "Physical Functions on this port",
         .value_description = "<pf count>",
         .help_text = "This is the number of available PCIe PFs on this physical network port.\n"
                      "    Note that MAC address assignments may change after altering this "
                      "setting.",
         .getter = gpxe_pf_count_get,
         .setter = gpxe_pf_count_set,
         .sibling_tag = TWGPXE_TAG_MSIX_LIMIT,
         .child_tag = TWGPXE_NO_TAG,
         .min_value = 1,
         .max_value = 16,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum16,
         .locations = {E, E, P, P, P},
         .name = "msix-limit",
         .tag = TWGPXE_TAG_MSIX_LIMIT,
         .description = "PF MSI-X interrupt limit",
         .value_description = "8|16|32|64|128|256|512|1024",
         .help_text = "Specifies the maximum number of MSI-X interrupts each PF may use.",
         .enum_data = twgpxe_msix_limit_enum,
         .getter = gpxe_msix_limit_get,
         .setter = gpxe_msix_limit_set,
         .sibling_tag = TWGPXE_TAG_SRIOV,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_bool,
         .locations = {NX, E, NX, NX, NX},
         .name = "sriov",
         .tag = TWGPXE_TAG_SRIOV,
         .description = "SR-IOV",
         .value_description = "enabled|disabled",
         .help_text = "Enable SR-IOV support for operating systems that support it.",
         .getter = gpxe_sriov_get,
         .setter = gpxe_sriov_set,
         .sibling_tag = TWGPXE_TAG_VF_COUNT,
         .child_tag = TWGPXE_NO_TAG,
         .show_children_condition = twgpxe_sriov_cond,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_int8,
         .locations = {E, E, P, P, P},
         .name = "vf-count",
         .tag = TWGPXE_TAG_VF_COUNT,
         .description = "Virtual Functions on each PF",
         .value_description = "<vf count>",
         .help_text = "This is the number of Virtual Functions advertised to the operating system\n"
                      "    for each Physical Function on this physical network port.\n"
                      "    The Brightwave TWC1000 device has a total limit of 1024 interrupts.\n"
                      "    The Brightwave TWC1100 device has a total limit of 2048 interrupts.\n"
                      "    The Brightwave TWC1200 device has a total limit of 2048 interrupts.\n"
                      "    Depending on the value of msix-limit and vf-msix-limit, some of these\n"
                      "    Virtual Functions may not be useable.",
         .getter = gpxe_vf_count_get,
         .setter = gpxe_vf_count_set,
         .sibling_tag = TWGPXE_TAG_VF_MSIX_LIMIT,
         .child_tag = TWGPXE_NO_TAG,
         .min_value = 0,
         .max_value = 127,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum16,
         .locations = {E, E, P, P, P},
         .name = "vf-msix-limit",
         .tag = TWGPXE_TAG_VF_MSIX_LIMIT,
         .description = "VF MSI-X interrupt limit",
         .value_description = "1|2|4|8|16|32|64|128|256",
         .help_text = "Specifies the maximum number of MSI-X interrupts each VF may use.",
         .enum_data = twgpxe_vf_msix_limit_enum,
         .getter = gpxe_vf_msix_limit_get,
         .setter = gpxe_vf_msix_limit_set,
         .sibling_tag = TWGPXE_TAG_PORT_MODE,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum32,
         .locations = {NX, NX, A, A, A},
         .name = "port-mode",
         .tag = TWGPXE_TAG_PORT_MODE,
         .description = "Port mode",
         .value_description = "<port-mode-description>",
         .help_text =
             "Configures the port mode to use.\n"
             "    This is for Rxxx, Sxxx and Txxx series adapters only.\n"
             "    Note that MAC address assignments may change after altering this setting.\n"
             "    The valid values for this setting depend on the series and model of the NIC.\n"
             "    For Rxxx series adapters the port-mode may be one of:\n"
             "      R110: default, [1x10g], [1x10G][1x10G]\n"
             "      R120: default, [1x10G][1x10G], [4x10G]\n"
             "      R130: default, [1x10G][1x10G], [4x10G], [1x40G][1x40G]\n"
             "    For Sxxx series adapters the port-mode may be one of:\n"
             "      S110: default, [1x10G][1x10G]\n"
             "      S120: default, [1x40g]\n"
             "      S130: default, [4x10G], [2x10G][2x10G], [1x40G][1x40G]\n"
             "    For Txxx series adapters the port-mode may be one of:\n"
             "      T110: default, [1x10/25G][1x10/25G]\n"
             "      T120: default, [4x10/25G], [2x50G], [1x100G]\n"
             "      T130: default, [4x10/25G], [2x10/25G][2x10/25G], [2x50G], [1x50G][1x50G], "
             "[1x100G]\n"
             "      T140: default, [1x10/25G][1x10/25G]\n"
             "      T150: default, [1x10/25G][1x10/25G]\n"
             "    For Ondra series adapters the port-mode may be one of:\n"
             "      N1: default, [1x10/25G][1x10/25G]" GLOBAL_NOTE,
         .enum_data = twgpxe_port_mode_enum,
         .getter = gpxe_port_mode_get,
         .setter = gpxe_port_mode_set,
         .sibling_tag = TWGPXE_TAG_FIRMWARE_VARIANT,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_enum32,
         .locations = {NX, NX, A, A, A},
         .name = "firmware-variant",
         .tag = TWGPXE_TAG_FIRMWARE_VARIANT,
         .description = "Firmware variant",
         .value_description = "full-feature|ultra-low-latency|capture-packed-stream|dpdk|auto",
         .help_text = "Specifies the firmware variant to use.\n"
                      "    This is for TWC1100 and TWC1200 family adapters only.\n"
                      "    Note that full-feature firmware is necessary to use SR-IOV.\n"
                      "    The default is auto." GLOBAL_NOTE,
         .enum_data = twgpxe_firmware_variant_enum,
         .getter = gpxe_firmware_variant_get,
         .setter = gpxe_firmware_variant_set,
         .sibling_tag = TWGPXE_TAG_OCSD,
         .child_tag = TWGPXE_TAG_L3XUDP_PORTS,
         .show_children_condition = twgpxe_firmware_variant_cond,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_enum32,
         .locations = {NX, NX, NX, NX, NX},
         .name = "ocsd",
         .tag = TWGPXE_TAG_OCSD,
         .description = "Disable HP Shared Memory features",
         .value_description = "disabled|enabled",
         .help_text = "Disable usage of reserved memory regions to allow direct assignment\n"
                      "    of device to guest virtual machines.",
         .enum_data = twgpxe_ocsd_enum,
         .getter = gpxe_ocsd_get,
         .setter = gpxe_ocsd_set,
         .sibling_tag = TWGPXE_TAG_INSECURE_FILTERS,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_tristate,
         .locations = {NX, NX, A, A, A},
         .name = "insecure-filters",
         .tag = TWGPXE_TAG_INSECURE_FILTERS,
         .description = "Insecure filters",
         .value_description = "default|enabled|disabled",
         .help_text = "Grant or revoke a privilege to bypass on filter security for\n"
                      "    non-privileged functions on this port.\n"
                      "    This is for TWC1100 and TWC1200 family adapters only.\n"
                      "    This is required for some applications, but reduces security in\n"
                      "    virtualized environments." GLOBAL_NOTE,
         .getter = gpxe_insecure_filters_get,
         .setter = gpxe_insecure_filters_set,
         .sibling_tag = TWGPXE_TAG_MAC_SPOOFING,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_tristate,
         .locations = {NX, NX, A, A, A},
         .name = "mac-spoofing",
         .tag = TWGPXE_TAG_MAC_SPOOFING,
         .description = "MAC spoofing",
         .value_description = "default|enabled|disabled",
         .help_text = "Grant or revoke the privilege to transmit packets with other source\n"
                      "    MAC addresses for non-privileged functions on this port.\n"
                      "    This is for TWC1100 and TWC1200 family adapters only." GLOBAL_NOTE,
         .getter = gpxe_mac_spoofing_get,
         .setter = gpxe_mac_spoofing_set,
         .sibling_tag = TWGPXE_TAG_CHANGE_MAC,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_tristate,
         .locations = {NX, NX, A, A, A},
         .name = "change-mac",
         .tag = TWGPXE_TAG_CHANGE_MAC,
         .description = "Change MAC",
         .value_description = "default|enabled|disabled",
         .help_text = "Grant or revoke the privilege to change the unicast\n"
                      "    MAC address for non-privileged functions on this port.\n"
                      "    This is for TWC1100 and TWC1200 family adapters only." GLOBAL_NOTE,
         .getter = gpxe_change_mac_get,
         .setter = gpxe_change_mac_set,
         .sibling_tag = TWGPXE_TAG_PF_VLANS,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_string,
         .locations = {NX, NX, A, A, A},
         .name = "pf-vlans",
         .tag = TWGPXE_TAG_PF_VLANS,
         .description = "VLAN tags",
         .value_description = "<tag>[,<tag>[,...]]|None",
         .help_text = "Specifies a VLAN tag for each PF on the port in a comma-separated\n"
                      "    list. Each VLAN tag must be unique for the port and be in the\n"
                      "    range [0..4094]. Specifying pf-vlans=None will clear all VLAN tags\n"
                      "    on the port. Pf-vlans should be included after pf-count on the \n"
                      "    twboot command line.\n"
                      "    If the number of PFs is changed then the VLAN tags will be cleared.",
         .lower_limit = 0,
         .upper_limit = 255,
         .getter = gpxe_pf_vlans_get,
         .setter = gpxe_pf_vlans_set,
         .sibling_tag = TWGPXE_TAG_SWITCH_MODE,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum32,
         .locations = {NX, NX, A, A, A},
         .name = "switch-mode",
         .tag = TWGPXE_TAG_SWITCH_MODE,
         .description = "Switch mode",
         .value_description = "default|sriov|partitioning|partitioning-with-sriov|pfiov",
         .help_text = "Specifies the mode of operation that a port will be used in.\n"
                      "    The values for pf-count, vf-count and pf-vlans settings should be \n"
                      "     appropriate for the switch-mode.",
         .enum_data = twgpxe_switch_mode_enum,
         .getter = gpxe_switch_mode_get,
         .setter = gpxe_switch_mode_set,
         .sibling_tag = TWGPXE_TAG_RX_DC_SIZE,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_nonglobal}),
    row({.type = twgpxe_type_enum,
         .locations = {NX, NX, A, A, A},
         .name = "rx-dc-size",
         .tag = TWGPXE_TAG_RX_DC_SIZE,
         .description = "RX descriptor cache size",
         .value_description = "8|16|32|64",
         .help_text =
             "Specifies the size of the descriptor cache for each receive queue." GLOBAL_NOTE,
         .enum_data = twgpxe_rx_dc_size_enum,
         .getter = gpxe_rx_dc_size_get,
         .setter = gpxe_rx_dc_size_set,
         .sibling_tag = TWGPXE_TAG_TX_DC_SIZE,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_global,
         .reset_value = 255,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_enum,
         .locations = {NX, NX, A, A, A},
         .name = "tx-dc-size",
         .tag = TWGPXE_TAG_TX_DC_SIZE,
         .description = "TX descriptor cache size",
         .value_description = "8|16|32|64",
         .help_text =
             "Specifies the size of the descriptor cache for each transmit queue." GLOBAL_NOTE,
         .enum_data = twgpxe_tx_dc_size_enum,
         .getter = gpxe_tx_dc_size_get,
         .setter = gpxe_tx_dc_size_set,
         .sibling_tag = TWGPXE_TAG_VI_COUNT,
         .child_tag = TWGPXE_NO_TAG,
         .clear_scope = twgpxe_cs_global,
         .reset_value = 255,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_uint16,
         .locations = {NX, NX, A, A, A},
         .name = "vi-count",
         .tag = TWGPXE_TAG_VI_COUNT,
         .description = "Total number of VIs",
         .value_description = "<vi count>",
         .help_text = "Sets the total number of VIs that will be available on the NIC." GLOBAL_NOTE,
         .getter = gpxe_vi_count_get,
         .setter = gpxe_vi_count_set,
         .sibling_tag = TWGPXE_TAG_EVENT_MERGE_TIMEOUT,
         .child_tag = TWGPXE_NO_TAG,
         .min_value = 1,
         .max_value = 2048,
         .clear_scope = twgpxe_cs_global,
         .reset_value = 65535,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_uint32,
         .locations = {NX, NX, A, A, A},
         .name = "event-merge-timeout",
         .tag = TWGPXE_TAG_EVENT_MERGE_TIMEOUT,
         .description = "Event merge timeout",
         .value_units = "nanosecond",
         .value_description = "<timeout in nanoseconds>",
         .help_text = "Specifies the timeout in nanoseconds for RX event merging.\n"
                      "    A timeout of 0 means that event merging is disabled." GLOBAL_NOTE,
         .getter = gpxe_event_merge_timeout_get,
         .setter = gpxe_event_merge_timeout_set,
         .sibling_tag = TWGPXE_TAG_FIRMWARE_DOWNGRADE_WRAPPER,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .min_value = 0,
         .max_value = 250000,
         .clear_scope = twgpxe_cs_global,
         .reset_value = all_ones,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_uint32,
         .locations = {NX, NX, NX, NX, A},
         .name = "sensor-set",
         .tag = TWGPXE_TAG_SENSOR_SET,
         .description = "Sensor limit set",
         .value_description = "<set>",
         .help_text = "Select the sensor limit set to use\n"
                      "    - Global option: applies to NIC",
         .getter = gpxe_sensor_set_get,
         .setter = gpxe_sensor_set_set,
         .sibling_tag = TWGPXE_NO_TAG,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .min_value = 0,
         .max_value = 1,
         .clear_scope = twgpxe_cs_global,
         .reset_value = 0,
         .reset_value_valid = 1}),
    row({.type = twgpxe_type_enum,
         .locations = {NX, NX, NX, NX, A},
         .name = "",
         .tag = TWGPXE_TAG_FIRMWARE_DOWNGRADE_WRAPPER,
         .description = "",
         .value_description = "",
         .help_text = "",
         .enum_data = twgpxe_firmware_downgrade_wrapper_enum,
         .getter = gpxe_firmware_downgrade_get,
         .setter = gpxe_firmware_downgrade_set,
         .sibling_tag = TWGPXE_NO_TAG,
         .child_tag = TWGPXE_TAG_PERMIT_FW_DOWNGRADE,
         .show_children_condition = twgpxe_firmware_downgrade_cond,
         .min_value = 0,
         .max_value = 1,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_enum,
         .locations = {NX, NX, NX, NX, A},
         .name = "permit-fw-downgrade",
         .tag = TWGPXE_TAG_PERMIT_FW_DOWNGRADE,
         .description = "Allow downgrade to legacy firmware",
         .value_description = "yes|no",
         .help_text = "For T110, T110-25G, T120 and T120 adapters only,\n"
                      "    setting this option to yes allows firmware to be downgraded\n"
                      "    to pre 2020 releases. It has no effect on other adapters.\n"
                      "    The default value is \"no\"." GLOBAL_NOTE,
         .enum_data = twgpxe_firmware_downgrade_enum,
         .getter = gpxe_firmware_downgrade_get,
         .setter = gpxe_firmware_downgrade_set,
         .sibling_tag = TWGPXE_NO_TAG,
         .child_tag = TWGPXE_NO_TAG,
         .min_value = 0,
         .max_value = 1,
         .clear_scope = twgpxe_cs_global}),
    row({.type = twgpxe_type_string,
         .locations = {NX, NX, NX, A, A},
         .name = "l3xudp-ports",
         .tag = TWGPXE_TAG_L3XUDP_PORTS,
         .description = "Layer 3 UDP Encapsulation ports",
         .value_description = "",
         .help_text = GLOBAL_NOTE,
         .lower_limit = 0,
         .upper_limit = 255,
         .getter = gpxe_l3xudp_ports_get,
         .setter = gpxe_l3xudp_ports_set,
         .sibling_tag = TWGPXE_NO_TAG,
         .child_tag = TWGPXE_NO_TAG,
         .confirm_change = 1,
         .clear_scope = twgpxe_cs_global}),
    {}, // terminator: type twgpxe_type_end, every field zero
};

#undef GLOBAL_NOTE

// Counts every element, including the terminator row, so it is one more than the number of real
// options. For example, 29 elements would mean 28 options. Because sizeof is a compile-time
// constant, constinit holds.
constinit const int twgpxe_option_count = static_cast<int>(sizeof options / sizeof options[0]);
