// Controller chip, family and architecture of a port, decided by its device
// identity: the PCI vendor ID in the upper 16 bits, the device ID in the lower.
#pragma once

#include <cstdint>

// PCI vendor ID of every supported adapter.
inline constexpr uint32_t TW_PCI_VENDOR_ID = 0x1D5A;

inline constexpr uint32_t tw_device_identity(uint16_t device_id) {
    return TW_PCI_VENDOR_ID << 16 | device_id;
}

enum tw_device_chip : int {
    TW_CHIP_UNKNOWN = -1,
    TW_CHIP_ALDER = 0,
    TW_CHIP_BIRCH = 1,
    TW_CHIP_CLOVE = 2,
    TW_CHIP_CRESS = 3,
    TW_CHIP_CUMIN = 4,
    TW_CHIP_DAMSON = 5,
    TW_CHIP_DAMSON2 = 6,
    N_TW_CHIPS = 7,
};

enum tw_device_family : int {
    TW_FAMILY_UNKNOWN = -1,
    TW_FAMILY_ALDER = 0,
    TW_FAMILY_BIRCH = 1,
    TW_FAMILY_CEDAR = 2,
    TW_FAMILY_DAMSON = 3,
    TW_FAMILY_DAMSON2 = 4,
    N_TW_FAMILIES = 5,
};

enum tw_device_arch : int {
    TW_ARCH_UNKNOWN = -1,
    TW_ARCH_ALDARCH = 0,
    TW_ARCH_NOVA = 1,
    N_TW_ARCHS = 2,
};

// One supported device ID and what it is.
struct tw_device_id_info {
    uint16_t device_id;
    tw_device_chip chip;
    tw_device_family family;
    tw_device_arch arch;
};

inline constexpr unsigned TW_N_SUPPORTED_DEVICE_IDS = 12;
extern const tw_device_id_info tw_supported_device_ids[TW_N_SUPPORTED_DEVICE_IDS];

// The table row of a device identity, or null for any other identity
// (including a known device ID under another vendor).
const tw_device_id_info* tw_find_device_id_info(uint32_t identity);

// Whether the identity is one of the supported devices.
bool tw_is_supported_device(uint32_t identity);

// Each gives the UNKNOWN value for an identity that is not supported.
tw_device_chip tw_get_device_chip(uint32_t identity);
tw_device_family tw_get_device_family(uint32_t identity);
tw_device_arch tw_get_device_arch(uint32_t identity);
