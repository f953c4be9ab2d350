/*
 * Wraps the boot-ROM I/O layer for the run by passing it the context's NV store. nvo_load reads
 * one block, verifies its checksum and finds where its option data ends. Every function except
 * eeprom_close dereferences the context's store, so each of them needs an open connection.
 */
#include "linux/eeprom.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "device_shared.h"
#include "nvstore/bootrom_io.h"
#include "nvstore/nv_memory.h"

nv_context* eeprom_open(twboot_context& context, twu_device* dev, nv_part_type partn_type) {
    return bootrom_open(*context.store, dev, partn_type);
}

void eeprom_close(twboot_context& context) {
    // Without a store there are no handles to close.
    if (context.store)
        nv_memory_release(*context.store);
}

int exprom_read(twboot_context& context, twu_device* dev, void* buf, size_t nbuf, int flags,
                nv_part_type partn_type) {
    return bootrom_read(*context.store, dev, buf, nbuf, flags, partn_type);
}

int exprom_write(twboot_context& context, twu_device* dev, const void* buf, size_t nbuf,
                 int flags) {
    return bootrom_write(*context.store, dev, buf, nbuf, flags);
}

int adapter_has_bootrom(twboot_context& context, twu_device* dev, int* bootrom,
                        twu_device** nv_alt_dev) {
    return bootrom_probe(*context.store, dev, bootrom, nv_alt_dev);
}

int nvo_load(twboot_context& context, twu_device* dev, uint8_t* buf, size_t buf_size,
             int* buf_dhcp_len, nv_part_type partn_type, nvo_load_flags flags) {
    // Zeroing first means bytes beyond what the read fills are zero, not left over from earlier
    // use.
    std::memset(buf, 0, buf_size);
    const int count = exprom_read(context, dev, buf, buf_size, 0, partn_type);
    if (count < 0) {
        fprintf(stderr, "%s %s\n", "Failed to read Expansion ROM config for adapter",
                printable_name(dev->netif_name).c_str());
        return count;
    }
    if (flags.verbose == 2)
        printf("twboot: %s %d\n", "Input image size is", count);
    // All bytes read must sum to zero modulo 256. Example: 0x10, 0x20 and 0xD0 sum to 0x100 and
    // pass. During a clear the message is not printed, but -EINVAL is still returned.
    if (count_checksum(buf, count) != 0) {
        if (!flags.clear)
            fprintf(stderr, "Incorrect Expansion ROM config checksum\n");
        return -EINVAL;
    }
    if (flags.verbose == 2)
        printf("twboot: %s\n", "Checksum verified");
    // Zero bytes sum to zero, so an empty read passes the checksum and is refused here instead, as
    // is a lone checksum byte.
    if (count <= 1)
        return -EINVAL;

    int dhcp_len = bootrom_block_end_tag(buf, count);
    if (dhcp_len >= 0) {
        // The two bytes added are the end tag itself and the checksum byte. Example: an end tag at
        // offset 40 gives 42. A negative result is passed on unchanged.
        dhcp_len += 2;
        if (flags.verbose == 2)
            printf("twboot: %s %d\n", "Settings occupy", dhcp_len);
    }
    *buf_dhcp_len = dhcp_len;
    return count;
}
