/*
 * Maps an adapter's PCI device ID to its family's boot-ROM partition layout, picks one port's
 * block out of a partition image, and checks or repairs a block. A block keeps its checksum byte
 * at offset 0 and its option data from offset 1, so bootrom_block_valid and bootrom_block_end_tag
 * both walk the bytes after the first. Both also sum the whole block with count_checksum. Unknown
 * families make every lookup fail.
 */
#include "formats/bootrom_layout.h"

#include <algorithm>

#include "tlv/tag_walk.h"

int get_expcfg_params(const twu_device* dev, tw_expcfg_param* params) {
    return get_expcfg_params_of(dev->pci_device_id, params);
}

int get_expcfg_params_of(uint32_t pci_device_id, tw_expcfg_param* params) {
    switch (twu_device_type(pci_device_id)) {
    case TWU_DEVICE_TYPE_CEDAR:
        *params = cedar_expcfg_param;
        return 0;
    case TWU_DEVICE_TYPE_DAMSON:
        *params = damson_expcfg_param;
        return 0;
    case TWU_DEVICE_TYPE_DAMSON2:
        *params = damson2_expcfg_param;
        return 0;
    default:
        return -1;
    }
}

bool bootrom_partition_per_port(uint32_t pci_device_id) {
    return twu_device_type(pci_device_id) == TWU_DEVICE_TYPE_CEDAR;
}

std::span<const uint8_t> bootrom_slot(std::span<const uint8_t> image, uint32_t pci_device_id,
                                      unsigned port_index) {
    tw_expcfg_param layout;
    if (get_expcfg_params_of(pci_device_id, &layout) != 0)
        return {};
    // A family with fewer than two slots (CEDAR) uses slot 0 whatever the port; for DAMSON, port 3
    // starts at 3 * 2048 = 6144.
    const unsigned slot = layout.num_pfs < 2 ? 0 : port_index;
    if (slot >= layout.num_pfs)
        return {};
    const size_t offset = slot * layout.cfg_length;
    if (offset >= image.size())
        return {};
    // A short image cuts the slot: for a 5000-byte DAMSON image, port 2 (offset 4096) gets 904
    // bytes.
    return image.subspan(offset, std::min(layout.cfg_length, image.size() - offset));
}

uint8_t count_checksum(const uint8_t* buf, int len) {
    unsigned sum = 0;
    for (int i = 0; i < len; i++)
        sum += buf[i];
    return static_cast<uint8_t>(sum);
}

int get_real_dhcp_len(const uint8_t* buf, int len) {
    if (len <= 0)
        return -1;
    const size_t size = static_cast<size_t>(len);
    tag_walk w = tag_walk_over({buf, size}, 0, size);
    for (;;) {
        // The option ROM stops at the end tag; without one, the data ends where
        // the trailing run of pad bytes begins.
        const size_t padding_from = w.at;
        // When the walk runs out while skipping pad bytes, the data ends at padding_from only if
        // at least one pad was skipped.
        if (!tag_walk_skip_filler(w))
            return w.at > padding_from ? static_cast<int>(padding_from) : -1;
        if (tag_walk_at_end_tag(w))
            return static_cast<int>(w.at);
        // A tag without its length byte ends nowhere.
        if (!tag_walk_has_header(w))
            return -1;
        tag_walk_step(w);
    }
}

bool bootrom_block_valid(std::span<const uint8_t> block) {
    // The block needs its checksum byte plus at least one option byte, and its size must fit in an
    // int.
    if (block.size() < 2 || block.size() > INT32_MAX)
        return false;
    const int size = static_cast<int>(block.size());
    return count_checksum(block.data(), size) == 0 &&
           get_real_dhcp_len(block.data() + 1, size - 1) >= 0;
}

int bootrom_block_end_tag(uint8_t* buf, int count) {
    const int dhcp_len = count > 1 ? get_real_dhcp_len(buf + 1, count - 1) : -1;
    if (dhcp_len >= 0) {
        // dhcp_len counts from byte 1, hence the +1. Byte 0 is adjusted after the end tag is
        // written, so the whole block sums to 0 modulo 256.
        buf[dhcp_len + 1] = DHCP_END;
        buf[0] = static_cast<uint8_t>(buf[0] - count_checksum(buf, count));
    }
    return dhcp_len;
}
