// The PCIe physical-function layout of the dynamic configuration: which physical
// port a context works on, how many PFs each port has, where new PFs go and which
// are removed when a count changes, the interleaved slot order the firmware
// expects, the VF routing-ID bases, and the clearing of per-port items. The
// port-level accessors, which apply a setting to every PF of the context's port,
// are built on it.
//
// Results: 0 or a positive errno number, or a TLV status passed up from the
// partition (1 when the image does not decode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/twgpxe_types.h"

// Effective port mode: the stored one, or the board subtype's default; EINVAL
// when neither is known.
int get_effective_port_mode(twgpxe_context* ctx, uint32_t* mode);
// Network ports of the effective port mode; 0 when the mode cannot be used.
unsigned dyncfg_port_count(twgpxe_context* ctx);
int get_stride(twgpxe_context* ctx, unsigned* stride);
int get_one_port_per_core_mode(twgpxe_context* ctx, int* flag);
// 0 with port 255 when the context's port index is beyond the port count.
int infer_port_number(twgpxe_context* ctx, uint8_t* port);
// The physical port of PF `slot`; `def` (callers pass 255) when there is no PF.
int gpxe_dyncfg_get_port_allocation(twgpxe_context* ctx, unsigned slot, uint8_t* port, uint8_t def);
// Slot of the n-th (from 1) PF on `port`; -1 when the port has fewer PFs.
int find_nth_pf_on_port(twgpxe_context* ctx, int n, uint8_t port, int* slot);
void get_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t* count, int16_t def);
void get_total_pf_count(twgpxe_context* ctx, int16_t* total);
int update_total_pf_count(twgpxe_context* ctx);
int set_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t count);
int arrange_pfs(twgpxe_context* ctx);
int swap_pf_structs(uint8_t* buffer, size_t length, uint32_t tag1, uint32_t tag2, size_t item_size);
int create_or_destroy_ports(twgpxe_context* ctx);
int make_explicit_pfs(twgpxe_context* ctx);
int update_vf_base(uint8_t* buffer, size_t length);
int twgpxe_clear_per_port_dyncfg(twgpxe_context* ctx);
int clear_vlan_tags(twgpxe_context* ctx);
int clear_rate_limits(twgpxe_context* ctx);

// Port-level accessors for this context's physical port (infer_port_number).
// A context whose port index lies beyond the port count has no port (255):
// getters then report the default and setters change nothing and return 0.
void gpxe_dyncfg_get_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def);
void gpxe_dyncfg_get_vf_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def);
void gpxe_dyncfg_get_vf_count(twgpxe_context* ctx, uint8_t* out, uint8_t def);
int gpxe_dyncfg_set_msix_limit(twgpxe_context* ctx, uint16_t value);
int gpxe_dyncfg_set_vf_msix_limit(twgpxe_context* ctx, uint16_t value);
int gpxe_dyncfg_set_vf_count(twgpxe_context* ctx, uint8_t value);
int gpxe_dyncfg_get_vswitch_type(twgpxe_context* ctx, uint32_t* out, uint32_t def);
int gpxe_dyncfg_set_vswitch_type(twgpxe_context* ctx, uint32_t value);
int gpxe_dyncfg_get_pf_count(twgpxe_context* ctx, int16_t* out, int16_t def);
int gpxe_dyncfg_set_pf_count(twgpxe_context* ctx, int16_t value);
