// Dynamic configurations as an adapter may hold them, read and edited through the record
// accessors. The first bytes choose the device, port and board, and a sequence of edits;
// the rest is the partition. Partitions whose framing does not hold get their length and
// checksum refreshed first, so that mutated records still reach the accessors. Every
// getter must stay inside the buffer whatever the records claim; every edit leaves a valid
// partition; a field an edit reports stored reads back.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tlv/tlv_partition.h"
#include "twgpxe/dyncfg_accessors.h"
#include "twgpxe/dyncfg_checks.h"
#include "twgpxe/dyncfg_layout.h"
#include "twgpxe/dyncfg_resources.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"

namespace {

// The three selector bytes: data[0] picks the device entry, data[1] the port index (taken modulo
// 6) and data[2] the board subtype from the table below.
constexpr size_t kSelectBytes = 3;
// Read as six (what, arg) byte pairs: the loop below steps i through 0, 2, …, 10, and i + 1 < 12
// keeps every pair whole.
constexpr size_t kEditBytes = 12;

// Aborting makes libFuzzer record the current input as a crash, so every broken property below
// becomes a reproducer.
void check(bool ok) {
    if (!ok)
        std::abort();
}

// Validates the context's own buffer and length rather than the original vector's size, since an
// edit may change the length the context reports.
bool partition_valid(twgpxe_context* ctx) {
    nvram_partition_t view;
    return tlv_init_partition_from_buffer(&view, ctx->dyncfg.buffer,
                                          static_cast<size_t>(ctx->dyncfg.length)) == TLV_OK;
}

// A partition over `bytes`, or false when not even a refresh of its framing makes one.
bool make_valid(std::vector<uint8_t>& bytes) {
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, bytes.data(), bytes.size()) == TLV_OK)
        return true;
    // A partition shorter than one 32-bit word has no framing to refresh.
    if (bytes.size() < 4)
        return false;
    tlv_cursor_t cursor;
    // The cursor covers whole words only, so with 45 bytes it spans 11 words and the last byte
    // lies outside it.
    auto* words = reinterpret_cast<uint32_t*>(bytes.data());
    tlv_init_cursor(&cursor, words, words + bytes.size() / 4);
    tlv_update_partition_len_and_cks(&cursor);
    // The refreshed framing is checked again, because rewriting the length and checksum does not
    // mend every broken structure.
    return tlv_init_partition_from_buffer(&view, bytes.data(), bytes.size()) == TLV_OK;
}

// Every record read, at every index; results are folded so that nothing is optimised away.
unsigned read_everything(twgpxe_context* ctx) {
    // Every getter is given 7 as its default, so an absent record still yields a known value; the
    // unsigned sum may wrap, which does no harm.
    unsigned sum = 0;
    uint32_t u32;
    uint16_t u16;
    int16_t i16;
    uint8_t u8;
    gpxe_dyncfg_get_firmware_variant(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_max_pf_number(ctx, &i16, 7), sum += static_cast<unsigned>(i16);
    gpxe_dyncfg_get_vf_aper(ctx, &u16, 7), sum += u16;
    gpxe_dyncfg_get_port_mode(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_privilege_mask_add(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_privilege_mask_rem(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_pf_privilege_mask(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_ocsd(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_rx_dc_size(ctx, &u8, 7), sum += u8;
    gpxe_dyncfg_get_tx_dc_size(ctx, &u8, 7), sum += u8;
    gpxe_dyncfg_get_vi_count(ctx, &u16, 7), sum += u16;
    gpxe_dyncfg_get_event_merge_timeout(ctx, &u32, 7), sum += u32;
    gpxe_dyncfg_get_sensor_set(ctx, &u32, 7), sum += u32;
    // Each PF index up to DYNCFG_MAX_PFS is read, including those that no record describes, so
    // out-of-range lookups are exercised too.
    for (unsigned pf = 0; pf < DYNCFG_MAX_PFS; ++pf) {
        gpxe_dyncfg_get_pf_vlan(ctx, pf, &u32, 7), sum += u32;
        gpxe_dyncfg_get_per_pf_msix_limit(ctx, pf, &u16, 7), sum += u16;
        gpxe_dyncfg_get_per_pf_vf_msix_limit(ctx, pf, &u16, 7), sum += u16;
        gpxe_dyncfg_get_per_pf_vf_count(ctx, pf, &u8, 7), sum += u8;
        sum +=
            static_cast<unsigned>(gpxe_dyncfg_get_port_allocation(ctx, pf, &u8, DYNCFG_NO_PORT)) +
            u8;
    }
    for (unsigned port = 0; port < DYNCFG_MAX_PHYS_PORTS; ++port) {
        gpxe_dyncfg_get_port_vswitch_type(ctx, port, &u32, 7), sum += u32;
        get_per_port_pf_count(ctx, static_cast<uint8_t>(port), &i16, 7),
            sum += static_cast<unsigned>(i16);
        // Only the return value of find_nth_pf_on_port is folded in; the slot it writes is not
        // used.
        int slot = 0;
        sum +=
            static_cast<unsigned>(find_nth_pf_on_port(ctx, 1, static_cast<uint8_t>(port), &slot));
    }
    gpxe_dyncfg_get_msix_limit(ctx, &u16, 7), sum += u16;
    gpxe_dyncfg_get_vf_msix_limit(ctx, &u16, 7), sum += u16;
    gpxe_dyncfg_get_vf_count(ctx, &u8, 7), sum += u8;
    sum += static_cast<unsigned>(gpxe_dyncfg_get_vswitch_type(ctx, &u32, 7));
    sum += static_cast<unsigned>(gpxe_dyncfg_get_pf_count(ctx, &i16, 7));
    uint16_t ports[DYNCFG_L3XUDP_PORTS_MAX];
    unsigned count = 0;
    // The count is checked only when the getter reports success, since on failure its value is not
    // defined by this code.
    if (gpxe_dyncfg_get_l3xudp_ports(ctx, ports, &count) == 0)
        check(count <= DYNCFG_L3XUDP_PORTS_MAX);
    sum += static_cast<unsigned>(gpxe_dyncfg_get_bundle_update(ctx, &u32));
    get_total_pf_count(ctx, &i16), sum += static_cast<unsigned>(i16);
    sum += static_cast<unsigned>(get_effective_port_mode(ctx, &u32));
    sum += static_cast<unsigned>(infer_port_number(ctx, &u8));
    uint32_t resources = 0;
    unsigned vfs = 0;
    // This reads the raw buffer with the length the context holds, bypassing the record accessors.
    sum += static_cast<unsigned>(sum_over_pfs(
        ctx->dyncfg.buffer, static_cast<size_t>(ctx->dyncfg.length), &resources, &vfs));
    sum += static_cast<unsigned>(
        check_resources(ctx->log, ctx->dyncfg.buffer, static_cast<size_t>(ctx->dyncfg.length)));
    sum += static_cast<unsigned>(get_max_usable_vi_count(ctx, &u16)) +
           static_cast<unsigned>(get_min_vi_count(ctx, &u16));
    sum += get_max_descriptor_cache_size(ctx);
    sum += static_cast<unsigned>(check_firmware_variant(ctx));
    return sum;
}

// Adapter-wide 32-bit fields: a stored value reads back, all ones as the default.
struct wide_field {
    // A setter returns 0 when it stored the value, and only then is the value read back.
    int (*set)(twgpxe_context*, uint32_t);
    void (*get)(twgpxe_context*, uint32_t*, uint32_t);
};
constexpr wide_field wide_fields[] = {
    {gpxe_dyncfg_set_firmware_variant, gpxe_dyncfg_get_firmware_variant},
    {gpxe_dyncfg_set_port_mode, gpxe_dyncfg_get_port_mode},
    {gpxe_dyncfg_set_privilege_mask_add, gpxe_dyncfg_get_privilege_mask_add},
    {gpxe_dyncfg_set_privilege_mask_rem, gpxe_dyncfg_get_privilege_mask_rem},
    {gpxe_dyncfg_set_pf_privilege_mask, gpxe_dyncfg_get_pf_privilege_mask},
    {gpxe_dyncfg_set_ocsd, gpxe_dyncfg_get_ocsd},
    {gpxe_dyncfg_set_event_merge_timeout, gpxe_dyncfg_get_event_merge_timeout},
    {gpxe_dyncfg_set_sensor_set, gpxe_dyncfg_get_sensor_set},
};

void edit(twgpxe_context* ctx, uint8_t what, uint8_t arg) {
    // Repeating the byte in all four positions turns arg 0x12 into 0x12121212, and arg 0xFF into
    // all ones, which the getters treat as unset.
    const uint32_t value = arg * 0x01010101u;
    // Kinds 0, 1 and 2 all pick an adapter-wide field, so three of the ten kinds land there.
    switch (what % 10) {
    case 0:
    case 1:
    case 2: {
        // arg picks both the field (arg % 8) and its value, so each field is only ever paired with
        // certain values.
        const wide_field& f = wide_fields[arg % (sizeof wide_fields / sizeof wide_fields[0])];
        if (f.set(ctx, value) == 0) {
            uint32_t back = 0;
            f.get(ctx, &back, 0x5A5A5A5A);
            // A stored all-ones value must come back as the default passed in, 0x5A5A5A5A, rather
            // than as itself.
            check(back == (value == 0xFFFFFFFFu ? 0x5A5A5A5Au : value));
        }
        return;
    }
    case 3: {
        const unsigned pf = arg % DYNCFG_MAX_PFS;
        // The limit keeps only the low 16 bits of value, so arg 0x12 stores 0x1212.
        if (gpxe_dyncfg_set_per_pf_msix_limit(ctx, pf, static_cast<uint16_t>(value)) == 0) {
            uint16_t back = 0;
            gpxe_dyncfg_get_per_pf_msix_limit(ctx, pf, &back, 0);
            check(back == static_cast<uint16_t>(value));
        }
        return;
    }
    case 4: {
        const unsigned pf = arg % DYNCFG_MAX_PFS;
        if (gpxe_dyncfg_set_pf_vlan(ctx, pf, value) == 0) {
            uint32_t back = 0;
            gpxe_dyncfg_get_pf_vlan(ctx, pf, &back, 0);
            check(back == value);
        }
        return;
    }
    // The remaining edits have no readback; only the validity check after each edit judges them.
    case 5:
        // The shift gives VI counts from 0 to 4080 in steps of 16.
        gpxe_dyncfg_set_vi_count(ctx, static_cast<uint16_t>(arg << 4));
        return;
    case 6:
        gpxe_dyncfg_set_vf_count(ctx, arg);
        return;
    case 7:
        // The modulo gives PF counts from 0 to 17.
        gpxe_dyncfg_set_pf_count(ctx, static_cast<int16_t>(arg % 18));
        return;
    case 8: {
        const uint16_t ports[3] = {arg, static_cast<uint16_t>(arg << 8), 4789};
        // arg % 4 passes between 0 and 3 entries, never more than the three in the array.
        gpxe_dyncfg_set_l3xudp_ports(ctx, ports, arg % 4);
        gpxe_dyncfg_set_bundle_update(ctx, arg & 1);
        return;
    }
    default:
        gpxe_dyncfg_set_port_vswitch_type(ctx, arg % DYNCFG_MAX_PHYS_PORTS, value);
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Partition validation and edits report refused buffers on standard output and error;
    // libFuzzer keeps its own stream for its reports.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // At least 3 + 12 + 40 = 55 bytes, so the partition gets a minimum of 40 bytes.
    if (size < kSelectBytes + kEditBytes + 40)
        return 0;
    static const unsigned subtypes[] = {TWGPXE_SUBTYPE_UNKNOWN, 22, 28, 31, 37, 47};
    // Only the families that keep a dynamic configuration have one to read.
    const tw_device_id_info& device = tw_supported_device_ids[data[0] % TW_N_SUPPORTED_DEVICE_IDS];
    if (device.arch != TW_ARCH_NOVA)
        return 0;
    const uint32_t identity = tw_device_identity(device.device_id);
    const unsigned port_index = data[1] % 6;
    const unsigned subtype = subtypes[data[2] % (sizeof subtypes / sizeof subtypes[0])];
    const uint8_t* edits = data + kSelectBytes;
    // The context works on this vector's storage, so the vector must outlive the context until
    // twgpxe_fini_sam.
    std::vector<uint8_t> dyncfg(data + kSelectBytes + kEditBytes, data + size);
    if (!make_valid(dyncfg))
        return 0;

    std::vector<uint8_t> block(TWGPXE_EXPCFG_SIZE);
    // The expansion configuration block is initialised before the context is made over it.
    twgpxe_init_buffer(block.data(), static_cast<int>(block.size()));
    twgpxe_context* ctx = twgpxe_init_sam_with_subtype(
        identity, port_index, subtype, block.data(), static_cast<int>(block.size()), dyncfg.data(),
        static_cast<int>(dyncfg.size()), twgpxe_lt_silent);
    // A combination the library refuses is simply skipped.
    if (ctx == nullptr)
        return 0;
    // Writing to a volatile variable keeps the reads from being optimised away.
    volatile unsigned sink = read_everything(ctx);
    for (size_t i = 0; i + 1 < kEditBytes; i += 2) {
        edit(ctx, edits[i], edits[i + 1]);
        check(partition_valid(ctx));
    }
    // The second pass reads whatever records the edits left behind.
    sink = sink + read_everything(ctx);
    (void)sink;
    twgpxe_fini_sam(ctx);
    return 0;
}
