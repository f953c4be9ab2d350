// The option catalogue: every setting the engine can show or change, with its
// symbol tables, labels, help texts and the report's visibility conditions.
#pragma once

#include "twgpxe/twgpxe.h"

// Rows in table order, ended by the row whose type is twgpxe_type_end.
extern const twgpxe_option_data options[];
// Number of rows, the terminator included.
extern const int twgpxe_option_count;

// Tags of the rows the engine refers to by itself.
enum twgpxe_option_tag : uint16_t {
    TWGPXE_TAG_BOOT_IMAGE = 0xAFD7,
    TWGPXE_TAG_LINK_SPEED = 0xAFCD,
    TWGPXE_TAG_LINKUP_DELAY = 0xAFC2,
    TWGPXE_TAG_BANNER_DELAY = 0xAFD5,
    TWGPXE_TAG_BOOTSKIP_DELAY = 0xAFD6,
    TWGPXE_TAG_BOOT_TYPE = 0xAFC8,
    TWGPXE_TAG_PF_COUNT = 0xAFDC,
    TWGPXE_TAG_MSIX_LIMIT = 0xAFD8,
    TWGPXE_TAG_SRIOV = 0xAFD9,
    TWGPXE_TAG_VF_COUNT = 0xAFDB,
    TWGPXE_TAG_VF_MSIX_LIMIT = 0xAFDA,
    TWGPXE_TAG_PORT_MODE = 0xAFDD,
    TWGPXE_TAG_FIRMWARE_VARIANT = 0xFF01,
    TWGPXE_TAG_OCSD = 0xFF04,
    TWGPXE_TAG_INSECURE_FILTERS = 0xFF02,
    TWGPXE_TAG_MAC_SPOOFING = 0xFF03,
    TWGPXE_TAG_CHANGE_MAC = 0xFF0A,
    TWGPXE_TAG_PF_VLANS = 0xAFDF,
    TWGPXE_TAG_SWITCH_MODE = 0xAFE0,
    TWGPXE_TAG_RX_DC_SIZE = 0xFF05,
    TWGPXE_TAG_TX_DC_SIZE = 0xFF06,
    TWGPXE_TAG_VI_COUNT = 0xFF07,
    TWGPXE_TAG_EVENT_MERGE_TIMEOUT = 0xFF09,
    TWGPXE_TAG_SENSOR_SET = 0xFF29,
    TWGPXE_TAG_FIRMWARE_DOWNGRADE_WRAPPER = 0xFF27,
    TWGPXE_TAG_PERMIT_FW_DOWNGRADE = 0xFF28,
    TWGPXE_TAG_L3XUDP_PORTS = 0xFF26,
};

// Symbol tables, each ended by a row with a null symbol.
extern const twgpxe_enum_data twgpxe_boot_image_enum[];
extern const twgpxe_enum_data twgpxe_link_speed_enum[];
extern const twgpxe_enum_data twgpxe_boot_type_enum[];
extern const twgpxe_enum_data twgpxe_msix_limit_enum[];
extern const twgpxe_enum_data twgpxe_vf_msix_limit_enum[];
extern const twgpxe_enum_data twgpxe_port_mode_enum[];
extern const twgpxe_enum_data twgpxe_firmware_variant_enum[];
extern const twgpxe_enum_data twgpxe_ocsd_enum[];
extern const twgpxe_enum_data twgpxe_switch_mode_enum[];
extern const twgpxe_enum_data twgpxe_rx_dc_size_enum[];
extern const twgpxe_enum_data twgpxe_tx_dc_size_enum[];
extern const twgpxe_enum_data twgpxe_firmware_downgrade_wrapper_enum[];
extern const twgpxe_enum_data twgpxe_firmware_downgrade_enum[];

// Visibility conditions: non-zero shows the row's children in the report.
int twgpxe_boot_image_cond(uint8_t value);
int twgpxe_sriov_cond(uint8_t value);
int twgpxe_firmware_variant_cond(uint8_t value);
int twgpxe_firmware_downgrade_cond(uint8_t value);

// Words accepted for booleans and tristates, in the order error messages list them.
inline constexpr int TWGPXE_BOOL_WORD_COUNT = 6;
inline constexpr int TWGPXE_TRISTATE_DEFAULT_WORD_COUNT = 3;
extern const char *const bool_true[TWGPXE_BOOL_WORD_COUNT];
extern const char *const bool_false[TWGPXE_BOOL_WORD_COUNT];
extern const char *const tristate_default[TWGPXE_TRISTATE_DEFAULT_WORD_COUNT];
