#include "eeprom_common.h"

#include "tlv/tag_walk.h"

int get_expcfg_params(const twu_device* dev, tw_expcfg_param* params) {
    switch (twu_device_type(dev->pci_device_id)) {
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
