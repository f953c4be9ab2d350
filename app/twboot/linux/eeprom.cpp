#include "linux/eeprom.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "device_shared.h"
#include "eeprom_common.h"
#include "utils/nv_memory.h"
#include "utils/nv_shared.h"

namespace {

bool kind_served(const twu_device* dev, nv_part_type partn_type) {
    if (partn_type == NV_PART_BOOTROM_CFG)
        return true;
    return partn_type == NV_PART_BOOTROM_CFG_DEFAULTS &&
           twu_device_type(dev->pci_device_id) > 0xAFF;
}

// DAMSON and DAMSON2 keep one partition for the whole adapter.
bool adapter_wide_partition(const twu_device* dev) {
    return (dev->pci_device_id & 0xE00) == 0xA00;
}

const char* partition_name(nv_part_type partn_type) {
    return partn_type == NV_PART_BOOTROM_CFG_DEFAULTS ? "factory-default boot-ROM configuration"
                                                      : "boot-ROM configuration";
}

// The enumerated port named `nic_id`. Null with errno ENOENT when there is
// none, or EIO when the ports could not be enumerated (the lookup itself
// leaves errno undefined then, and 0 must never stand for a failure).
twu_device* lookup_port(const char* nic_id) {
    twu_device* list = nullptr;
    if (get_devices(&list) < 0) {
        errno = EIO;
        return nullptr;
    }
    twu_device* dev = get_device_by_ifname(nic_id);
    if (dev == nullptr && errno == 0)
        errno = ENOENT;
    return dev;
}

// The whole partition is read at once: the layout fixes its length, and a
// slot is only ever written back inside the whole partition.
nv_whole_read whole_partition_read(const tw_expcfg_param& layout) {
    return nv_whole_read{true, layout.partn_length};
}

// The region of the partition `exprom_read` and `exprom_write` work on.
struct partition_region {
    bool whole;
    size_t offset;
    size_t length;
};

partition_region region_of(const twu_device* dev, const tw_expcfg_param& layout, int flags) {
    const bool whole = (flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2;
    if (whole)
        return {true, 0, layout.partn_length};
    return {false, dev->port_index * layout.cfg_length, layout.cfg_length};
}

// Writes `data` as the whole partition, verified. 0, or a negative errno.
int write_partition(nv_context* handle, std::span<const uint8_t> data,
                    const tw_expcfg_param& layout, nv_part_type partn_type) {
    if (data.size() > UINT32_MAX)
        return -EINVAL;
    if (nv_memory_write(handle, data, whole_partition_read(layout), partition_name(partn_type)) !=
        0)
        return -nv_failure_errno();
    return 0;
}

// Whether an open partition holds data: the number of bytes read from its
// start, or -1 when the read failed. Where the family's layout is known the
// whole partition is read in the same one call, and the configuration run
// that follows finds it in the run's memory.
long peek(nv_context* handle, const twu_device* dev) {
    tw_expcfg_param layout;
    if (get_expcfg_params(dev, &layout) == 0) {
        if (const std::vector<uint8_t>* stored =
                nv_memory_content(handle, whole_partition_read(layout)))
            return static_cast<long>(stored->size());
        // A partition that does not read whole may still hold data: ask the
        // first bytes alone, as the probe always has.
    }
    uint8_t probe[4];
    ssize_t got = nv_read(handle, probe, sizeof probe, 0);
    return got == 0 && nv_last_error() != 0 ? -1 : got;
}

// The probe itself, asked of the server.
int probe_port(twu_device* dev, int* bootrom, twu_device** nv_alt_dev) {
    int result;
    if (nv_context* own = nv_memory_open(dev, NV_PART_BOOTROM_CFG, 0)) {
        long got = peek(own, dev);
        if (got >= 0) {
            *bootrom = got > 0;
            return 0;
        }
        // The partition opened but would not read: try the way the
        // configuration run reads it.
        uint8_t probe[4];
        int read = exprom_read(dev, probe, sizeof probe, 0, NV_PART_BOOTROM_CFG);
        *bootrom = read > 0;
        if (read >= 0)
            return 0;
        result = read;
    } else {
        result = -nv_failure_errno();
    }
    if (nv_alt_dev == nullptr)
        return result;

    twu_device* other = nullptr;
    nv_context* shared = nv_memory_open_ports(dev, NV_PART_BOOTROM_CFG, 0, &other, true);
    if (shared == nullptr) {
        *bootrom = 0;
        return twu_maybe_vf(dev) ? -EOPNOTSUPP : result;
    }
    if (peek(shared, other) > 0) {
        *nv_alt_dev = other;
        *bootrom = 1;
    } else {
        *bootrom = 0;
    }
    return -EOPNOTSUPP;
}

// Answers that stay true for the whole run: the partition was read, or the
// provider said that there is none.
bool probe_answer_lasts(int result) {
    return result == 0 || result == -EOPNOTSUPP || result == -ENOENT;
}

} // namespace

nv_context* eeprom_open(const char* nic_id, nv_part_type partn_type) {
    twu_device* port = lookup_port(nic_id);
    if (port == nullptr)
        return nullptr;
    if (!kind_served(port, partn_type)) {
        errno = EINVAL;
        return nullptr;
    }
    if (nv_init() != 0) {
        errno = EIO;
        return nullptr;
    }
    nv_context* handle = nullptr;
    if (adapter_wide_partition(port)) {
        twu_device* opened = nullptr;
        handle = nv_memory_open_ports(port, partn_type, 0, &opened, false);
    } else {
        handle = nv_memory_open(port, partn_type, 0);
    }
    errno = handle == nullptr ? nv_failure_errno() : 0;
    return handle;
}

void eeprom_close() {
    nv_memory_release();
}

int exprom_read(twu_device* dev, void* buf, size_t nbuf, int flags, nv_part_type partn_type) {
    nv_context* handle = eeprom_open(dev->netif_name, partn_type);
    if (handle == nullptr)
        return -errno;
    tw_expcfg_param layout;
    if (get_expcfg_params(dev, &layout) != 0)
        return -1;
    const partition_region region = region_of(dev, layout, flags);
    // A port index beyond the slots would read another port's block or the
    // area that is not ours.
    if (!region.whole && dev->port_index >= layout.num_pfs)
        return -EINVAL;
    size_t length = nbuf;
    if (nbuf > region.length) {
        std::memset(static_cast<uint8_t*>(buf) + region.length, 0, nbuf - region.length);
        length = region.length;
    }
    // The whole partition is read (or known) even for one slot, so that a
    // later slot write rewrites the other slots exactly as they were read.
    const std::vector<uint8_t>* stored = nv_memory_content(handle, whole_partition_read(layout));
    if (stored == nullptr)
        return -nv_failure_errno();
    // An empty partition (a board without a boot ROM) reads as nothing.
    if (stored->empty())
        return 0;
    std::memcpy(buf, stored->data() + region.offset, length);
    return static_cast<int>(length);
}

int exprom_write(twu_device* dev, const void* buf, size_t nbuf, int flags) {
    nv_context* handle = eeprom_open(dev->netif_name, NV_PART_BOOTROM_CFG);
    tw_expcfg_param layout;
    if (handle == nullptr || get_expcfg_params(dev, &layout) != 0)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(buf);
    if ((flags & EXPROM_WHOLE_PARTITION) != 0 || layout.num_pfs < 2)
        return write_partition(handle, {bytes, nbuf}, layout, NV_PART_BOOTROM_CFG);

    // A slot write rewrites the whole partition, so the other slots must be
    // known byte for byte first: a short or failed read writes nothing, and
    // the verified write refuses a partition that changed since it was read.
    if (dev->port_index >= layout.num_pfs || nbuf < layout.cfg_length)
        return -EINVAL;
    const std::vector<uint8_t>* stored = nv_memory_content(handle, whole_partition_read(layout));
    if (stored == nullptr)
        return -nv_failure_errno();
    if (stored->size() != layout.partn_length)
        return -EIO;
    std::vector<uint8_t> partition(*stored);
    std::memcpy(partition.data() + dev->port_index * layout.cfg_length, buf, layout.cfg_length);
    return write_partition(handle, partition, layout, NV_PART_BOOTROM_CFG);
}

int adapter_has_bootrom(const char* nic_id, int* bootrom, twu_device** nv_alt_dev) {
    *bootrom = 0;
    if (nv_alt_dev != nullptr)
        *nv_alt_dev = nullptr;
    twu_device* dev = lookup_port(nic_id);
    if (dev == nullptr)
        return -errno;
    if (nv_init() != 0)
        return -EIO;

    const bool with_alt = nv_alt_dev != nullptr;
    if (const nv_probe_answer* known = nv_memory_probe(dev, with_alt)) {
        *bootrom = known->bootrom;
        if (with_alt)
            *nv_alt_dev = known->alt;
        return known->result;
    }
    nv_probe_answer answer;
    answer.result = probe_port(dev, &answer.bootrom, with_alt ? &answer.alt : nullptr);
    if (probe_answer_lasts(answer.result))
        nv_memory_remember_probe(dev, with_alt, answer);
    *bootrom = answer.bootrom;
    if (with_alt)
        *nv_alt_dev = answer.alt;
    return answer.result;
}

int nvo_load(twu_device* dev, uint8_t* buf, size_t buf_size, int* buf_dhcp_len,
             nv_part_type partn_type, nvo_load_flags flags) {
    std::memset(buf, 0, buf_size);
    const int count = exprom_read(dev, buf, buf_size, 0, partn_type);
    if (count < 0) {
        fprintf(stderr, "%s %s\n", "Failed to read Expansion ROM config for adapter",
                printable_name(dev->netif_name).c_str());
        return count;
    }
    if (flags.verbose == 2)
        printf("twboot: %s %d\n", "Input image size is", count);
    if (count_checksum(buf, count) != 0) {
        if (!flags.clear)
            fprintf(stderr, "Incorrect Expansion ROM config checksum\n");
        return -EINVAL;
    }
    if (flags.verbose == 2)
        printf("twboot: %s\n", "Checksum verified");
    if (count <= 1)
        return -EINVAL;

    int dhcp_len = get_real_dhcp_len(buf + 1, count - 1);
    if (dhcp_len >= 0) {
        // The option ROM stops at the end tag; a block that ends in padding gets
        // one where the padding starts, with the checksum kept right.
        buf[dhcp_len + 1] = DHCP_END;
        buf[0] = static_cast<uint8_t>(buf[0] - count_checksum(buf, count));
        dhcp_len += 2;
        if (flags.verbose == 2)
            printf("twboot: %s %d\n", "Settings occupy", dhcp_len);
    }
    *buf_dhcp_len = dhcp_len;
    return count;
}
