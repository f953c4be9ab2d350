/*
 * Maps each context to a physical port and keeps the per-PF PCIe records in the configuration
 * image in the shape the layout needs. A PF's port comes from its record's port_allocation, or,
 * when that byte is 0xFF, from dealing slots out to the ports in turn. Port count and stride come
 * from the stored port mode and the device family and chip, and a port number is the context's
 * port index times the stride. Counting, finding, creating and deleting PF records build on that
 * port lookup, and arrange_pfs then restores the interleaved slot order. update_vf_base works on a
 * raw buffer and derives each PF's VF offset from the PCIe record's max_pf_number.
 */
#include "twgpxe/dyncfg_layout.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "base/utils.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/pci_ids.h"

using namespace dyncfg;

namespace {

tw_device_family family_of(twgpxe_context* ctx) {
    return tw_get_device_family(ctx->device_info.pci_device_id);
}

tw_device_chip chip_of(twgpxe_context* ctx) {
    return tw_get_device_chip(ctx->device_info.pci_device_id);
}

// Passes TW_PORT_MODE_DEFAULT as the accessor's default, so a missing stored mode still yields a
// mode to count ports with.
uint32_t stored_port_mode(twgpxe_context* ctx) {
    uint32_t mode;
    gpxe_dyncfg_get_port_mode(ctx, &mode, TW_PORT_MODE_DEFAULT);
    return mode;
}

// This uses the stored port mode, not the effective one. A result of 0 means the mode is unusable,
// and every caller in this file turns that into EIO.
unsigned port_count(twgpxe_context* ctx) {
    return get_port_count(family_of(ctx), stored_port_mode(ctx), ctx->device_info.subtype);
}

// This context's physical port. false when there is none to work on: the
// lookup failed (`*rc` holds why) or the port is disabled in the current port
// mode (`*rc` is 0).
bool port_of_context(twgpxe_context* ctx, uint8_t* port, int* rc) {
    *rc = infer_port_number(ctx, port);
    // A disabled port returns false with *rc still 0, so callers that hand *rc back report success
    // without changing anything.
    return *rc == 0 && *port != DYNCFG_NO_PORT;
}

// The port-level accessors apply a change to every PF of this context's port.
template <class Value>
int set_on_port_pfs(twgpxe_context* ctx, int (*set)(twgpxe_context*, unsigned, Value),
                    Value value) {
    uint8_t port;
    int rc;
    if (!port_of_context(ctx, &port, &rc))
        return rc;
    // Slots without a record read back as DYNCFG_NO_PORT and are skipped, since port_of_context
    // never yields that value here. The first failure returns at once and leaves the PFs already
    // set changed.
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
        uint8_t pf_port;
        rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &pf_port, DYNCFG_NO_PORT);
        if (rc != 0)
            return rc;
        if (pf_port != port)
            continue;
        rc = set(ctx, slot, value);
        if (rc != 0)
            return rc;
    }
    return 0;
}

// The per-PF record of this context's port's first PF, or nothing.
bool first_pf_of_port(twgpxe_context* ctx, tlv_per_pf_pcie_config* rec) {
    uint8_t port;
    int rc;
    if (!port_of_context(ctx, &port, &rc))
        return false;
    int slot;
    // n is 1-based, so this picks the lowest-numbered slot allocated to the port.
    if (find_nth_pf_on_port(ctx, 1, port, &slot) != 0)
        return false;
    return load_record(image_of(ctx), TLV_TAG_PER_PF_PCIE_CONFIG(static_cast<unsigned>(slot)), rec);
}

bool pf_exists(image img, unsigned slot) {
    // The bounds check runs before the tag is built, so slots at or past DYNCFG_MAX_PFS count as
    // absent.
    return slot < DYNCFG_MAX_PFS && item_exists(img, TLV_TAG_PER_PF_PCIE_CONFIG(slot));
}

} // namespace

unsigned dyncfg_port_count(twgpxe_context* ctx) {
    return port_count(ctx);
}

// ---------------------------------------------------------------------------
// Port-level accessors

void gpxe_dyncfg_get_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
    TW_REQUIRE(out != nullptr);
    tlv_per_pf_pcie_config rec;
    // Reads the first PF of the port only. 0xFFFF marks an unset field and falls back to def, the
    // same as having no PF at all.
    const bool found = first_pf_of_port(ctx, &rec);
    *out = found && rec.vectors_per_pf.get() != 0xFFFF ? rec.vectors_per_pf.get() : def;
}

void gpxe_dyncfg_get_vf_msix_limit(twgpxe_context* ctx, uint16_t* out, uint16_t def) {
    TW_REQUIRE(out != nullptr);
    tlv_per_pf_pcie_config rec;
    const bool found = first_pf_of_port(ctx, &rec);
    *out = found && rec.vectors_per_vf.get() != 0xFFFF ? rec.vectors_per_vf.get() : def;
}

void gpxe_dyncfg_get_vf_count(twgpxe_context* ctx, uint8_t* out, uint8_t def) {
    TW_REQUIRE(out != nullptr);
    tlv_per_pf_pcie_config rec;
    // A vfs_total of 0xFF means unset; 0 is a real value and is returned as stored.
    const bool found = first_pf_of_port(ctx, &rec);
    *out = found && rec.vfs_total != 0xFF ? rec.vfs_total : def;
}

int gpxe_dyncfg_set_msix_limit(twgpxe_context* ctx, uint16_t value) {
    return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_msix_limit, value);
}

int gpxe_dyncfg_set_vf_msix_limit(twgpxe_context* ctx, uint16_t value) {
    return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_vf_msix_limit, value);
}

int gpxe_dyncfg_set_vf_count(twgpxe_context* ctx, uint8_t value) {
    return set_on_port_pfs(ctx, gpxe_dyncfg_set_per_pf_vf_count, value);
}

int gpxe_dyncfg_get_vswitch_type(twgpxe_context* ctx, uint32_t* out, uint32_t def) {
    TW_REQUIRE(out != nullptr);
    uint8_t port;
    int rc;
    *out = def;
    if (port_of_context(ctx, &port, &rc))
        gpxe_dyncfg_get_port_vswitch_type(ctx, port, out, def);
    return rc;
}

int gpxe_dyncfg_set_vswitch_type(twgpxe_context* ctx, uint32_t value) {
    uint8_t port;
    int rc;
    if (!port_of_context(ctx, &port, &rc))
        return rc;
    return gpxe_dyncfg_set_port_vswitch_type(ctx, port, value);
}

int gpxe_dyncfg_get_pf_count(twgpxe_context* ctx, int16_t* out, int16_t def) {
    TW_REQUIRE(out != nullptr);
    uint8_t port;
    int rc;
    *out = def;
    // get_per_port_pf_count also falls back to def when the port has no PFs.
    if (port_of_context(ctx, &port, &rc))
        get_per_port_pf_count(ctx, port, out, def);
    return rc;
}

int gpxe_dyncfg_set_pf_count(twgpxe_context* ctx, int16_t value) {
    uint8_t port;
    int rc;
    if (!port_of_context(ctx, &port, &rc))
        return rc;
    return set_per_port_pf_count(ctx, port, value);
}

// ---------------------------------------------------------------------------
// Physical-function layout

int get_effective_port_mode(twgpxe_context* ctx, uint32_t* mode) {
    TW_REQUIRE(mode != nullptr);
    return tw_effective_port_mode(stored_port_mode(ctx), ctx->device_info.subtype, mode);
}

int get_stride(twgpxe_context* ctx, unsigned* stride) {
    TW_REQUIRE(ctx != nullptr && stride != nullptr);
    TW_REQUIRE(tw_get_device_arch(ctx->device_info.pci_device_id) == TW_ARCH_NOVA);
    uint32_t mode;
    if (get_effective_port_mode(ctx, &mode) != 0)
        return EINVAL;
    const tw_device_chip chip = chip_of(ctx);
    switch (family_of(ctx)) {
    // Example: a CEDAR board with a CUMIN chip in mode 2 gets stride 2, so its ports are numbered
    // 0 and 2. CRESS in mode 2, and either chip in modes 0, 1 and 4, gets stride 1.
    case TW_FAMILY_CEDAR:
        // Only CRESS and CUMIN chips in modes 0 to 4 have a CEDAR layout.
        if ((chip != TW_CHIP_CRESS && chip != TW_CHIP_CUMIN) || mode > 4)
            return EINVAL;
        if (mode == 2 || mode == 3) {
            // Mode 3 on a CRESS chip has no defined layout.
            if (chip == TW_CHIP_CRESS && mode == 3)
                return EINVAL;
            *stride = chip == TW_CHIP_CUMIN ? 2 : 1;
        } else {
            *stride = 1;
        }
        return 0;
    // Only mode 3 spaces DAMSON ports two apart; any mode not listed has no layout.
    case TW_FAMILY_DAMSON:
        switch (mode) {
        case 0:
        case 1:
        case 2:
        case 4:
        case 5:
        case 8:
        case 22:
            *stride = 1;
            return 0;
        case 3:
            *stride = 2;
            return 0;
        default:
            return EINVAL;
        }
    // The mode is not checked for DAMSON2 once it resolves.
    case TW_FAMILY_DAMSON2:
        *stride = 1;
        return 0;
    default:
        return EINVAL;
    }
}

int get_one_port_per_core_mode(twgpxe_context* ctx, int* flag) {
    TW_REQUIRE(ctx != nullptr && flag != nullptr);
    TW_REQUIRE(tw_get_device_arch(ctx->device_info.pci_device_id) == TW_ARCH_NOVA);
    uint32_t mode;
    if (get_effective_port_mode(ctx, &mode) != 0)
        return EINVAL;
    const tw_device_chip chip = chip_of(ctx);
    switch (family_of(ctx)) {
    case TW_FAMILY_CEDAR:
        if ((chip != TW_CHIP_CRESS && chip != TW_CHIP_CUMIN) || mode > 4)
            return EINVAL;
        // On CEDAR, CUMIN in modes 2 and 3 is one port per core and CRESS is not. Modes 0 and 1
        // are one port per core, and mode 4 is not.
        if (mode == 2 || mode == 3)
            *flag = chip == TW_CHIP_CUMIN ? 1 : 0;
        else
            *flag = mode <= 1 ? 1 : 0;
        return 0;
    case TW_FAMILY_DAMSON:
    case TW_FAMILY_DAMSON2:
        // Modes 9, 19 to 21 and above 22 fall through to EINVAL.
        if (mode <= 1 || mode == 10 || mode == 11 || mode == 22) {
            *flag = 1;
            return 0;
        }
        if ((mode >= 2 && mode <= 8) || (mode >= 12 && mode <= 18)) {
            *flag = 0;
            return 0;
        }
        return EINVAL;
    default:
        return EINVAL;
    }
}

int infer_port_number(twgpxe_context* ctx, uint8_t* port) {
    TW_REQUIRE(ctx != nullptr && port != nullptr);
    const unsigned count = port_count(ctx);
    if (count == 0)
        return EIO;
    // This is checked before the stride, so a disabled port succeeds even where get_stride would
    // fail.
    if (ctx->device_info.port_index >= count) {
        // This port is disabled in the current port mode.
        *port = DYNCFG_NO_PORT;
        return 0;
    }
    unsigned stride;
    const int rc = get_stride(ctx, &stride);
    if (rc != 0)
        return rc;
    *port = static_cast<uint8_t>(ctx->device_info.port_index * stride);
    return 0;
}

int gpxe_dyncfg_get_port_allocation(twgpxe_context* ctx, unsigned slot, uint8_t* port,
                                    uint8_t def) {
    TW_REQUIRE(port != nullptr);
    tlv_per_pf_pcie_config rec;
    // A slot with no record is not an error; the caller's default marks it.
    if (!load_record(image_of(ctx), TLV_TAG_PER_PF_PCIE_CONFIG(slot), &rec)) {
        *port = def;
        return 0;
    }
    *port = rec.port_allocation;
    // *port already holds 0xFF here, so each error return below leaves that value in it.
    if (rec.port_allocation != 0xFF)
        return 0;
    // Not recorded: PFs are dealt out to the ports in turn.
    const unsigned count = port_count(ctx);
    if (count == 0)
        return EIO;
    unsigned stride;
    const int rc = get_stride(ctx, &stride);
    if (rc != 0)
        return rc;
    *port = static_cast<uint8_t>(stride * (slot % count));
    return 0;
}

int find_nth_pf_on_port(twgpxe_context* ctx, int n, uint8_t port, int* slot) {
    TW_REQUIRE(slot != nullptr);
    const image img = image_of(ctx);
    int seen = 0;
    // Counts only existing records, in slot order. A slot whose allocation lookup fails is skipped
    // rather than failing the search. An n of 0 or less never matches.
    for (unsigned s = 0; s < DYNCFG_MAX_PFS; ++s) {
        if (!pf_exists(img, s))
            continue;
        uint8_t pf_port;
        if (gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT) != 0)
            continue;
        if (pf_port == port && ++seen == n) {
            *slot = static_cast<int>(s);
            return 0;
        }
    }
    return -1;
}

void get_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t* count, int16_t def) {
    TW_REQUIRE(count != nullptr);
    const image img = image_of(ctx);
    int16_t n = 0;
    for (unsigned s = 0; s < DYNCFG_MAX_PFS; ++s) {
        if (!pf_exists(img, s))
            continue;
        uint8_t pf_port;
        // One failed lookup makes the whole count fall back to def.
        if (gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT) != 0) {
            *count = def;
            return;
        }
        if (pf_port == port)
            ++n;
    }
    *count = n == 0 ? def : n;
}

// Each port is asked with default 0, so ports without PFs add nothing. The sum is truncated to
// int16_t.
void get_total_pf_count(twgpxe_context* ctx, int16_t* total) {
    TW_REQUIRE(total != nullptr);
    int16_t sum = 0;
    for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port) {
        int16_t n;
        get_per_port_pf_count(ctx, static_cast<uint8_t>(port), &n, 0);
        sum = static_cast<int16_t>(sum + n);
    }
    *total = sum;
}

int update_total_pf_count(twgpxe_context* ctx) {
    int16_t total;
    get_total_pf_count(ctx, &total);
    // max_pf_number holds the highest PF index, so 4 PFs store 3 and no PFs store -1;
    // update_vf_base treats any negative value as having no PFs.
    return gpxe_dyncfg_set_max_pf_number(ctx, static_cast<int16_t>(total - 1));
}

int set_per_port_pf_count(twgpxe_context* ctx, uint8_t port, int16_t count) {
    const image img = image_of(ctx);
    if (count < 0)
        return EINVAL;
    int16_t old;
    get_per_port_pf_count(ctx, port, &old, 0);
    int first;
    if (find_nth_pf_on_port(ctx, 1, port, &first) != 0)
        first = DYNCFG_MAX_PFS;

    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    // At most one of these is positive. Example: going from 3 PFs to 1 gives destroy 2 and create
    // -1.
    int create = count - old;
    int destroy = old - count;

    // New PFs take the highest free slots and copy the port's first PF; removal
    // takes the port's highest-numbered PFs first.
    for (int slot = DYNCFG_MAX_PFS - 1; slot >= 0; --slot) {
        const auto s = static_cast<unsigned>(slot);
        const uint32_t tag = TLV_TAG_PER_PF_PCIE_CONFIG(s);
        const tlv_status found = find_item(img, &part, tag);
        if (found == TLV_OK && destroy > 0) {
            uint8_t pf_port;
            const int rc = gpxe_dyncfg_get_port_allocation(ctx, s, &pf_port, DYNCFG_NO_PORT);
            if (rc != 0)
                return rc;
            // Records of other ports are kept while counting down deletions.
            if (pf_port != port)
                continue;
            const tlv_status del = delete_item(img, tag);
            if (del != TLV_OK)
                return setter_code(del);
            --destroy;
        } else if (found == TLV_NOT_FOUND && create > 0) {
            tlv_per_pf_pcie_config rec;
            // first was found before any record was created, so every new PF copies the port's
            // original first PF. Only port_allocation is replaced.
            if (!load_record(img, TLV_TAG_PER_PF_PCIE_CONFIG(static_cast<unsigned>(first)), &rec))
                tlv_per_pf_pcie_config_initialise(&rec, s);
            rec.port_allocation = port;
            const int rc = store_record(img, tag, rec);
            if (rc != 0)
                return rc;
            --create;
        } else if (found != TLV_OK && found != TLV_NOT_FOUND) {
            return setter_code(found);
        }
    }
    // Too few free slots, or too few PFs on the port, ends with EINVAL. Records already created or
    // deleted stay in the image, and the slots are not rearranged.
    if (create > 0 || destroy > 0)
        return EINVAL;
    return arrange_pfs(ctx);
}

int arrange_pfs(twgpxe_context* ctx) {
    const image img = image_of(ctx);
    const unsigned count = port_count(ctx);
    if (count == 0)
        return EIO;
    unsigned stride;
    int rc = get_stride(ctx, &stride);
    if (rc != 0)
        return rc;

    // Interleave: every port's first PF in port order, then every port's second, ...
    int slot = 0;
    // n goes up to DYNCFG_MAX_PFS so that even a port holding every slot is fully placed.
    for (int n = 1; n <= static_cast<int>(DYNCFG_MAX_PFS); ++n) {
        for (unsigned i = 0; i < count; ++i) {
            int k;
            // find_nth_pf_on_port rescans after every swap, so k always reflects the current
            // slots. A port with fewer than n PFs takes no turn.
            if (find_nth_pf_on_port(ctx, n, static_cast<uint8_t>(i * stride), &k) != 0)
                continue;
            // Each PF moves down one adjacent swap at a time, so the PFs it passes keep their
            // relative order. Its VLAN tag item moves with it. Example: port 0 in slots 0 and 1
            // and port 1 in slot 3. Port 1's first PF moves 3→2→1, which shifts port 0's second PF
            // to slot 2, giving the order p0, p1, p0.
            for (; k > slot; --k) {
                const auto hi = static_cast<unsigned>(k);
                rc = swap_pf_structs(img.data, img.size, TLV_TAG_PER_PF_PCIE_CONFIG(hi),
                                     TLV_TAG_PER_PF_PCIE_CONFIG(hi - 1), DYNCFG_PER_PF_ITEM_SIZE);
                if (rc != 0)
                    return rc;
                rc = swap_pf_structs(img.data, img.size, TLV_TAG_VPORT_VLAN_TAG(hi),
                                     TLV_TAG_VPORT_VLAN_TAG(hi - 1), DYNCFG_VLAN_ITEM_SIZE);
                if (rc != 0)
                    return rc;
            }
            ++slot;
        }
    }
    return 0;
}

int swap_pf_structs(uint8_t* buffer, size_t length, uint32_t tag1, uint32_t tag2,
                    size_t item_size) {
    TW_REQUIRE(item_size >= ITEM_HEADER_SIZE);
    const image img{buffer, length};
    // item_size includes the item header, so only the rest is value.
    const size_t value_len = item_size - ITEM_HEADER_SIZE;
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    try {
        // Each copy holds the standard value size: a short stored record is
        // completed with unset bytes, never read past its end.
        std::vector<uint8_t> copy1(value_len, 0xFF);
        std::vector<uint8_t> copy2(value_len, 0xFF);
        // A short stored value leaves the remaining bytes at 0xFF.
        const bool had1 = read_value(img, tag1, copy1.data(), value_len);
        const bool had2 = read_value(img, tag2, copy2.data(), value_len);
        // Both items are deleted before either write, so neither write lands on an old item.
        for (const uint32_t tag : {tag1, tag2}) {
            const tlv_status rc = delete_item(img, tag);
            if (rc != TLV_OK && rc != TLV_NOT_FOUND)
                return setter_code(rc);
        }
        // An item that was missing stays missing under the other tag, so swapping a PF with an
        // empty slot moves the PF.
        if (had1) {
            const tlv_status rc = write_value(img, tag2, copy1.data(), value_len);
            if (rc != TLV_OK)
                return setter_code(rc);
        }
        if (had2) {
            const tlv_status rc = write_value(img, tag1, copy2.data(), value_len);
            if (rc != TLV_OK)
                return setter_code(rc);
        }
    } catch (const std::bad_alloc&) {
        // Only the two buffer allocations can throw here; the failure comes back as ENOMEM instead
        // of an exception.
        return ENOMEM;
    }
    return 0;
}

int create_or_destroy_ports(twgpxe_context* ctx) {
    const unsigned count = port_count(ctx);
    if (count == 0)
        return EIO;
    unsigned stride;
    int rc = get_stride(ctx, &stride);
    if (rc != 0)
        return rc;
    for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port) {
        // Example: 2 ports with stride 2 uses ports 0 and 2. Ports 1 and 3 onward are cut to zero
        // PFs, and a used port with none gets one.
        const bool in_use = port / stride < count && port % stride == 0;
        const auto p = static_cast<uint8_t>(port);
        if (!in_use) {
            rc = set_per_port_pf_count(ctx, p, 0);
        } else {
            int16_t n;
            get_per_port_pf_count(ctx, p, &n, 0);
            // Each call that changes a count also reorders the slots through arrange_pfs.
            rc = n <= 0 ? set_per_port_pf_count(ctx, p, 1) : 0;
        }
        if (rc != 0)
            return rc;
    }
    return 0;
}

int make_explicit_pfs(twgpxe_context* ctx) {
    const unsigned count = port_count(ctx);
    if (count == 0)
        return EIO;
    unsigned stride;
    int rc = get_stride(ctx, &stride);
    if (rc != 0)
        return rc;
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
        uint8_t port;
        rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &port, DYNCFG_NO_PORT);
        if (rc != 0)
            return rc;
        // Writing the computed allocation into the record means later reads take it directly
        // instead of recomputing it from slot and port count. The setter's result is not checked.
        if (port != DYNCFG_NO_PORT)
            gpxe_dyncfg_set_port_allocation(ctx, slot, port);
    }
    for (unsigned i = 0; i < count; ++i) {
        const auto port = static_cast<uint8_t>(i * stride);
        int16_t n;
        get_per_port_pf_count(ctx, port, &n, 0);
        // A port that already has PFs is set to its own count. Nothing is created or deleted, but
        // the call still checks the image and rearranges.
        rc = set_per_port_pf_count(ctx, port, n > 0 ? n : 1);
        if (rc != 0)
            return rc;
    }
    return arrange_pfs(ctx);
}

int update_vf_base(uint8_t* buffer, size_t length) {
    const image img{buffer, length};
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    tlv_pcie_config pcie;
    if (!load_record(img, TLV_TAG_PCIE_CONFIG, &pcie))
        return setter_code(TLV_NOT_FOUND);
    const auto max_pf = static_cast<int16_t>(pcie.max_pf_number.get());
    if (max_pf < 0)
        return 0;

    // The VFs follow the PFs' own routing IDs in slot order; each PF records the
    // offset from its routing ID to its first VF.
    unsigned next = static_cast<unsigned>(max_pf) + 1;
    // Clamps the scan so that a max_pf_number beyond the slot range does not build tags for slots
    // that do not exist.
    const unsigned last = std::min<unsigned>(static_cast<unsigned>(max_pf), DYNCFG_MAX_PFS - 1);
    for (unsigned slot = 0; slot <= last; ++slot) {
        tlv_per_pf_pcie_config rec;
        const uint32_t tag = TLV_TAG_PER_PF_PCIE_CONFIG(slot);
        if (!load_record(img, tag, &rec))
            continue;
        // PFs with no VFs, or with an unset count, keep their stored vf_base and take no routing
        // IDs.
        if (rec.vfs_total == 0 || rec.vfs_total == 0xFF)
            continue;
        rec.vf_base = static_cast<uint8_t>(next - slot);
        const int rc = store_record(img, tag, rec);
        if (rc != 0)
            return rc;
        next += rec.vfs_total;
    }
    return 0;
}

int twgpxe_clear_per_port_dyncfg(twgpxe_context* ctx) {
    const image img = image_of(ctx);
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port)
        gpxe_dyncfg_set_port_vswitch_type(ctx, port, 0);
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
        // Both per-slot items are removed for every slot, whatever port it belongs to. A missing
        // item is fine; any other lookup status stops the clear.
        for (const uint32_t tag : {TLV_TAG_VPORT_VLAN_TAG(slot), TLV_TAG_RATE_LIMIT(slot)}) {
            const tlv_status found = find_item(img, &part, tag);
            if (found == TLV_OK)
                tlv_delete_from_partition(&part.tlv_cursor);
            else if (found != TLV_NOT_FOUND)
                return setter_code(found);
        }
    }
    return 0;
}

namespace {

// Deletes the per-slot item (VLAN tag or rate limit) of every PF of this
// context's port.
int clear_port_items(twgpxe_context* ctx, uint32_t (*tag_of)(unsigned)) {
    const image img = image_of(ctx);
    nvram_partition_t part;
    if (open_view(img, &part) != 0)
        return 1;
    uint8_t port;
    int rc = infer_port_number(ctx, &port);
    if (rc != 0)
        return rc;
    // A disabled port succeeds without deleting anything.
    if (port == DYNCFG_NO_PORT)
        return 0;
    for (unsigned slot = 0; slot < DYNCFG_MAX_PFS; ++slot) {
        uint8_t pf_port;
        rc = gpxe_dyncfg_get_port_allocation(ctx, slot, &pf_port, DYNCFG_NO_PORT);
        if (rc != 0)
            return rc;
        if (pf_port != port)
            continue;
        // Only slots allocated to this context's port lose the item. An absent item counts as
        // already cleared.
        const tlv_status deleted = delete_item(img, tag_of(slot));
        if (deleted != TLV_OK && deleted != TLV_NOT_FOUND)
            return setter_code(deleted);
    }
    return 0;
}

uint32_t vlan_tag_of(unsigned slot) {
    return TLV_TAG_VPORT_VLAN_TAG(slot);
}
uint32_t rate_limit_tag_of(unsigned slot) {
    return TLV_TAG_RATE_LIMIT(slot);
}

} // namespace

int clear_vlan_tags(twgpxe_context* ctx) {
    return clear_port_items(ctx, vlan_tag_of);
}

int clear_rate_limits(twgpxe_context* ctx) {
    return clear_port_items(ctx, rate_limit_tag_of);
}
