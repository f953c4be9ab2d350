#include "linux/eeprom.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "current_connection.h"
#include "device_shared.h"
#include "nvstore/bootrom_io.h"
#include "nvstore/nv_memory.h"

namespace {

// The enumerated port named `nic_id`. Null with errno ENOENT when there is
// none, or EIO when the ports could not be enumerated (the lookup itself
// leaves errno undefined then, and 0 must never stand for a failure).
twu_device* lookup_port(const char* nic_id) {
    twu_device* list = nullptr;
    if (twboot_store() == nullptr || get_devices(&list) < 0) {
        errno = EIO;
        return nullptr;
    }
    twu_device* dev = get_device_by_ifname(nic_id);
    if (dev == nullptr && errno == 0)
        errno = ENOENT;
    return dev;
}

} // namespace

nv_context* eeprom_open(const char* nic_id, nv_part_type partn_type) {
    twu_device* port = lookup_port(nic_id);
    return port != nullptr ? bootrom_open(*twboot_store(), port, partn_type) : nullptr;
}

void eeprom_close() {
    if (nv_store* store = twboot_store())
        nv_memory_release(*store);
}

// The port must be one of the enumerated list, found by its name as every
// boot-ROM access of the run is: one that cannot be found fails with its errno.
int exprom_read(twu_device* dev, void* buf, size_t nbuf, int flags, nv_part_type partn_type) {
    if (lookup_port(dev->netif_name) == nullptr)
        return -errno;
    return bootrom_read(*twboot_store(), dev, buf, nbuf, flags, partn_type);
}

int exprom_write(twu_device* dev, const void* buf, size_t nbuf, int flags) {
    if (lookup_port(dev->netif_name) == nullptr)
        return -1;
    return bootrom_write(*twboot_store(), dev, buf, nbuf, flags);
}

int adapter_has_bootrom(const char* nic_id, int* bootrom, twu_device** nv_alt_dev) {
    *bootrom = 0;
    if (nv_alt_dev != nullptr)
        *nv_alt_dev = nullptr;
    twu_device* dev = lookup_port(nic_id);
    if (dev == nullptr)
        return -errno;
    return bootrom_probe(*twboot_store(), dev, bootrom, nv_alt_dev);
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

    int dhcp_len = bootrom_block_end_tag(buf, count);
    if (dhcp_len >= 0) {
        dhcp_len += 2;
        if (flags.verbose == 2)
            printf("twboot: %s %d\n", "Settings occupy", dhcp_len);
    }
    *buf_dhcp_len = dhcp_len;
    return count;
}
