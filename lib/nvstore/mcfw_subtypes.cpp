#include "nvstore/mcfw_subtypes.h"

#include <cerrno>

#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"

const uint32_t mcfw_subtypes[] = {
    0,  6,  18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33,
    34, 35, 40, 37, 38, 42, 43, 44, 45, 47, 46, 39, 48, 49, 50, 51, MCFW_SUBTYPE_END};

int find_mcfw_subtype(nv_store& store, twu_device* dev, uint32_t* subtype) {
    for (const uint32_t* candidate = mcfw_subtypes; *candidate != MCFW_SUBTYPE_END; ++candidate) {
        // Another port of the adapter may be the one that holds the partition.
        twu_device* holder = nullptr;
        const nv_result<bool> exists =
            nv_memory_exists(store, dev, NV_PART_MCFW, *candidate, &holder);
        if (exists.value) {
            *subtype = *candidate;
            return 0;
        }
        // A provider that answers an error for a subtype it does not know has
        // still answered: the subtype is not there. Only a server that did not
        // answer at all cannot be searched further.
        if (exists.outcome == nv_outcome::unanswered)
            return -EIO;
    }
    return -ENOENT;
}
