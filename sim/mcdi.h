// The management-controller commands that the simulated adapters answer through the MCDI
// pass-through methods. Payloads are little-endian.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host.h"

namespace twsim {

enum mcdi_command : uint32_t {
    MCDI_CMD_GET_VERSION = 0x01,    // -> u16 a, b, c, d of the firmware; u32 board subtype
    MCDI_CMD_GET_BOARD_INFO = 0x02, // -> u16 device ID, u16 subsystem ID, u32 port index,
                                    //    u32 physical ports, 6 bytes MAC, 2 zero bytes,
                                    //    24 bytes serial number padded with zeros
    MCDI_CMD_GET_LINK = 0x03,       // -> u32 link up, u32 speed in Mb/s, u32 PHY type
    MCDI_CMD_NVRAM_INFO = 0x04,     // u32 firmware partition type -> u32 size, u32 flags
                                    //    (bit 0: the partition opens through this port)
};

// Result codes of a command (errno numbers).
inline constexpr uint32_t MCDI_RC_OK = 0;
inline constexpr uint32_t MCDI_RC_ENOENT = 2;
inline constexpr uint32_t MCDI_RC_EINVAL = 22;
inline constexpr uint32_t MCDI_RC_ENOSYS = 38;

struct mcdi_reply {
    uint32_t rc = MCDI_RC_OK;
    std::vector<uint8_t> payload;
};

// Runs one command on the controller of the port's adapter.
mcdi_reply run_mcdi_command(const host& h, size_t port_idx, uint32_t command,
                            std::span<const uint8_t> request);

} // namespace twsim
