/*
 * Validates and reconciles option values before they reach the adapter. check_smc_config reads the
 * two descriptor-cache sizes and the VI count and passes them to check_smc_values. set_smc_config
 * fills in whichever of those three options the user left unwritten, so that the descriptor demand
 * fits the budget. check_switch_mode first aligns the stored vswitch type with whether the port
 * has VLAN tags, then tests its PF count, VF count and VLANs against a rule table.
 * check_firmware_variant accepts or rejects the firmware variant according to the switch mode and
 * vswitch type. Failures are logged at error level through the context and returned as error
 * codes.
 */
#include "twgpxe/dyncfg_checks.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/dyncfg_resources.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/option_lookup.h"
#include "twgpxe/twgpxe_log.h"

namespace {

bool option_written(twgpxe_context* ctx, const char* name) {
    // An option the lookup does not find (a null reference) counts as not written.
    const twgpxe_option_ref* ref = twgpxe_find_option_by_name(ctx, name);
    return ref != nullptr && ref->written != 0;
}

void log_error(const twgpxe_context* ctxt, const std::string& text) {
    twgpxe_log_if(ctxt, twgpxe_lt_error, text);
}

} // namespace

int check_smc_config(twgpxe_context* ctx) {
    // The getters leave the values alone on a family without the options.
    uint8_t rx = 0;
    uint8_t tx = 0;
    uint16_t vi_count = 0;
    // The reads are chained: each runs only if the previous one returned 0. The first nonzero code
    // is returned without calling check_smc_values.
    int rc = gpxe_rx_dc_size_get(ctx, &rx);
    if (rc == 0)
        rc = gpxe_tx_dc_size_get(ctx, &tx);
    if (rc == 0)
        rc = gpxe_vi_count_get(ctx, &vi_count);
    if (rc != 0)
        return rc;
    return check_smc_values(ctx, rx, tx, vi_count);
}

int set_smc_config(twgpxe_context* ctx) {
    const bool vi_written = option_written(ctx, "vi-count");
    const bool rx_written = option_written(ctx, "rx-dc-size");
    const bool tx_written = option_written(ctx, "tx-dc-size");
    // The three bools add as 0 or 1 each. With nothing written the stored values are left alone,
    // and with all three written the user's values stand unchanged. Only one or two written
    // options lead to adjustment.
    const int written = vi_written + rx_written + tx_written;
    if (written == 0 || written == 3)
        return 0;

    uint8_t rx = DYNCFG_SMC_DEFAULT_EXPONENT;
    uint8_t tx = DYNCFG_SMC_DEFAULT_EXPONENT;
    uint16_t vi_count = 0;
    uint16_t min_vis = 0;
    uint16_t max_vis = 0;
    // Every stored value is read, but only those of written options are kept. Unwritten ones are
    // reset just below to the maximum usable VI count or the default exponent.
    int rc = gpxe_rx_dc_size_get(ctx, &rx);
    if (rc == 0)
        rc = gpxe_tx_dc_size_get(ctx, &tx);
    if (rc == 0)
        rc = gpxe_vi_count_get(ctx, &vi_count);
    if (rc == 0)
        rc = get_min_vi_count(ctx, &min_vis);
    if (rc == 0)
        rc = get_max_usable_vi_count(ctx, &max_vis);
    if (rc != 0)
        return rc;

    if (!vi_written)
        vi_count = max_vis;
    if (!rx_written)
        rx = DYNCFG_SMC_DEFAULT_EXPONENT;
    if (!tx_written)
        tx = DYNCFG_SMC_DEFAULT_EXPONENT;

    // Halve the VI surplus over the minimum and shrink the caches a step at a
    // time, only touching what the user did not set, until the demand fits.
    const auto fits = [&] {
        return dyncfg_descriptor_demand(vi_count, rx, tx) <= DYNCFG_SMC_FIT_BUDGET;
    };
    while (!fits()) {
        bool changed = false;
        if (!vi_written && vi_count > min_vis) {
            // Halves the surplus over min_vis. Example: min 32 and count 2048 give 32 + 2016/2 =
            // 1040. A count of 33 gives 32, after which this branch no longer applies.
            vi_count = static_cast<uint16_t>(min_vis + (vi_count - min_vis) / 2);
            changed = true;
            if (fits())
                break;
        }
        // Within a pass tx shrinks before rx, and the budget is checked after each step, so no
        // step is taken once the demand fits.
        if (!tx_written && tx > DYNCFG_SMC_MIN_EXPONENT) {
            --tx;
            changed = true;
            if (fits())
                break;
        }
        if (!rx_written && rx > DYNCFG_SMC_MIN_EXPONENT) {
            --rx;
            changed = true;
            if (fits())
                break;
        }
        // Ends the loop when every unwritten value is at its floor. The values are then stored
        // even if the demand still exceeds the budget.
        if (!changed)
            break;
    }

    // Give any room left back to the VIs.
    if (!vi_written && dyncfg_descriptor_demand(vi_count, rx, tx) < DYNCFG_SMC_FIT_BUDGET) {
        const uint64_t per_vi = dyncfg_descriptor_demand(1, rx, tx);
        // The VI count is recomputed from the budget using the current exponents, then clamped to
        // the range from min_vis to max_vis. If one VI needed 3 and the budget were 1000, the
        // count would become 333, provided that lies within the range.
        uint64_t vis = DYNCFG_SMC_FIT_BUDGET / per_vi;
        vis = std::max<uint64_t>(vis, min_vis);
        vis = std::min<uint64_t>(vis, max_vis);
        vi_count = static_cast<uint16_t>(vis);
    }

    // All three values are written, including those the user set, stopping at the first failure.
    // Values already written by then stay.
    rc = gpxe_vi_count_set(ctx, vi_count);
    if (rc == 0)
        rc = gpxe_rx_dc_size_set(ctx, rx);
    if (rc == 0)
        rc = gpxe_tx_dc_size_set(ctx, tx);
    return rc;
}

namespace {

constexpr uint32_t VSWITCH_VLAN_PARTITIONING = 1;
constexpr uint32_t VSWITCH_PLAIN_PARTITIONING = 4;

// What a switch mode needs of the port's PF count, VF count and VLAN tags.
struct switch_mode_rule {
    gpxe_switch_mode mode;
    bool (*holds)(uint16_t pfs, uint8_t vfs, bool no_vlans);
    const char* message;
};

// Each row is a condition its mode needs; a mode can have several rows. Partitioning fails only
// for one PF with no VLANs: one PF with VLAN tags passes.
constexpr switch_mode_rule switch_mode_rules[] = {
    {GPXE_SWITCH_MODE_default, [](uint16_t pfs, uint8_t, bool) { return pfs == 1; },
     "ERROR: switch-mode 'default' requires pf-count to be 1.\n"},
    {GPXE_SWITCH_MODE_default, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'default' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_default, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'default' requires pf-vlans to be 'None'.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t pfs, uint8_t, bool) { return pfs == 1; },
     "ERROR: switch-mode 'sriov' requires pf-count to be 1.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t, uint8_t vfs, bool) { return vfs > 0; },
     "ERROR: switch-mode 'sriov' requires vf-count to be greater than 0.\n"},
    {GPXE_SWITCH_MODE_sriov, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'sriov' requires pf-vlans to be 'None'.\n"},
    {GPXE_SWITCH_MODE_partitioning, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'partitioning' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_partitioning,
     [](uint16_t pfs, uint8_t, bool none) { return !(pfs == 1 && none); },
     "ERROR: switch-mode 'partitioning' requires pf-count to be greater than 1 if pf-vlans\nare "
     "'None'.\n"},
    {GPXE_SWITCH_MODE_partitioning_with_sriov, [](uint16_t, uint8_t vfs, bool) { return vfs > 0; },
     "ERROR: switch-mode 'partitioning-with-sriov' requires vf-count to be greater than\n 0.\n"},
    {GPXE_SWITCH_MODE_partitioning_with_sriov, [](uint16_t, uint8_t, bool none) { return !none; },
     "ERROR: switch-mode 'partitioning-with-sriov' requires pf-vlans to not be 'None'.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t pfs, uint8_t, bool) { return pfs != 1; },
     "ERROR: switch-mode 'pfiov' requires pf-count to be greater than 1.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t, uint8_t vfs, bool) { return vfs == 0; },
     "ERROR: switch-mode 'pfiov' requires vf-count to be 0.\n"},
    {GPXE_SWITCH_MODE_pfiov, [](uint16_t, uint8_t, bool none) { return none; },
     "ERROR: switch-mode 'pfiov' requires pf-vlans to be 'None'.\n"},
};

} // namespace

int check_switch_mode(twgpxe_context* ctx, uint32_t switch_mode) {
    // The port is looked up first: the counts and tags below depend on the same
    // lookup, and its failure is the one the user is told about.
    uint32_t vswitch;
    int rc = gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);
    if (rc != 0) {
        log_error(ctx, twgpxe_format_text(
                           "ERROR: Failed to the read switch-mode from the adapter, code %x\n",
                           static_cast<unsigned>(rc)));
        return rc;
    }

    // These are the starting values the rules work from before the three getters run.
    uint16_t pfs = 1;
    uint8_t vfs = 0;
    char vlans[GPXE_LIST_TEXT_SIZE] = "None";
    rc = gpxe_pf_count_get(ctx, &pfs);
    if (rc == 0)
        rc = gpxe_vf_count_get(ctx, &vfs);
    if (rc == 0)
        rc = gpxe_pf_vlans_get(ctx, vlans);
    if (rc != 0)
        return rc;
    // Forces a terminator in the last byte before the text is compared.
    vlans[sizeof vlans - 1] = '\0';
    // The comparison ignores case, so "none" or "NONE" also mean no VLAN tags.
    const bool no_vlans = strcasecmp(vlans, "None") == 0;

    // Partitioning is stored with or without VLAN tags; follow the tags the
    // port actually has.
    if (no_vlans && vswitch == VSWITCH_VLAN_PARTITIONING)
        gpxe_dyncfg_set_vswitch_type(ctx, VSWITCH_PLAIN_PARTITIONING);
    else if (!no_vlans && vswitch == VSWITCH_PLAIN_PARTITIONING)
        gpxe_dyncfg_set_vswitch_type(ctx, VSWITCH_VLAN_PARTITIONING);
    // Re-reads the type so `vswitch` reflects any change just written.
    gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);

    // Mode numbers above GPXE_SWITCH_MODE_pfiov are refused before the table is consulted.
    if (switch_mode > static_cast<uint32_t>(GPXE_SWITCH_MODE_pfiov)) {
        log_error(
            ctx, twgpxe_format_text("ERROR: switch-mode was not recognised, internal value is %d\n",
                                    static_cast<int>(vswitch)));
        return EINVAL;
    }
    int result = 0;
    // Every failing rule of the requested mode is logged, not only the first. sriov with 2 PFs and
    // 0 VFs logs two messages and returns EINVAL.
    for (const switch_mode_rule& rule : switch_mode_rules) {
        if (static_cast<uint32_t>(rule.mode) != switch_mode || rule.holds(pfs, vfs, no_vlans))
            continue;
        log_error(ctx, rule.message);
        result = EINVAL;
    }
    return result;
}

int check_firmware_variant(twgpxe_context* ctx) {
    uint32_t variant = GPXE_FIRMWARE_VARIANT_full_feature;
    uint32_t switch_mode = GPXE_SWITCH_MODE_default;
    uint32_t vswitch = 0;
    // The three reads are chained, and the first nonzero code is returned.
    int rc = gpxe_firmware_variant_get(ctx, &variant);
    if (rc == 0)
        rc = gpxe_switch_mode_get(ctx, &switch_mode);
    if (rc == 0)
        rc = gpxe_dyncfg_get_vswitch_type(ctx, &vswitch, 0);
    if (rc != 0)
        return rc;
    // The default switch mode accepts any firmware variant.
    if (switch_mode == static_cast<uint32_t>(GPXE_SWITCH_MODE_default))
        return 0;

    // Partitioning without VLAN tags accepts every variant except the two capture-packed-stream
    // ones.
    if (vswitch == VSWITCH_PLAIN_PARTITIONING) {
        if (variant == static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream) ||
            variant == static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_capture_packed_stream_hash1)) {
            log_error(ctx,
                      "\nERROR: Firmware variant capture-packed-stream requires switch-mode to be "
                      "default.\n");
            return EINVAL;
        }
        return 0;
    }
    // Any other vswitch type under a non-default switch mode requires the full-feature variant.
    if (variant != static_cast<uint32_t>(GPXE_FIRMWARE_VARIANT_full_feature)) {
        log_error(ctx,
                  "\nERROR: Switch-modes other than default or partitioning (without pf-vlans)\n"
                  "       require firmware-variant to be set to full-feature.\n");
        return EINVAL;
    }
    return 0;
}
