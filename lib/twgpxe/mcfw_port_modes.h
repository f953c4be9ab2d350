// Port modes: the value the dynamic configuration stores, the value the
// port-mode option shows, how many network ports each mode gives, and which
// modes each board subtype supports.
#pragma once

#include <cstdint>

#include "twgpxe/pci_ids.h"

// A stored port mode of all ones: not set, the board's default mode applies.
inline constexpr uint32_t TW_PORT_MODE_DEFAULT = 0xFFFFFFFF;

// Board subtype when none is known; no row of `mcfw_port_modes` matches it.
inline constexpr uint32_t TW_MCFW_SUBTYPE_NONE = 0xFFFFFFFF;

// One pairing of a stored port mode with the port-mode option value.
struct twgpxe_port_mode_mapping {
    int32_t family;       // tw_device_family
    int32_t twgpxe_value; // option value; -1 for the default mode
    uint32_t tlv_value;   // stored value; 0xFFFFFFFF for the default mode
};

inline constexpr unsigned TW_N_PORT_MODE_MAPPINGS = 23;
extern const twgpxe_port_mode_mapping port_mode_mappings[TW_N_PORT_MODE_MAPPINGS];

// First row of the family with the given stored value, or null.
const twgpxe_port_mode_mapping* tw_port_mode_by_tlv_value(tw_device_family family,
                                                          uint32_t tlv_value);
// First row of the family with the given option value, or null.
const twgpxe_port_mode_mapping* tw_port_mode_by_twgpxe_value(tw_device_family family,
                                                             int32_t twgpxe_value);

// Supported port modes of one board subtype: bit m of `modes_mask` set means
// stored mode m is supported.
struct firmware_port_modes {
    uint32_t mcfw_subtype;
    uint32_t modes_mask;
    uint32_t default_mode;
};

// The board table, closed by a row with subtype 0xFFFFFFFF.
inline constexpr unsigned TW_N_MCFW_PORT_MODES = 29;
extern const firmware_port_modes mcfw_port_modes[TW_N_MCFW_PORT_MODES];

// The row of a board subtype, or null when the subtype is unknown.
const firmware_port_modes* tw_find_mcfw_port_modes(uint32_t mcfw_subtype);

// The subtype to assume for a chip whose board subtype is not known:
// CRESS 28, CUMIN 22, DAMSON 31, DAMSON2 37, otherwise TW_MCFW_SUBTYPE_NONE.
uint32_t tw_default_mcfw_subtype(tw_device_chip chip);

// Whether the board subtype supports a stored port mode. The default mode
// (0xFFFFFFFF) is always supported, even on an unknown subtype. Otherwise an
// unknown subtype gives EINVAL (22) with `*supported` untouched; a known one
// sets `*supported` to 0 or 1 (the mode's bit number taken modulo 32) and
// gives 0.
int port_mode_supported(uint32_t mcfw_subtype, uint32_t mode, int* supported);

// The port mode in force: the stored mode when set (not 0xFFFFFFFF), else the
// subtype's default mode. Returns 0 with `*mode` set, or EINVAL (22) when the
// stored mode is not set and the subtype is unknown.
int tw_effective_port_mode(uint32_t stored_mode, uint32_t mcfw_subtype, uint32_t* mode);

// Network ports of a stored port mode on a family; 0 marks a mode that cannot
// be used (and any family other than CEDAR, DAMSON and DAMSON2).
unsigned tw_port_count_for_mode(tw_device_family family, uint32_t mode);

// Network ports of the effective port mode (see tw_effective_port_mode); 0
// when there is no effective mode or it cannot be used.
unsigned get_port_count(tw_device_family family, uint32_t stored_mode, uint32_t mcfw_subtype);
