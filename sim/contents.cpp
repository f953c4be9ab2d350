/*
 * Builds the bytes that each NV partition of a simulated adapter holds when it is new.
 * fresh_partition picks a builder by partition type: a patterned firmware image with a header, TLV
 * partitions for the dynamic configuration and bundle metadata (both through tlv_partition_with),
 * empty boot-ROM blocks, or 0xFF for any other type. fresh_pf_ports turns the host's port list and
 * the adapter's default port mode into PF port numbers, and fresh_dynamic_cfg writes one per-PF
 * record for each of them. The builders only read the host and adapter.
 */
#include "contents.h"

#include <algorithm>
#include <cstring>

#include "base/utils.h"
#include "tlv/tlv_partition.h"
#include "twgpxe/mcfw_port_modes.h"
#include "twgpxe/pci_ids.h"

namespace twsim {
namespace {

// Bytes per block on an adapter-wide boot-ROM partition. 16 blocks cover 32768 bytes, so on a
// 65536-byte partition the second half stays 0xFF.
constexpr size_t kBootromSlot = 2048;
constexpr size_t kBootromSlots = 16;

// An empty boot-ROM block: checksum 01, end tag, zeros; as much of it as fits.
void write_empty_block(uint8_t* slot, size_t size) {
    constexpr uint8_t kHeader[] = {0x01, 0xFF};
    // Zeroes the whole slot and then lays the header over it. The min keeps a 1-byte slot to just
    // 0x01.
    std::fill(slot, slot + size, 0);
    std::copy_n(kHeader, std::min(size, sizeof kHeader), slot);
}

std::vector<uint8_t> fresh_bootrom_cfg(const partition& p) {
    // Starts from 0xFF, so any byte past the written blocks keeps that value.
    std::vector<uint8_t> bytes(p.size, 0xFF);
    // A partition owned by one port gets one block spanning all of it. An adapter-wide partition
    // gets up to 16 blocks, each written only if it fits whole. For example, 4096 bytes gives 2
    // blocks, and 1000 bytes gives none, so it stays all 0xFF.
    if (p.owner_port) {
        write_empty_block(bytes.data(), bytes.size());
    } else {
        for (size_t slot = 0; slot < kBootromSlots && (slot + 1) * kBootromSlot <= bytes.size();
             ++slot)
            write_empty_block(bytes.data() + slot * kBootromSlot, kBootromSlot);
    }
    return bytes;
}

// The empty VPD block the firmware expects: keyword "VD" with one zero byte, then "RV" with
// the checksum, then the end tag.
constexpr uint8_t kVpdTemplate[] = {0x90, 0x08, 0x00, 0x56, 0x44, 0x01,
                                    0x00, 0x52, 0x56, 0x01, 0x24, 0x78};

// Stores four 16-bit little-endian fields in a.b.c.d order. For example, 4.3.0.1002 gives 04 00 03
// 00 00 00 EA 03.
std::vector<uint8_t> version_value(const firmware_version& v) {
    std::vector<uint8_t> value(8);
    tw_store_le16(&value[0], v.a);
    tw_store_le16(&value[2], v.b);
    tw_store_le16(&value[4], v.c);
    tw_store_le16(&value[6], v.d);
    return value;
}

// Stride between the physical port numbers of consecutive ports in the board's default mode.
unsigned default_stride(const adapter& a, uint32_t mode) {
    // CEDAR boards with a CUMIN chip in mode 2 or 3, and DAMSON boards in mode 3, use stride 2.
    // Every other case uses stride 1.
    const auto chip = tw_get_device_chip(tw_device_identity(a.device_id));
    if (a.fam == family::cedar)
        return chip == TW_CHIP_CUMIN && (mode == 2 || mode == 3) ? 2 : 1;
    if (a.fam == family::damson)
        return mode == 3 ? 2 : 1;
    return 1;
}

// DAMSON2 and DAMSON map to their own library families. Every other value maps to CEDAR.
tw_device_family lib_family(family f) {
    switch (f) {
    case family::damson:
        return TW_FAMILY_DAMSON;
    case family::damson2:
        return TW_FAMILY_DAMSON2;
    default:
        return TW_FAMILY_CEDAR;
    }
}

// Formats a TLV partition of `size` bytes and appends the items in order.
struct item {
    uint32_t tag;
    std::vector<uint8_t> value;
};

// Formats the buffer as a dynamic-config partition first. For any other type it rewrites the type
// word and recomputes length and checksum, then reopens the buffer as a partition to append to. If
// any TLV call fails, the result is an empty vector rather than `size` bytes.
std::vector<uint8_t> tlv_partition_with(uint32_t size, uint16_t type_id,
                                        const std::vector<item>& items) {
    std::vector<uint8_t> bytes(size);
    if (tlv_init_dynamic_config_buf(bytes.data(), size) != TLV_OK)
        return {};
    if (type_id != TLV_PARTITION_TYPE_DYNAMIC_CONFIG) {
        // type_id shares the third word with the preset indicator (zero here).
        tlv_word_write(&bytes[8], type_id);
        tlv_cursor_t cursor;
        tlv_init_cursor(&cursor, reinterpret_cast<uint32_t*>(bytes.data()),
                        reinterpret_cast<uint32_t*>(bytes.data() + size));
        // Refreshes the header's checksum after the type word changes, before the buffer is
        // reopened below.
        if (tlv_update_partition_len_and_cks(&cursor) != TLV_OK)
            return {};
    }
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, bytes.data(), size) != TLV_OK)
        return {};
    // Items are appended in vector order. One failing append discards the whole partition.
    for (const item& it : items)
        if (tlv_append_to_partition(&view, it.tag, it.value.data(), it.value.size()) != TLV_OK)
            return {};
    return bytes;
}

// Fields not set here stay 0xFF. The port number is truncated to its low 8 bits.
std::vector<uint8_t> per_pf_record(unsigned port_number) {
    std::vector<uint8_t> value(16, 0xFF);
    value[0] = 0; // vfs_total
    value[1] = static_cast<uint8_t>(port_number);
    tw_store_le16(&value[2], 32); // vectors_per_pf
    tw_store_le16(&value[4], 8);  // vectors_per_vf
    value[6] = 8;                 // pf_bar0_aperture
    value[7] = 23;                // pf_bar2_aperture
    value[8] = 20;                // vf_bar0_aperture
    return value;
}

std::vector<uint8_t> fresh_dynamic_cfg(const host& h, const adapter& a, uint32_t size) {
    std::vector<item> items;
    // The version and subtype records are written only when the adapter's firmware differs from a
    // default-constructed version.
    if (a.firmware != firmware_version{}) {
        items.push_back({kTagFirmwareVersion + kFwPartitionMcfw, version_value(a.firmware)});
        std::vector<uint8_t> subtype(4);
        tw_store_le32(subtype.data(), a.mcfw_subtype);
        items.push_back({kTagPartitionSubtype + kFwPartitionMcfw, subtype});
    }
    const std::vector<unsigned> pf_ports = fresh_pf_ports(h, a);
    std::vector<uint8_t> pcie(8, 0xFF);
    // Holds the highest PF slot, not a count. For example, two PFs store 1.
    tw_store_le16(&pcie[0], static_cast<uint16_t>(pf_ports.size() - 1)); // max_pf_number
    tw_store_le16(&pcie[4], 16);                                         // vf_aper: no VFs
    items.push_back({kTagPcieConfig, pcie});
    for (size_t slot = 0; slot < pf_ports.size(); ++slot)
        items.push_back(
            {kTagPerPfPcieConfig + static_cast<uint32_t>(slot), per_pf_record(pf_ports[slot])});
    const std::vector<uint8_t> vpd(std::begin(kVpdTemplate), std::end(kVpdTemplate));
    // CEDAR gets one VPD record per physical port, tagged by that port's index. Other families get
    // a single global record.
    if (a.fam == family::cedar) {
        for (size_t idx : a.ports)
            if (!h.ports[idx].virtual_function)
                items.push_back({kTagPfDynamicVpd + h.ports[idx].port_index, vpd});
    } else {
        items.push_back({kTagGlobalDynamicVpd, vpd});
    }
    return tlv_partition_with(size, TLV_PARTITION_TYPE_DYNAMIC_CONFIG, items);
}

// Because its type is not the dynamic-config type, this partition goes through the header rewrite
// in tlv_partition_with. Its only record is the controller firmware's version.
std::vector<uint8_t> fresh_bundle_metadata(const adapter& a, uint32_t size) {
    return tlv_partition_with(
        size, kFwPartitionBundleMetadata,
        {{kTagBundleMetaCompVer + kFwPartitionMcfw, version_value(a.firmware)}});
}

// A recognisable firmware image: magic, subtype, version, size, then a fixed byte pattern.
std::vector<uint8_t> fresh_mcfw(const adapter& a, uint32_t size) {
    std::vector<uint8_t> bytes(size);
    // Fills every byte with (i * 31 + 7) mod 256. The header then overwrites bytes 0 to 19: magic,
    // subtype, version, and the image size.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 31 + 7);
    std::memcpy(bytes.data(), kMcfwMagic, sizeof kMcfwMagic);
    tw_store_le32(&bytes[4], a.mcfw_subtype);
    const auto version = version_value(a.firmware);
    std::copy(version.begin(), version.end(), bytes.begin() + 8);
    tw_store_le32(&bytes[16], size);
    return bytes;
}

} // namespace

// Collects the port indexes of the adapter's physical ports in ascending order. It drops those the
// default mode does not enable, then scales the rest by the mode's stride. For example, ports 0 to
// 3 with a two-port mode and stride 2 give 0 and 2.
std::vector<unsigned> fresh_pf_ports(const host& h, const adapter& a) {
    std::vector<unsigned> indexes;
    for (size_t idx : a.ports)
        if (!h.ports[idx].virtual_function)
            indexes.push_back(h.ports[idx].port_index);
    std::sort(indexes.begin(), indexes.end());

    uint32_t mode = 0;
    const bool mode_known =
        tw_effective_port_mode(TW_PORT_MODE_DEFAULT, a.mcfw_subtype, &mode) == 0;
    const unsigned port_count = mode_known ? tw_port_count_for_mode(lib_family(a.fam), mode) : 0;
    // A port count of 0, from an unknown mode or a library answer of zero, keeps every index.
    if (port_count > 0) // ports beyond the mode's port count are disabled and get no PF
        std::erase_if(indexes, [&](unsigned i) { return i >= port_count; });
    const unsigned stride = mode_known ? default_stride(a, mode) : 1;
    for (unsigned& i : indexes)
        i *= stride;
    return indexes;
}

std::vector<uint8_t> fresh_partition(const host& h, const partition& p) {
    const adapter& a = h.adapters[p.adapter];
    switch (p.type) {
    case NV_TYPE_MCFW:
        return fresh_mcfw(a, p.size);
    case NV_TYPE_DYNAMIC_CFG:
    case NV_TYPE_DYNAMIC_CFG_DEFAULTS:
        return fresh_dynamic_cfg(h, a, p.size);
    case NV_TYPE_BOOTROM_CFG:
    case NV_TYPE_BOOTROM_CFG_DEFAULTS:
        return fresh_bootrom_cfg(p);
    case NV_TYPE_BUNDLE_METADATA:
        return fresh_bundle_metadata(a, p.size);
    default:
        return std::vector<uint8_t>(p.size, 0xFF);
    }
}

} // namespace twsim
