// Arbitrary text as a decoded device list: the records that come back are
// grouped into well-formed adapter lists.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "nvapi/cim_nv.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    twu_device* devs = nullptr;
    int count = cim_parse_twu_devices({reinterpret_cast<const char*>(data), size}, &devs);
    // A list that announced records is an array even when none was closed.
    if (count < 0 || (count > 0 && devs == nullptr))
        __builtin_trap();
    int listed = 0;
    for (int i = 0; i < count; i++) {
        const twu_device& dev = devs[i];
        if (dev.master_port < devs || dev.master_port >= devs + count ||
            dev.master_port->master_port != dev.master_port)
            __builtin_trap();
        if (dev.netif_name[sizeof dev.netif_name - 1] != '\0' ||
            dev.mac_addr[sizeof dev.mac_addr - 1] != '\0')
            __builtin_trap();
        if (dev.master_port != &dev)
            continue;
        int length = 0;
        for (const twu_sll* n = dev.ports.head; n != nullptr && length <= count; n = n->next)
            length++;
        if (length != dev.ports_count)
            __builtin_trap();
        listed += length;
    }
    if (listed != count)
        __builtin_trap();
    cim_free_twu_devices(devs);
    return 0;
}
