// Supported-test, getter and setter of every configurable setting.
//
// Settings stored in the port's boot-ROM configuration block (the six boot
// settings, and on the two oldest families the interrupt and VF limits) and
// settings stored in the adapter's dynamic configuration (function counts,
// port mode, firmware variant, privileges, VLAN tags, switch mode, descriptor
// caches, ...) are reached through the same three operations per setting:
//
//   gpxe_<name>_supported(ctx)      1 when the setting exists on the family
//   gpxe_<name>_get(ctx, &value)    0 or an errno; see each setting
//   gpxe_<name>_set(ctx, value)     0 or an errno
//
// A setting that does not exist on the context's family reads and writes as
// a no-op that succeeds. The engine's option catalogue calls these through
// its getter and setter columns; the value types below are the widths the
// catalogue passes for each row.
#ifndef TWGPXE_GPXEAPI_H
#define TWGPXE_GPXEAPI_H

#include <cstddef>
#include <cstdint>

struct twgpxe_context;
struct twgpxe_buffer;

// Option values of port-mode as the user sees them; the dynamic configuration
// stores a per-family number instead (port_mode_to_internal/_to_external).
enum gpxe_port_mode : int32_t {
    GPXE_PORT_MODE_Default = -1,
    GPXE_PORT_MODE_4x10G = 0,
    GPXE_PORT_MODE_1x40G_1x40G = 1,
    GPXE_PORT_MODE_1x10G = 2,
    GPXE_PORT_MODE_1x10G_1x10G = 3,
    GPXE_PORT_MODE_1x40G = 4,
    GPXE_PORT_MODE_unrecognised_value = 5,
    GPXE_PORT_MODE_2x10G_2x10G = 6,
    GPXE_PORT_MODE_NA_1x100G = 7,
    GPXE_PORT_MODE_NA_4x10s25G = 8,
    GPXE_PORT_MODE_1x100G = 9,
    GPXE_PORT_MODE_1x10s25G_1x10s25G = 10,
    GPXE_PORT_MODE_1x40s50G_1x40s50G = 11,
    GPXE_PORT_MODE_4x10s25G = 12,
    GPXE_PORT_MODE_2x10s25G_2x10s25G = 13,
    GPXE_PORT_MODE_2x50G = 14,
    GPXE_PORT_MODE_1x50G_1x50G = 15,
};

// Option values of firmware-variant; the stored code is the same number.
enum gpxe_firmware_variant : int32_t {
    GPXE_FIRMWARE_VARIANT_auto = -1,
    GPXE_FIRMWARE_VARIANT_full_feature = 0,
    GPXE_FIRMWARE_VARIANT_ultra_low_latency = 1,
    GPXE_FIRMWARE_VARIANT_capture_packed_stream = 2,
    GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1 = 4,
    GPXE_FIRMWARE_VARIANT_dpdk = 6,
    GPXE_FIRMWARE_VARIANT_l3xudp = 7,
};

// Option values of switch-mode (not the stored vswitch type).
enum gpxe_switch_mode : int32_t {
    GPXE_SWITCH_MODE_default = 0,
    GPXE_SWITCH_MODE_sriov = 1,
    GPXE_SWITCH_MODE_partitioning = 2,
    GPXE_SWITCH_MODE_partitioning_with_sriov = 3,
    GPXE_SWITCH_MODE_pfiov = 4,
};

enum gpxe_firmware_downgrade : int32_t {
    GPXE_FIRMWARE_DOWNGRADE_no = 0,
    GPXE_FIRMWARE_DOWNGRADE_yes = 1,
};

// Room for the list-valued settings: one VLAN tag per PF slot, and as many
// UDP ports as the dynamic-configuration record is read back with.
inline constexpr std::size_t GPXE_MAX_PF_VLANS = 16;
inline constexpr std::size_t GPXE_MAX_L3XUDP_PORTS = 16;
// Size of the text buffer the list getters fill (NUL included).
inline constexpr std::size_t GPXE_LIST_TEXT_SIZE = 256;

// Largest number of PFs one adapter can expose; exceeding it makes the
// pf-count and port-mode setters return GPXE_PF_LIMIT_EXCEEDED, which the
// engine's write step turns into its per-adapter message and ERANGE.
inline constexpr int GPXE_MAX_PFS_PER_ADAPTER = 16;
inline constexpr int GPXE_PF_LIMIT_EXCEEDED = 0xAFFE;

// Interrupts one adapter of the two oldest families can hand out.
inline constexpr int GPXE_BIRCH_MSIX_BUDGET = 2048;

// ---- settings stored in the boot-ROM configuration block ----------------

int gpxe_boot_image_supported(twgpxe_context* ctxt);
int gpxe_boot_image_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_boot_image_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_link_speed_supported(twgpxe_context* ctxt);
int gpxe_link_speed_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_link_speed_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_linkup_delay_supported(twgpxe_context* ctxt);
int gpxe_linkup_delay_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_linkup_delay_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_banner_delay_supported(twgpxe_context* ctxt);
int gpxe_banner_delay_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_banner_delay_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_bootskip_delay_supported(twgpxe_context* ctxt);
int gpxe_bootskip_delay_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_bootskip_delay_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_boot_type_supported(twgpxe_context* ctxt);
int gpxe_boot_type_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_boot_type_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_sriov_supported(twgpxe_context* ctxt);
int gpxe_sriov_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_sriov_set(twgpxe_context* ctxt, uint8_t value);

// ---- settings stored in the block or the dynamic configuration ----------
// Which storage is used follows the setting's location for the family.

int gpxe_msix_limit_supported(twgpxe_context* ctxt);
int gpxe_msix_limit_get(twgpxe_context* ctxt, uint16_t* value);
int gpxe_msix_limit_set(twgpxe_context* ctxt, uint16_t value);

int gpxe_vf_count_supported(twgpxe_context* ctxt);
int gpxe_vf_count_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_vf_count_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_vf_msix_limit_supported(twgpxe_context* ctxt);
int gpxe_vf_msix_limit_get(twgpxe_context* ctxt, uint16_t* value);
int gpxe_vf_msix_limit_set(twgpxe_context* ctxt, uint16_t value);

// Interrupt budget of the families that keep their limits in the block.
// Writes the interrupts one port's block claims: vf-count x vf-msix-limit +
// msix-limit, with the block defaults for absent items.
void sum_over_pf_birch(twgpxe_buffer* block, unsigned* total);
// Adds the context's claim to its running total; 34 (ERANGE) with a message
// when the adapter's budget would be exceeded, the total then unchanged.
int birch_check_resources(twgpxe_context* ctxt);

// ---- settings stored in the dynamic configuration -----------------------

int gpxe_pf_count_supported(twgpxe_context* ctxt);
int gpxe_pf_count_get(twgpxe_context* ctxt, uint16_t* value);
int gpxe_pf_count_set(twgpxe_context* ctxt, uint16_t value);

int gpxe_port_mode_supported(twgpxe_context* ctxt);
int gpxe_port_mode_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_port_mode_set(twgpxe_context* ctxt, uint32_t value);
// 0 when the option value can be set on this adapter; 95 (EOPNOTSUPP) when
// the family has no such mode or the board does not support it.
int gpxe_port_mode_valid(twgpxe_context* ctxt, uint32_t value);
// Stored port mode -> option value; GPXE_PORT_MODE_unrecognised_value when
// the family has no such stored mode.
uint32_t port_mode_to_external(twgpxe_context* ctxt, uint32_t tlv_value);
// Option value -> stored port mode; 2 (ENOENT) when the family has none.
int port_mode_to_internal(twgpxe_context* ctxt, uint32_t option_value, uint32_t* tlv_value);

int gpxe_firmware_variant_supported(twgpxe_context* ctxt);
int gpxe_firmware_variant_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_firmware_variant_set(twgpxe_context* ctxt, uint32_t value);

int gpxe_ocsd_supported(twgpxe_context* ctxt);
int gpxe_ocsd_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_ocsd_set(twgpxe_context* ctxt, uint32_t value);

// Privileges of non-privileged functions: 1 enabled, 0 disabled, -1 default.
int gpxe_insecure_filters_supported(twgpxe_context* ctxt);
int gpxe_insecure_filters_get(twgpxe_context* ctxt, int16_t* value);
int gpxe_insecure_filters_set(twgpxe_context* ctxt, int16_t value);

int gpxe_mac_spoofing_supported(twgpxe_context* ctxt);
int gpxe_mac_spoofing_get(twgpxe_context* ctxt, int16_t* value);
int gpxe_mac_spoofing_set(twgpxe_context* ctxt, int16_t value);

int gpxe_change_mac_supported(twgpxe_context* ctxt);
int gpxe_change_mac_get(twgpxe_context* ctxt, int16_t* value);
int gpxe_change_mac_set(twgpxe_context* ctxt, int16_t value);

// VLAN tags of the port's PFs as "10,20" or "None". The getter fills a text
// buffer of GPXE_LIST_TEXT_SIZE bytes.
int gpxe_pf_vlans_supported(twgpxe_context* ctxt);
int gpxe_pf_vlans_get(twgpxe_context* ctxt, char* value);
int gpxe_pf_vlans_set(twgpxe_context* ctxt, const char* value);
// Parses a VLAN list: 0 with *count tags (0 for "None"; the first
// GPXE_MAX_PF_VLANS stored in tags, *count may be larger), 22 with a message
// for a bad tag. tags may be null when only the count is wanted.
int gpxe_pf_vlans_parse(const twgpxe_context* ctxt, const char* text, uint32_t* tags,
                        std::size_t* count);
int gpxe_pf_vlans_valid(twgpxe_context* ctxt, const char* text);

int gpxe_switch_mode_supported(twgpxe_context* ctxt);
int gpxe_switch_mode_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_switch_mode_set(twgpxe_context* ctxt, uint32_t value);

// Descriptor-cache sizes are base-2 exponents; 255 and a VI count of 65535
// leave the field unset so the firmware default applies.
int gpxe_rx_dc_size_supported(twgpxe_context* ctxt);
int gpxe_rx_dc_size_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_rx_dc_size_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_tx_dc_size_supported(twgpxe_context* ctxt);
int gpxe_tx_dc_size_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_tx_dc_size_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_vi_count_supported(twgpxe_context* ctxt);
int gpxe_vi_count_get(twgpxe_context* ctxt, uint16_t* value);
int gpxe_vi_count_set(twgpxe_context* ctxt, uint16_t value);

int gpxe_event_merge_timeout_supported(twgpxe_context* ctxt);
int gpxe_event_merge_timeout_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_event_merge_timeout_set(twgpxe_context* ctxt, uint32_t value);

int gpxe_sensor_set_supported(twgpxe_context* ctxt);
int gpxe_sensor_set_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_sensor_set_set(twgpxe_context* ctxt, uint32_t value);

// Layer-3 UDP encapsulation ports as "4789,0" or "None"; the getter fills a
// text buffer of GPXE_LIST_TEXT_SIZE bytes.
int gpxe_l3xudp_ports_supported(twgpxe_context* ctxt);
int gpxe_l3xudp_ports_get(twgpxe_context* ctxt, char* value);
int gpxe_l3xudp_ports_set(twgpxe_context* ctxt, const char* value);
// Parses a UDP port list like gpxe_pf_vlans_parse; ports may be null.
int gpxe_l3xudp_ports_parse(const twgpxe_context* ctxt, const char* text, uint16_t* ports,
                            std::size_t* count);
int gpxe_l3xudp_ports_valid(twgpxe_context* ctxt, const char* text);

// Permission to install legacy firmware (1) or not (0); serves both the
// permit-fw-downgrade row and its wrapper row. The getter writes 32 bits.
int gpxe_firmware_downgrade_supported(twgpxe_context* ctxt);
int gpxe_firmware_downgrade_get(twgpxe_context* ctxt, uint32_t* value);
int gpxe_firmware_downgrade_set(twgpxe_context* ctxt, uint32_t value);

// ---- accessors of features this program does not offer ------------------
// Supported-tests answer 0; getters and setters answer 95 (EOPNOTSUPP).

int gpxe_pfiov_supported(twgpxe_context* ctxt);
int gpxe_pfiov_get(twgpxe_context* ctxt, uint8_t* value);
int gpxe_pfiov_set(twgpxe_context* ctxt, uint8_t value);

int gpxe_rate_limits_supported(twgpxe_context* ctxt);
int gpxe_rate_limits_get(twgpxe_context* ctxt, char* value);
int gpxe_rate_limits_set(twgpxe_context* ctxt, const char* value);

#define GPXE_UNSUPPORTED_ACCESSORS(name, type)                                                     \
    int gpxe_##name##_supported(twgpxe_context* ctxt);                                             \
    int gpxe_##name##_get(twgpxe_context* ctxt, type* value);                                      \
    int gpxe_##name##_set(twgpxe_context* ctxt, type value);

// Remote-boot (iSCSI) settings.
GPXE_UNSUPPORTED_ACCESSORS(initiator_dhcp, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(ip, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(netmask, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(gateway, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(dns, uint32_t)
GPXE_UNSUPPORTED_ACCESSORS(initiator_iqn_dhcp, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(lun_retries, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(target_dhcp, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(port, uint16_t)
GPXE_UNSUPPORTED_ACCESSORS(lun, uint64_t)
GPXE_UNSUPPORTED_ACCESSORS(chap, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(chap_target, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(mpio_priority, uint8_t)
GPXE_UNSUPPORTED_ACCESSORS(mpio_attempts, uint8_t)

#undef GPXE_UNSUPPORTED_ACCESSORS

// Text-valued remote-boot settings: getters fill a caller's buffer.
#define GPXE_UNSUPPORTED_TEXT_ACCESSORS(name)                                                      \
    int gpxe_##name##_supported(twgpxe_context* ctxt);                                             \
    int gpxe_##name##_get(twgpxe_context* ctxt, char* value);                                      \
    int gpxe_##name##_set(twgpxe_context* ctxt, const char* value);

GPXE_UNSUPPORTED_TEXT_ACCESSORS(initiator_iqn)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(server_name)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(target_name)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(dhcp_vendor_class)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(username)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(password)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(reverse_username)
GPXE_UNSUPPORTED_TEXT_ACCESSORS(reverse_password)

#undef GPXE_UNSUPPORTED_TEXT_ACCESSORS

#endif // TWGPXE_GPXEAPI_H
