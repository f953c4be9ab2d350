/*
 * Answers the four supported MCDI commands from the host description alone, without touching any
 * partition contents. run_mcdi_command checks each request's length and hands it to one builder
 * per command, which appends little-endian fields to the reply payload through put16 and put32.
 * Unknown commands get ENOSYS.
 */
#include "mcdi.h"

#include <algorithm>

#include "base/utils.h"

namespace twsim {
namespace {

// Grows the payload and stores in place, giving little-endian order whatever the machine's byte
// order.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.resize(out.size() + 2);
    tw_store_le16(&out[out.size() - 2], v);
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.resize(out.size() + 4);
    tw_store_le32(&out[out.size() - 4], v);
}

mcdi_reply get_version(const host& h, size_t port_idx) {
    const adapter& a = h.adapters[h.ports[port_idx].adapter];
    mcdi_reply r;
    // Four 16-bit version parts then the 32-bit subtype: 12 bytes.
    for (uint16_t field : {a.firmware.a, a.firmware.b, a.firmware.c, a.firmware.d})
        put16(r.payload, field);
    put32(r.payload, a.mcfw_subtype);
    return r;
}

mcdi_reply get_board_info(const host& h, size_t port_idx) {
    const port& p = h.ports[port_idx];
    const adapter& a = h.adapters[p.adapter];
    mcdi_reply r;
    put16(r.payload, p.device_id);
    put16(r.payload, p.subsystem_id);
    put32(r.payload, p.port_index);
    // Counts only the adapter's physical ports, so two ports plus four virtual functions report 2.
    put32(r.payload,
          static_cast<uint32_t>(std::count_if(a.ports.begin(), a.ports.end(), [&](size_t i) {
              return !h.ports[i].virtual_function;
          })));
    // Relies on the normalised MAC form: byte i is the two hex digits at 3*i, so i = 2 in
    // "02-1D-5A-00-00-01" reads "5A", giving 0x5A.
    for (size_t i = 0; i < 6; ++i)
        r.payload.push_back(static_cast<uint8_t>(std::stoul(p.mac.substr(3 * i, 2), nullptr, 16)));
    r.payload.insert(r.payload.end(), 2, 0);
    // Virtual functions report an all-zero serial; resize pads or cuts it to exactly 24 bytes,
    // making the reply 44 bytes.
    std::string serial = p.virtual_function ? std::string() : a.serial;
    serial.resize(24, '\0');
    r.payload.insert(r.payload.end(), serial.begin(), serial.end());
    return r;
}

mcdi_reply get_link(const host& h, size_t port_idx) {
    const port& p = h.ports[port_idx];
    mcdi_reply r;
    put32(r.payload, 1);
    // The link is always up; DAMSON2 reports 25000 Mb/s, other families 10000.
    put32(r.payload, h.adapters[p.adapter].fam == family::damson2 ? 25000 : 10000);
    put32(r.payload, static_cast<uint32_t>(p.phy_type));
    return r;
}

mcdi_reply nvram_info(const host& h, size_t port_idx, std::span<const uint8_t> request) {
    // The request must be exactly the u32 partition type.
    if (request.size() != 4)
        return {MCDI_RC_EINVAL, {}};
    const auto part = find_firmware_partition(h, port_idx, tw_load_le32(request.data()));
    if (!part)
        return {MCDI_RC_ENOENT, {}};
    mcdi_reply r;
    put32(r.payload, h.partitions[*part].size);
    // The size is reported even when this port cannot open the partition; only bit 0 tells.
    put32(r.payload, port_reaches(h, port_idx, h.partitions[*part]) ? 1 : 0);
    return r;
}

} // namespace

mcdi_reply run_mcdi_command(const host& h, size_t port_idx, uint32_t command,
                            std::span<const uint8_t> request) {
    // Three commands take no input, so any request payload gets EINVAL.
    const bool no_input = request.empty();
    switch (command) {
    case MCDI_CMD_GET_VERSION:
        return no_input ? get_version(h, port_idx) : mcdi_reply{MCDI_RC_EINVAL, {}};
    case MCDI_CMD_GET_BOARD_INFO:
        return no_input ? get_board_info(h, port_idx) : mcdi_reply{MCDI_RC_EINVAL, {}};
    case MCDI_CMD_GET_LINK:
        return no_input ? get_link(h, port_idx) : mcdi_reply{MCDI_RC_EINVAL, {}};
    case MCDI_CMD_NVRAM_INFO:
        return nvram_info(h, port_idx, request);
    default:
        return {MCDI_RC_ENOSYS, {}};
    }
}

} // namespace twsim
