/*
 * Maps a device identity to its row in the supported table and, through that row, to a chip,
 * family and architecture. Each getter does its own lookup and falls back to the UNKNOWN value of
 * its enum.
 */
#include "twgpxe/pci_ids.h"

// Each device ID appears once in the table, so the first row the lookup finds is the only one for
// it.
const tw_device_id_info tw_supported_device_ids[TW_N_SUPPORTED_DEVICE_IDS] = {
    {0x0703, TW_CHIP_ALDER, TW_FAMILY_ALDER, TW_ARCH_ALDARCH},
    {0x0710, TW_CHIP_ALDER, TW_FAMILY_ALDER, TW_ARCH_ALDARCH},
    // The 0x0803 boards carry the CLOVE controller but belong to the BIRCH family.
    {0x0803, TW_CHIP_CLOVE, TW_FAMILY_BIRCH, TW_ARCH_ALDARCH},
    {0x0813, TW_CHIP_BIRCH, TW_FAMILY_BIRCH, TW_ARCH_ALDARCH},
    {0x0903, TW_CHIP_CRESS, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x1903, TW_CHIP_CRESS, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x0923, TW_CHIP_CUMIN, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x1923, TW_CHIP_CUMIN, TW_FAMILY_CEDAR, TW_ARCH_NOVA},
    {0x0A03, TW_CHIP_DAMSON, TW_FAMILY_DAMSON, TW_ARCH_NOVA},
    {0x1A03, TW_CHIP_DAMSON, TW_FAMILY_DAMSON, TW_ARCH_NOVA},
    {0x0B03, TW_CHIP_DAMSON2, TW_FAMILY_DAMSON2, TW_ARCH_NOVA},
    {0x1B03, TW_CHIP_DAMSON2, TW_FAMILY_DAMSON2, TW_ARCH_NOVA},
};

const tw_device_id_info* tw_find_device_id_info(uint32_t identity) {
    // The upper 16 bits must be the vendor ID. For example 0x1D5A0903 passes and is looked up as
    // device 0x0903, while 0x00000903 gives null.
    if (identity >> 16 != TW_PCI_VENDOR_ID)
        return nullptr;
    // A linear scan that compares only the low 16 bits of the identity with each row's device ID.
    for (const tw_device_id_info& row : tw_supported_device_ids)
        if (row.device_id == (identity & 0xFFFF))
            return &row;
    return nullptr;
}

bool tw_is_supported_device(uint32_t identity) {
    return tw_find_device_id_info(identity) != nullptr;
}

// The chip, family and architecture getters all go through the same lookup, so any identity it
// rejects maps to UNKNOWN.
tw_device_chip tw_get_device_chip(uint32_t identity) {
    const tw_device_id_info* row = tw_find_device_id_info(identity);
    return row ? row->chip : TW_CHIP_UNKNOWN;
}

tw_device_family tw_get_device_family(uint32_t identity) {
    const tw_device_id_info* row = tw_find_device_id_info(identity);
    return row ? row->family : TW_FAMILY_UNKNOWN;
}

tw_device_arch tw_get_device_arch(uint32_t identity) {
    const tw_device_id_info* row = tw_find_device_id_info(identity);
    return row ? row->arch : TW_ARCH_UNKNOWN;
}
