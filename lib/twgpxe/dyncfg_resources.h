// What an adapter can hand out: the MSI-X interrupt and VF totals over all PFs,
// the VF aperture that follows the VF counts, the VI limits of the port layout,
// and the descriptor-cache budget. These work on the records and the layout
// alone; the rules that read option values are in twgpxe/dyncfg_checks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "twgpxe/twgpxe_types.h"

inline constexpr uint32_t DYNCFG_MAX_MSIX_PER_ADAPTER = 2048;
inline constexpr unsigned DYNCFG_MAX_VFS_PER_ADAPTER = 240;

// The descriptor demand the fitting aims below, and the cache exponents it uses.
inline constexpr uint64_t DYNCFG_SMC_FIT_BUDGET = 98304;
inline constexpr uint8_t DYNCFG_SMC_DEFAULT_EXPONENT = 6;
inline constexpr uint8_t DYNCFG_SMC_MIN_EXPONENT = 3;

int sum_over_pfs(uint8_t* buffer, size_t length, uint32_t* resources, unsigned* vfs);
int check_resources(const twgpxe_log_sink& messages, uint8_t* buffer, size_t length);
// Stores the VF aperture exponent for the current VF total: the store's status,
// or -EIO (negated, unlike the rest) when the port mode has no ports.
int set_vf_aper_size(twgpxe_context* ctx);
uint16_t get_max_vis_per_port(twgpxe_context* ctx);
int get_max_usable_vi_count(twgpxe_context* ctx, uint16_t* count);
int get_min_vi_count(twgpxe_context* ctx, uint16_t* count);
uint32_t get_max_descriptor_cache_size(twgpxe_context* ctx);

// Descriptors a configuration asks for: VI count x (2^rx + 2^tx). Exponents
// beyond any real cache saturate, so a damaged field can never pass a budget.
uint64_t dyncfg_descriptor_demand(uint16_t vi_count, uint8_t rx, uint8_t tx);
// Whether cache exponents `rx`, `tx` and `vi_count` VIs fit the adapter: 0, or
// EINVAL when the demand exceeds the cache or the VIs are fewer than the ports
// need, or the failure of the port lookup.
int check_smc_values(twgpxe_context* ctx, uint8_t rx, uint8_t tx, uint16_t vi_count);
