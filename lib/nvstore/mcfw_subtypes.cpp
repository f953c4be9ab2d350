#include "nvstore/mcfw_subtypes.h"

#include <cerrno>
#include <cstdio>
#include <optional>

#include "base/utils.h"

#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"

const uint32_t mcfw_subtypes[] = {
    0,  6,  18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 31, 32, 33,
    34, 35, 40, 37, 38, 42, 43, 44, 45, 47, 46, 39, 48, 49, 50, 51, MCFW_SUBTYPE_END};

namespace {

bool probed(uint32_t subtype) {
    for (const uint32_t* candidate = mcfw_subtypes; *candidate != MCFW_SUBTYPE_END; ++candidate)
        if (*candidate == subtype)
            return true;
    return false;
}

// The subtype the adapter's controller reports; none when it cannot say.
std::optional<uint32_t> controller_subtype(nv_store& store, const twu_device* dev) {
    kbx_ioctl request{};
    std::snprintf(request.if_name, sizeof request.if_name, "%s", dev->netif_name);
    request.cmd = KBX_MCDI_REQUEST;
    request.u.mcdi.cmd = MCDI_CMD_GET_VERSION;
    request.u.mcdi.len = 0;
    int transport_failed = 1;
    const int rc = cim_mcdi_command_v1(store.session, &request, &transport_failed);
    const kbx_mcdi_request& reply = request.u.mcdi;
    if (rc != 0 || transport_failed != 0 || reply.rc != 0 ||
        reply.len < MCDI_GET_VERSION_SUBTYPE_OFFSET + 4)
        return std::nullopt;
    return tw_load_le32(&reply.payload[MCDI_GET_VERSION_SUBTYPE_OFFSET]);
}

} // namespace

int ask_mcfw_subtype(nv_store& store, twu_device* dev, uint32_t* subtype) {
    if (const std::optional<uint32_t> told = controller_subtype(store, dev);
        told && probed(*told)) {
        twu_device* holder = nullptr;
        if (nv_memory_exists(store, dev, NV_PART_MCFW, *told, &holder).value) {
            *subtype = *told;
            return 0;
        }
    }
    return find_mcfw_subtype(store, dev, subtype);
}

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
