// The option catalogue: every setting the engine can show or change, with its
// symbol tables, labels, help texts and the report's visibility conditions.
#pragma once

#include "twgpxe/option_tags.h"
#include "twgpxe/twgpxe_types.h"

// Rows in table order, ended by the row whose type is twgpxe_type_end.
extern const twgpxe_option_data options[];
// Number of rows, the terminator included.
extern const int twgpxe_option_count;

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
extern const char* const bool_true[TWGPXE_BOOL_WORD_COUNT];
extern const char* const bool_false[TWGPXE_BOOL_WORD_COUNT];
extern const char* const tristate_default[TWGPXE_TRISTATE_DEFAULT_WORD_COUNT];
