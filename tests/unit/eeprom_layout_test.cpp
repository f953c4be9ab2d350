// Boot-ROM partition layouts per family, the block checksum and the length
// of a block's option data.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "formats/bootrom_layout.h"

namespace {

using bytes = std::vector<uint8_t>;

// Each row gives a device ID, the return code expected from get_expcfg_params and, on success, the
// configuration length, PF count and partition length it must report.
TEST(ExpcfgParams, LayoutPerFamily) {
    struct row {
        uint32_t device_id;
        int result;
        size_t cfg_length;
        uint32_t num_pfs;
        size_t partn_length;
    };
    const row rows[] = {
        {0x1A0F0903, 0, 4096, 1, 4096},   {0x1A0F0A03, 0, 2048, 16, 65536},
        {0x1A0F1A03, 0, 2048, 16, 65536}, // a DAMSON virtual function
        {0x1A0F0B03, 0, 2048, 16, 65536}, {0x1A0F0803, -1, 0, 0, 0},
        {0x1A0F0C03, -1, 0, 0, 0},
    };
    for (const row& r : rows) {
        twu_device dev;
        dev.pci_device_id = r.device_id;
        tw_expcfg_param params{};
        // ASSERT stops at the first wrong return code, and the device ID is printed in hex to show
        // which row failed.
        ASSERT_EQ(get_expcfg_params(&dev, &params), r.result) << std::hex << r.device_id;
        // A family that is refused returns -1, and its output fields are left unchecked.
        if (r.result != 0)
            continue;
        EXPECT_EQ(params.cfg_length, r.cfg_length);
        EXPECT_EQ(params.num_pfs, r.num_pfs);
        EXPECT_EQ(params.partn_length, r.partn_length);
    }
}

// The sum wraps at 256: 0xFF+0x02+0x80+0x80 = 0x201 gives 0x01, and 0xFF+0x02+0x80 = 0x181 gives
// 0x81.
TEST(CountChecksum, SumsModulo256) {
    const bytes data = {0xFF, 0x02, 0x80, 0x80};
    EXPECT_EQ(count_checksum(data.data(), 4), 0x01);
    EXPECT_EQ(count_checksum(data.data(), 3), 0x81);
    EXPECT_EQ(count_checksum(data.data(), 0), 0);
    // A negative length is handled like zero, and the result is 0.
    EXPECT_EQ(count_checksum(data.data(), -3), 0);
}

TEST(RealDhcpLen, FindsTheEndOfTheOptionData) {
    struct row {
        const char* what;
        bytes data;
        int expected;
    };
    // Each option is a tag followed by a length byte and that many data bytes; 0x00 is padding and
    // 0xFF is the end tag. Data that runs out inside an option or before a terminator gives -1.
    const row rows[] = {
        {"option then padding", {0x03, 0x01, 0xAA, 0x00, 0x00}, 3},
        {"option then end tag", {0x03, 0x01, 0xAA, 0xFF, 0x00}, 3},
        {"option reaching the end", {0x03, 0x01, 0xAA}, -1},
        {"option running past the end", {0x03, 0x05, 0xAA}, -1},
        {"padding only", {0x00, 0x00}, 0},
        {"end tag first", {0xFF, 0x03, 0x01}, 0},
        {"tag without its length", {0x00, 0x03}, -1},
        {"pad before an option is forgotten", {0x00, 0x03, 0x01, 0xAA, 0x00}, 4},
        {"end tag after padding", {0x03, 0x00, 0x00, 0xFF}, 3},
        {"zero-length option", {0x05, 0x00, 0x00}, 2},
        {"empty", {}, -1},
    };
    for (const row& r : rows)
        EXPECT_EQ(get_real_dhcp_len(r.data.data(), static_cast<int>(r.data.size())), r.expected)
            << r.what;
}

TEST(RealDhcpLen, NegativeLengthIsNoData) {
    const uint8_t data[1] = {0};
    EXPECT_EQ(get_real_dhcp_len(data, -1), -1);
}

} // namespace
