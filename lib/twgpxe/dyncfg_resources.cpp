/*
 * Works out what an adapter's dynamic configuration asks of the hardware and whether it fits.
 * sum_over_pfs walks the per-PF PCIe records of an image and totals MSI-X vectors and VFs.
 * check_resources compares those totals with the adapter limits and logs the first one exceeded.
 * set_vf_aper_size turns the VF total per port into an aperture exponent and stores it through the
 * context. The VI and descriptor-cache helpers pick limits by device family and chip, and
 * check_smc_values tests the cache demand against the family budget first, then the VI count
 * against the port layout's minimum.
 */
#include "twgpxe/dyncfg_resources.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/utils.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe_log.h"

using namespace dyncfg;

namespace {

// Counted for a PF whose record is missing, or whose per-PF or per-VF vector field holds the unset
// value 0xFFFF.
constexpr uint16_t DEFAULT_VECTORS_PER_PF = 32;
constexpr uint16_t DEFAULT_VECTORS_PER_VF = 8;
// Descriptor budgets handed out by get_max_descriptor_cache_size for the CEDAR family and for the
// two DAMSON families.
constexpr uint32_t SMC_CHECK_BUDGET_CEDAR = 114678;
constexpr uint32_t SMC_CHECK_BUDGET_DAMSON = 114688;
// Exponent stored when no VF is enabled at all; a computed exponent is capped at VF_APER_MAX.
constexpr uint16_t VF_APER_NO_VFS = 16;
constexpr unsigned VF_APER_MAX = 23;

// Smallest n with 2^n >= v: 0 and 1 give 0, 8 gives 3 and 9 gives 4. Callers pass 16-bit values,
// so n stays at 16 or below.
unsigned ceil_log2(unsigned v) {
    unsigned n = 0;
    while ((1u << n) < v)
        ++n;
    return n;
}

tw_device_family family_of(twgpxe_context* ctx) {
    return tw_get_device_family(ctx->device_info.pci_device_id);
}

tw_device_chip chip_of(twgpxe_context* ctx) {
    return tw_get_device_chip(ctx->device_info.pci_device_id);
}

void log_error(const twgpxe_log_sink& messages, const std::string& text) {
    twgpxe_log_if(messages, twgpxe_lt_error, text);
}

} // namespace

// Example: 1024 VIs with rx 6 and tx 5 ask for 1024 x (64 + 32) = 98304 descriptors.
uint64_t dyncfg_descriptor_demand(uint16_t vi_count, uint8_t rx, uint8_t tx) {
    constexpr uint8_t widest = 40;
    if (rx > widest || tx > widest)
        return UINT64_MAX;
    // With both exponents at most 40 and a 16-bit count, the product stays below 2^57, so the
    // multiplication cannot wrap.
    return static_cast<uint64_t>(vi_count) * ((uint64_t{1} << rx) + (uint64_t{1} << tx));
}

// Returns 1 when the image view cannot be opened and the mapped not-found code when there is no
// PCIe config record. In both cases the outputs are left as they were, because they are zeroed
// only after that record is read.
int sum_over_pfs(uint8_t* buffer, size_t length, uint32_t* resources, unsigned* vfs) {
    TW_REQUIRE(resources != nullptr && vfs != nullptr);
    const image img{buffer, length};
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    tlv_pcie_config pcie;
    if (!load_record(img, TLV_TAG_PCIE_CONFIG, &pcie))
        return setter_code(TLV_NOT_FOUND);
    *resources = 0;
    *vfs = 0;
    // Read as signed, so a stored 0xFFFF becomes -1 and means no PF, leaving both totals at 0.
    // Slots above DYNCFG_MAX_PFS - 1 are never visited, however large the field.
    const auto max_pf = static_cast<int16_t>(pcie.max_pf_number.get());
    if (max_pf < 0)
        return 0;
    const unsigned last = std::min<unsigned>(static_cast<unsigned>(max_pf), DYNCFG_MAX_PFS - 1);
    for (unsigned slot = 0; slot <= last; ++slot) {
        tlv_per_pf_pcie_config rec;
        // A PF without its own record still takes the default vector count but adds no VFs.
        if (!load_record(img, TLV_TAG_PER_PF_PCIE_CONFIG(slot), &rec)) {
            *resources += DEFAULT_VECTORS_PER_PF;
            continue;
        }
        // 0xFF in vfs_total means unset and counts as no VFs. Example: vfs_total 4 with both
        // vector fields at 0xFFFF adds 32 + 4 x 8 = 64 vectors and 4 VFs.
        const unsigned pf_vfs = rec.vfs_total == 0xFF ? 0 : rec.vfs_total;
        const uint16_t pf_vectors = rec.vectors_per_pf.get();
        const uint16_t vf_vectors = rec.vectors_per_vf.get();
        *resources += pf_vectors == 0xFFFF ? DEFAULT_VECTORS_PER_PF : pf_vectors;
        *resources += pf_vfs * (vf_vectors == 0xFFFF ? DEFAULT_VECTORS_PER_VF : vf_vectors);
        *vfs += pf_vfs;
    }
    return 0;
}

int check_resources(const twgpxe_log_sink& messages, uint8_t* buffer, size_t length) {
    uint32_t resources;
    unsigned vfs;
    const int rc = sum_over_pfs(buffer, length, &resources, &vfs);
    if (rc != 0)
        return rc;
    // The vector total is checked before the VF total, so only the first exceeded limit is logged;
    // both failures return ERANGE.
    if (resources > DYNCFG_MAX_MSIX_PER_ADAPTER) {
        log_error(messages, twgpxe_format_text("Error: The total MSIX limit per adapter is %d, the "
                                               "current configuration exceeds the  "
                                               "available resources.\nPlease check pf-count, "
                                               "vf-count, msix-limit and vf-msix-limit "
                                               "are "
                                               "set to appropriate values.\n",
                                               static_cast<int>(DYNCFG_MAX_MSIX_PER_ADAPTER)));
        return ERANGE;
    }
    if (vfs > DYNCFG_MAX_VFS_PER_ADAPTER) {
        log_error(messages, twgpxe_format_text("Error: The number of vfs enabled (%d) exceeds "
                                               "maximum number available (%d).\n Please "
                                               "reduce the vf-count on one or more pfs.\n",
                                               static_cast<int>(vfs),
                                               static_cast<int>(DYNCFG_MAX_VFS_PER_ADAPTER)));
        return ERANGE;
    }
    return 0;
}

int set_vf_aper_size(twgpxe_context* ctx) {
    const image img = image_of(ctx);
    uint32_t resources;
    unsigned vfs;
    const int rc = sum_over_pfs(img.data, img.size, &resources, &vfs);
    if (rc != 0)
        return rc;
    // Example for the formula below: 240 VFs over 2 ports give 120 per port, ceil_log2 7 and
    // exponent 26 - 7 = 19. With fewer VFs than ports the share truncates to 0, which gives 26 and
    // then the cap of 23.
    if (vfs == 0)
        return gpxe_dyncfg_set_vf_aper(ctx, VF_APER_NO_VFS);
    const unsigned count = dyncfg_port_count(ctx);
    // This failure is negated, unlike the others here; the option setters flip its sign before
    // returning it.
    if (count == 0)
        return -EIO;
    const auto per_port = static_cast<uint16_t>(vfs / count);
    const unsigned exponent = std::min(26 - ceil_log2(per_port), VF_APER_MAX);
    return gpxe_dyncfg_set_vf_aper(ctx, static_cast<uint16_t>(exponent));
}

uint16_t get_max_vis_per_port(twgpxe_context* ctx) {
    // Only the CRESS and CUMIN chips of the CEDAR family are accepted; any other device fails the
    // precondition.
    TW_REQUIRE(ctx != nullptr && family_of(ctx) == TW_FAMILY_CEDAR);
    const tw_device_chip chip = chip_of(ctx);
    TW_REQUIRE(chip == TW_CHIP_CRESS || chip == TW_CHIP_CUMIN);
    return chip == TW_CHIP_CRESS ? 1024 : 512;
}

int get_max_usable_vi_count(twgpxe_context* ctx, uint16_t* count) {
    TW_REQUIRE(ctx != nullptr && count != nullptr);
    switch (family_of(ctx)) {
    case TW_FAMILY_CEDAR: {
        const unsigned ports = dyncfg_port_count(ctx);
        if (ports == 0)
            return EINVAL;
        *count = static_cast<uint16_t>(ports * get_max_vis_per_port(ctx));
        return 0;
    }
    case TW_FAMILY_DAMSON:
    case TW_FAMILY_DAMSON2:
        *count = 2048;
        return 0;
    default:
        tw_precondition_failed("VI limits exist only on CEDAR, DAMSON and DAMSON2", __FILE__,
                               __LINE__);
    }
}

int get_min_vi_count(twgpxe_context* ctx, uint16_t* count) {
    TW_REQUIRE(ctx != nullptr && count != nullptr);
    // The port count is checked before the family, so a layout without ports gives EINVAL on every
    // family.
    const unsigned ports = dyncfg_port_count(ctx);
    if (ports == 0)
        return EINVAL;
    switch (family_of(ctx)) {
    case TW_FAMILY_CEDAR: {
        // All ports but one at full size, plus two. Two CRESS ports need (2 - 1) x 1024 + 2 =
        // 1026, while a single port gives 2, which is raised to the floor of 3.
        const unsigned min = (ports - 1) * get_max_vis_per_port(ctx) + 2;
        *count = static_cast<uint16_t>(std::max(3u, min));
        return 0;
    }
    case TW_FAMILY_DAMSON:
    case TW_FAMILY_DAMSON2:
        *count = static_cast<uint16_t>(ports);
        return 0;
    default:
        tw_precondition_failed("VI limits exist only on CEDAR, DAMSON and DAMSON2", __FILE__,
                               __LINE__);
    }
}

uint32_t get_max_descriptor_cache_size(twgpxe_context* ctx) {
    TW_REQUIRE(ctx != nullptr);
    switch (family_of(ctx)) {
    case TW_FAMILY_CEDAR:
        return SMC_CHECK_BUDGET_CEDAR;
    case TW_FAMILY_DAMSON:
    case TW_FAMILY_DAMSON2:
        return SMC_CHECK_BUDGET_DAMSON;
    default:
        tw_precondition_failed("descriptor caches exist only on CEDAR, DAMSON and DAMSON2",
                               __FILE__, __LINE__);
    }
}

int check_smc_values(twgpxe_context* ctx, uint8_t rx, uint8_t tx, uint16_t vi_count) {
    // Demand is tested first, so an unsupported family fails the budget lookup's precondition
    // before the ports are counted. A demand of UINT64_MAX from oversized exponents exceeds every
    // budget.
    if (dyncfg_descriptor_demand(vi_count, rx, tx) > get_max_descriptor_cache_size(ctx))
        return EINVAL;
    uint16_t min_vis;
    const int rc = get_min_vi_count(ctx, &min_vis);
    if (rc != 0)
        return rc;
    return vi_count < min_vis ? EINVAL : 0;
}
