#include "nvstore/nv_shared.h"

#include "base/utils.h"
#include "nvstore/nv_memory.h"

twu_device* twu_get_nv_device(nv_store& store, twu_device* dev, nv_part_type type,
                              unsigned int subtype) {
    TW_REQUIRE(dev != nullptr);
    // The handle that finds the port stays open in the run's memory: the caller
    // opens the partition through that port next.
    twu_device* opened = nullptr;
    return nv_memory_open_ports(store, dev, type, subtype, &opened, false).ok() ? opened : nullptr;
}
