/*
 * Translates port modes between the numbers the port-mode option shows and the values stored in
 * the dynamic configuration, checks stored modes against a board subtype's mask, and counts the
 * network ports a mode yields. Every lookup is a linear scan of a constant table, so only the
 * first row with a matching key is ever found. get_port_count chains the steps:
 * tw_effective_port_mode turns a stored 0xFFFFFFFF into the subtype's default, then
 * tw_port_count_for_mode indexes the family's count table. No mutable state is held.
 */
#include "twgpxe/mcfw_port_modes.h"

#include <array>
#include <cerrno>
#include <cstddef>

#include "base/utils.h"

// Option values are the port-mode option's numbering; stored values are what
// the firmware reads from the dynamic configuration.
const twgpxe_port_mode_mapping port_mode_mappings[TW_N_PORT_MODE_MAPPINGS] = {
    {TW_FAMILY_CEDAR, -1, 0xFFFFFFFF},   // default
    {TW_FAMILY_CEDAR, 2, 0},             // [1x10G]
    {TW_FAMILY_CEDAR, 4, 1},             // [1x40G]
    {TW_FAMILY_CEDAR, 3, 2},             // [1x10G][1x10G]
    {TW_FAMILY_CEDAR, 1, 3},             // [1x40G][1x40G]
    {TW_FAMILY_CEDAR, 0, 4},             // [4x10G]
    {TW_FAMILY_DAMSON, -1, 0xFFFFFFFF},  // default
    {TW_FAMILY_DAMSON, 2, 0},            // [1x10G]
    {TW_FAMILY_DAMSON, 4, 1},            // [1x40G]
    {TW_FAMILY_DAMSON, 3, 2},            // [1x10G][1x10G]
    {TW_FAMILY_DAMSON, 1, 3},            // [1x40G][1x40G]
    {TW_FAMILY_DAMSON, 0, 4},            // [4x10G]
    {TW_FAMILY_DAMSON, 6, 5},            // [2x10G][2x10G]
    {TW_FAMILY_DAMSON2, -1, 0xFFFFFFFF}, // default
    {TW_FAMILY_DAMSON2, 9, 1},           // [1x100G]
    {TW_FAMILY_DAMSON2, 10, 2},          // [1x10/25G][1x10/25G]
    {TW_FAMILY_DAMSON2, 11, 3},          // [1x40/50G][1x40/50G]
    {TW_FAMILY_DAMSON2, 12, 4},          // [4x10/25G]
    {TW_FAMILY_DAMSON2, 13, 5},          // [2x10/25G][2x10/25G]
    {TW_FAMILY_DAMSON2, 8, 8},           // [][4x10/25G]
    {TW_FAMILY_DAMSON2, 15, 12},         // [1x50G][1x50G]
    {TW_FAMILY_DAMSON2, 14, 13},         // [2x50G]
    {TW_FAMILY_DAMSON2, 7, 22},          // [][1x100G]
};

// Scans all 23 rows, so a family with no rows, or a stored value it lacks, gives null. For
// DAMSON2, stored 22 finds the row with option value 7.
const twgpxe_port_mode_mapping* tw_port_mode_by_tlv_value(tw_device_family family,
                                                          uint32_t tlv_value) {
    for (const twgpxe_port_mode_mapping& row : port_mode_mappings)
        if (row.family == family && row.tlv_value == tlv_value)
            return &row;
    return nullptr;
}

// Option value -1 finds each family's default row, whose stored value is 0xFFFFFFFF.
const twgpxe_port_mode_mapping* tw_port_mode_by_twgpxe_value(tw_device_family family,
                                                             int32_t twgpxe_value) {
    for (const twgpxe_port_mode_mapping& row : port_mode_mappings)
        if (row.family == family && row.twgpxe_value == twgpxe_value)
            return &row;
    return nullptr;
}

// Searched in order up to the closing TW_MCFW_SUBTYPE_NONE row. Subtype 20's mask 0x5 sets bits 0
// and 2, so stored modes 0 and 2 are accepted, and its default 2 is one of them.
const firmware_port_modes mcfw_port_modes[TW_N_MCFW_PORT_MODES] = {
    {20, 0x00000005, 2},
    {25, 0x00000007, 1},
    {27, 0x00000006, 2},
    {22, 0x0000001C, 3},
    {23, 0x00000004, 2},
    {24, 0x00000004, 2},
    {26, 0x00000004, 2},
    {28, 0x00000005, 2},
    {29, 0x00000014, 4},
    {31, 0x00000004, 2},
    {32, 0x00000038, 3},
    {33, 0x00000004, 2},
    {34, 0x00000004, 2},
    {35, 0x00000038, 3},
    {40, 0x00000002, 1},
    {37, 0x00000004, 2},
    // This board's default mode is not among the modes it may be set to.
    {38, 0x00400100, 3},
    {42, 0x00000004, 2},
    {43, 0x00000004, 2},
    {45, 0x00000004, 2},
    {46, 0x00000004, 2},
    {49, 0x00000004, 2},
    {44, 0x00002012, 1},
    {47, 0x00003032, 12},
    {39, 0x00000004, 2},
    {50, 0x00000004, 2},
    {48, 0x00000004, 2},
    {51, 0x00000004, 2},
    {TW_MCFW_SUBTYPE_NONE, 0, 0},
};

const firmware_port_modes* tw_find_mcfw_port_modes(uint32_t mcfw_subtype) {
    // The loop stops at the closing row before comparing it, so asking for TW_MCFW_SUBTYPE_NONE
    // itself returns null, not the closing row.
    for (const firmware_port_modes* row = mcfw_port_modes;
         row->mcfw_subtype != TW_MCFW_SUBTYPE_NONE; ++row)
        if (row->mcfw_subtype == mcfw_subtype)
            return row;
    return nullptr;
}

uint32_t tw_default_mcfw_subtype(tw_device_chip chip) {
    switch (chip) {
    case TW_CHIP_CRESS:
        return 28;
    case TW_CHIP_CUMIN:
        return 22;
    case TW_CHIP_DAMSON:
        return 31;
    case TW_CHIP_DAMSON2:
        return 37;
    default:
        return TW_MCFW_SUBTYPE_NONE;
    }
}

int port_mode_supported(uint32_t mcfw_subtype, uint32_t mode, int* supported) {
    TW_REQUIRE(supported != nullptr);
    if (mode == TW_PORT_MODE_DEFAULT) {
        *supported = 1;
        return 0;
    }
    const firmware_port_modes* row = tw_find_mcfw_port_modes(mcfw_subtype);
    if (row == nullptr)
        return EINVAL;
    *supported = (row->modes_mask >> (mode % 32)) & 1;
    return 0;
}

int tw_effective_port_mode(uint32_t stored_mode, uint32_t mcfw_subtype, uint32_t* mode) {
    TW_REQUIRE(mode != nullptr);
    // A set stored mode is returned as is, without being checked against the board's mask.
    if (stored_mode != TW_PORT_MODE_DEFAULT) {
        *mode = stored_mode;
        return 0;
    }
    const firmware_port_modes* row = tw_find_mcfw_port_modes(mcfw_subtype);
    if (row == nullptr)
        return EINVAL;
    *mode = row->default_mode;
    return 0;
}

namespace {

// Both count tables are indexed by the stored mode, not by the option value.
constexpr std::array<unsigned char, 8> cedar_port_counts = {1, 1, 2, 2, 4, 0, 3, 3};

// DAMSON and DAMSON2 share one table.
constexpr std::array<unsigned char, 23> damson_port_counts = {1, 1, 2, 2, 4, 4, 3, 3, 4, 0, 1, 1,
                                                              2, 2, 2, 2, 2, 3, 3, 0, 0, 0, 1};

// An index past the table's end counts as 0 instead of being read, so stored mode 30 on DAMSON
// gives 0.
template <size_t N> unsigned count_in(const std::array<unsigned char, N>& counts, uint32_t mode) {
    return mode < counts.size() ? counts[mode] : 0;
}

} // namespace

unsigned tw_port_count_for_mode(tw_device_family family, uint32_t mode) {
    switch (family) {
    case TW_FAMILY_CEDAR:
        return count_in(cedar_port_counts, mode);
    case TW_FAMILY_DAMSON:
    case TW_FAMILY_DAMSON2:
        return count_in(damson_port_counts, mode);
    default:
        return 0;
    }
}

// A failed resolution returns 0, the same as an unusable mode, so callers cannot tell the two
// apart. Stored 0xFFFFFFFF with subtype 31 on DAMSON resolves to default 2, and
// damson_port_counts[2] gives 2 ports.
unsigned get_port_count(tw_device_family family, uint32_t stored_mode, uint32_t mcfw_subtype) {
    uint32_t mode;
    if (tw_effective_port_mode(stored_mode, mcfw_subtype, &mode) != 0)
        return 0;
    return tw_port_count_for_mode(family, mode);
}
