#include "nvstore/nv_shared.h"

#include "base/utils.h"
#include "nvstore/nv_memory.h"

nv_context* nv_open_ports(cim_session& session, twu_device* dev, nv_part_type type,
                          unsigned int subtype, twu_device** opened, bool ignore_dev) {
    TW_REQUIRE(dev != nullptr && opened != nullptr);
    TW_REQUIRE(dev->master_port != nullptr && dev->master_port->ports.head != nullptr);
    if (!ignore_dev) {
        if (nv_context* handle = nv_open(session, dev, type, subtype)) {
            *opened = dev;
            return handle;
        }
    }
    for (twu_sll* node = dev->master_port->ports.head; node != nullptr; node = node->next) {
        if (node == &dev->ports)
            continue;
        twu_device* port = twu_device_of_node(node);
        if (nv_context* handle = nv_open(session, port, type, subtype)) {
            *opened = port;
            return handle;
        }
    }
    return nullptr;
}

twu_device* twu_get_nv_device(nv_store& store, twu_device* dev, nv_part_type type,
                              unsigned int subtype) {
    TW_REQUIRE(dev != nullptr);
    // The handle that finds the port stays open in the run's memory: the caller
    // opens the partition through that port next.
    twu_device* opened = nullptr;
    return nv_memory_open_ports(store, dev, type, subtype, &opened, false).ok() ? opened : nullptr;
}
