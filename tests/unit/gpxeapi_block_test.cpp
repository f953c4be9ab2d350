// Settings kept in the port's boot-ROM configuration block, and the interrupt
// budget of the families that keep their interrupt limits there.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/images.h"
#include "twgpxe/gpxe_utils.h"
#include "twgpxe/gpxeapi.h"
#include "twgpxe/twgpxe.h"

using namespace twtest;

namespace {

using get8 = int (*)(twgpxe_context*, uint8_t*);
using set8 = int (*)(twgpxe_context*, uint8_t);
using get16 = int (*)(twgpxe_context*, uint16_t*);
using set16 = int (*)(twgpxe_context*, uint16_t);

// A BIRCH port: every block-stored setting exists, sriov included.
struct block_port : engine_fixture {
    // Defaults to an empty block on a BIRCH device, where every setting in the tables below
    // exists. The port index is 0 and the dynamic configuration is empty.
    explicit block_port(bytes block = make_empty_block(), uint32_t device = device_id_birch())
        : engine_fixture(device, 0, make_empty_dyncfg(), std::move(block)) {
        // Discards whatever the fixture printed while it was set up, so that a later
        // take_messages() returns only what the test itself caused.
        take_messages();
    }
};

// One row per one-byte setting: its tag in the block, its accessor pair, and the value the getter
// must report when the block has no usable item for that tag.
struct u8_case {
    const char* name;
    uint16_t tag;
    get8 get;
    set8 set;
    uint8_t fallback;
};

// Each row is checked three ways: EmptyBlockReadsTheDefaults compares against the last column, the
// store test writes under the tag, and the round trip reads the value back.
const u8_case U8_SETTINGS[] = {
    {"boot-image", 0xAFD7, gpxe_boot_image_get, gpxe_boot_image_set, 3},
    {"link-speed", 0xAFCD, gpxe_link_speed_get, gpxe_link_speed_set, 0},
    {"linkup-delay", 0xAFC2, gpxe_linkup_delay_get, gpxe_linkup_delay_set, 5},
    {"banner-delay", 0xAFD5, gpxe_banner_delay_get, gpxe_banner_delay_set, 2},
    {"bootskip-delay", 0xAFD6, gpxe_bootskip_delay_get, gpxe_bootskip_delay_set, 5},
    {"boot-type", 0xAFC8, gpxe_boot_type_get, gpxe_boot_type_set, 0},
    {"sriov", 0xAFD9, gpxe_sriov_get, gpxe_sriov_set, 0},
    {"vf-count", 0xAFDB, gpxe_vf_count_get, gpxe_vf_count_set, 127},
};

// The two-byte counterpart of u8_case; values are stored as two bytes, most significant first.
struct u16_case {
    const char* name;
    uint16_t tag;
    get16 get;
    set16 set;
    uint16_t fallback;
};

const u16_case U16_SETTINGS[] = {
    {"msix-limit", 0xAFD8, gpxe_msix_limit_get, gpxe_msix_limit_set, 32},
    {"vf-msix-limit", 0xAFDA, gpxe_vf_msix_limit_get, gpxe_vf_msix_limit_set, 1},
};

// The outputs are preloaded with 0xEE and 0xEEEE, so a getter that returns 0 without writing is
// caught by the value comparison.
TEST(GpxeapiBlock, EmptyBlockReadsTheDefaults) {
    block_port port;
    for (const u8_case& c : U8_SETTINGS) {
        uint8_t value = 0xEE;
        EXPECT_EQ(c.get(port.ctx(), &value), 0) << c.name;
        EXPECT_EQ(value, c.fallback) << c.name;
    }
    for (const u16_case& c : U16_SETTINGS) {
        uint16_t value = 0xEEEE;
        EXPECT_EQ(c.get(port.ctx(), &value), 0) << c.name;
        EXPECT_EQ(value, c.fallback) << c.name;
    }
}

TEST(GpxeapiBlock, OneByteSettingsAreStoredUnderTheirTag) {
    // A fresh port per row means each setter starts from an empty block, and the stored item can
    // only come from that row's setter.
    for (const u8_case& c : U8_SETTINGS) {
        block_port port;
        ASSERT_EQ(c.set(port.ctx(), 1), 0) << c.name;
        EXPECT_EQ(block_value(port.block(), c.tag), bytes{1}) << c.name;
        // Inserting an item changes the block's length and contents, so the block's own validity
        // check must still pass after every write.
        EXPECT_TRUE(block_is_valid(port.block())) << c.name;
        uint8_t value = 0;
        EXPECT_EQ(c.get(port.ctx(), &value), 0);
        EXPECT_EQ(value, 1) << c.name;
    }
}

TEST(GpxeapiBlock, TwoByteSettingsAreStoredMostSignificantFirst) {
    for (const u16_case& c : U16_SETTINGS) {
        block_port port;
        // 1024 is 0x0400, which must appear as the two bytes 0x04, 0x00.
        ASSERT_EQ(c.set(port.ctx(), 1024), 0) << c.name;
        EXPECT_EQ(block_value(port.block(), c.tag), (bytes{0x04, 0x00})) << c.name;
        EXPECT_TRUE(block_is_valid(port.block())) << c.name;
        uint16_t value = 0;
        EXPECT_EQ(c.get(port.ctx(), &value), 0);
        EXPECT_EQ(value, 1024) << c.name;
    }
}

TEST(GpxeapiBlock, ItemOfAnotherLengthReadsAsTheDefault) {
    // Boot-image is given two bytes where one is expected, and msix-limit one byte where two are
    // expected. Each getter still returns 0 and falls back to its table value, 3 and 32.
    block_port port(make_block({{0xAFD7, {0x01, 0x02}}, {0xAFD8, {0x40}}}));
    uint8_t image = 0;
    EXPECT_EQ(gpxe_boot_image_get(port.ctx(), &image), 0);
    EXPECT_EQ(image, 3);
    uint16_t limit = 0;
    EXPECT_EQ(gpxe_msix_limit_get(port.ctx(), &limit), 0);
    EXPECT_EQ(limit, 32);
}

TEST(GpxeapiBlock, WritesLeaveTheOtherSettingsIntact) {
    // Link-speed and msix-limit exist at the start, but boot-image does not. So one write inserts
    // a new item, the other replaces 64 with 512 in place, and link-speed must keep its 2.
    block_port port(make_block({{0xAFCD, {2}}, {0xAFD8, be16(64)}}));
    ASSERT_EQ(gpxe_boot_image_set(port.ctx(), 2), 0);
    ASSERT_EQ(gpxe_msix_limit_set(port.ctx(), 512), 0);
    EXPECT_EQ(block_value(port.block(), 0xAFCD), bytes{2});
    EXPECT_EQ(block_value(port.block(), 0xAFD8), be16(512));
    EXPECT_EQ(block_value(port.block(), 0xAFD7), bytes{2});
    EXPECT_TRUE(block_is_valid(port.block()));
}

TEST(GpxeapiBlock, SriovDoesNotExistOnAlder) {
    // On ALDER the sriov accessors still return 0. The getter leaves its 0xEE output untouched,
    // and the setter leaves the block byte-for-byte empty.
    block_port port(make_empty_block(), device_id_alder());
    EXPECT_EQ(gpxe_sriov_supported(port.ctx()), 0);
    uint8_t value = 0xEE;
    EXPECT_EQ(gpxe_sriov_get(port.ctx(), &value), 0);
    EXPECT_EQ(value, 0xEE);
    EXPECT_EQ(gpxe_sriov_set(port.ctx(), 1), 0);
    EXPECT_EQ(port.block(), make_empty_block());
}

// Which family keeps which setting where is the catalogue's business; the
// supported-tests must follow it for the right row.
TEST(GpxeapiBlock, SupportedTestsFollowTheFamily) {
    struct row {
        const char* what;
        uint32_t device;
        int (*supported)(twgpxe_context*);
        int expected;
    };
    const row rows[] = {
        {"boot-image on DAMSON2", device_id_damson2(), gpxe_boot_image_supported, 1},
        {"link-speed on ALDER", device_id_alder(), gpxe_link_speed_supported, 1},
        {"linkup-delay on CEDAR", device_id_cress(), gpxe_linkup_delay_supported, 1},
        {"banner-delay on DAMSON", device_id_damson(), gpxe_banner_delay_supported, 1},
        {"bootskip-delay on BIRCH", device_id_birch(), gpxe_bootskip_delay_supported, 1},
        {"boot-type on CEDAR", device_id_cumin(), gpxe_boot_type_supported, 1},
        {"sriov on BIRCH", device_id_birch(), gpxe_sriov_supported, 1},
        {"sriov on CEDAR", device_id_cress(), gpxe_sriov_supported, 0},
        {"msix-limit on ALDER", device_id_alder(), gpxe_msix_limit_supported, 1},
        {"msix-limit on DAMSON", device_id_damson(), gpxe_msix_limit_supported, 1},
        {"vf-count on BIRCH", device_id_birch(), gpxe_vf_count_supported, 1},
        {"vf-msix-limit on DAMSON2", device_id_damson2(), gpxe_vf_msix_limit_supported, 1},
    };
    for (const row& r : rows) {
        // Only the supported-test is exercised here, so the fixture is built without a block
        // argument, and each row gets its own device.
        engine_fixture port(r.device, 0, make_empty_dyncfg());
        EXPECT_EQ(r.supported(port.ctx()), r.expected) << r.what;
    }
}

TEST(GpxeapiBlock, FullBlockRefusesANewItemAndStaysUnchanged) {
    // Top-level filler items leave three bytes after the end tag: too few
    // for a new encapsulated item.
    std::vector<block_item> items;
    // Fifteen full 255-byte filler items plus one 234-byte item push the end tag to BLOCK_SIZE -
    // 4.
    for (uint16_t tag = 1; tag <= 15; ++tag)
        items.push_back({tag, bytes(255, 0x11)});
    items.push_back({16, bytes(234, 0x22)});
    bytes full = make_block(items);
    ASSERT_TRUE(block_is_valid(full));
    ASSERT_EQ(full[BLOCK_SIZE - 4], 0xFF) << "the end tag must leave three free bytes";
    block_port port(full);
    // Both a one-byte and a two-byte setter report ENOMEM, and neither leaves a partial item
    // behind, as the comparison with the original block shows.
    EXPECT_EQ(gpxe_boot_image_set(port.ctx(), 0), ENOMEM);
    EXPECT_EQ(gpxe_msix_limit_set(port.ctx(), 64), ENOMEM);
    EXPECT_EQ(port.block(), full);
}

TEST(GpxeapiBlock, CorruptBlockReadsDefaultsAndRefusesWrites) {
    // All zero: the checksum holds, but the item list has no end tag.
    block_port port(bytes(BLOCK_SIZE, 0));
    uint8_t type = 0xEE;
    EXPECT_EQ(gpxe_boot_type_get(port.ctx(), &type), 0);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(_gpxe_get_last_error(&port.ctx()->expcfg), ENOENT);
    EXPECT_EQ(gpxe_boot_type_set(port.ctx(), 2), ENOENT);
    EXPECT_EQ(port.block(), bytes(BLOCK_SIZE, 0));
}

// ---- interrupt budget ----------------------------------------------------

bytes block_with_limits(uint8_t vf_count, uint16_t vf_msix_limit, uint16_t msix_limit) {
    // Builds a block holding exactly the three items that sum_over_pf_birch and
    // birch_check_resources read: vf-count, vf-msix-limit and msix-limit.
    return make_block(
        {{0xAFDB, {vf_count}}, {0xAFDA, be16(vf_msix_limit)}, {0xAFD8, be16(msix_limit)}});
}

TEST(GpxeapiBlock, PortClaimUsesTheBlockDefaults) {
    bytes block = make_empty_block();
    // sum_over_pf_birch works on a raw buffer rather than a context; the size is passed as an int.
    twgpxe_buffer handle{block.data(), static_cast<int>(block.size())};
    unsigned total = 0;
    sum_over_pf_birch(&handle, &total);
    // With no items, the sum is vf-count × vf-msix-limit + msix-limit from the fallbacks: 127 × 1
    // + 32 = 159.
    EXPECT_EQ(total, 127u * 1 + 32);
}

TEST(GpxeapiBlock, PortClaimIgnoresItemsOfAnotherLength) {
    // The two-byte vf-count and one-byte vf-msix-limit are ignored and fall back to 127 and 1;
    // only the well-formed msix-limit of 64 counts, giving 127 + 64 = 191.
    bytes block = make_block({{0xAFDB, {4, 0}}, {0xAFDA, {8}}, {0xAFD8, be16(64)}});
    twgpxe_buffer handle{block.data(), static_cast<int>(block.size())};
    unsigned total = 0;
    sum_over_pf_birch(&handle, &total);
    EXPECT_EQ(total, 127u * 1 + 64);
}

// Compared verbatim by InterruptBudget, including the doubled space before the line's end.
const std::string BUDGET_MESSAGE =
    "Error: The total MSIX limit per adapter is 2048, the current configuration exceeds the  "
    "available resources.\nPlease check pf-count, vf-count, msix-limit and vf-msix-limit are "
    "set to appropriate values.\n";

// Each row traces carried + vf_count × vf_msix_limit + msix_limit against 2048. The sum 2048
// itself passes. The carried row of 1000 + 1049 = 2049 fails, and the running total stays at 1000.
TEST(GpxeapiBlock, InterruptBudget) {
    struct row {
        const char* what;
        int carried;
        uint8_t vf_count;
        uint16_t vf_msix_limit;
        uint16_t msix_limit;
        int status;
        int total_after;
    };
    const row rows[] = {
        {"127 x 16 + 32 = 2064", 0, 127, 16, 32, ERANGE, 0},
        {"127 x 8 + 32 = 1048", 0, 127, 8, 32, 0, 1048},
        {"exactly 2048", 0, 126, 16, 32, 0, 2048},
        {"1000 carried + 1048", 1000, 127, 8, 32, 0, 2048},
        {"1000 carried + 1049", 1000, 127, 8, 33, ERANGE, 1000},
        {"no VFs", 0, 0, 256, 1024, 0, 1024},
    };
    for (const row& r : rows) {
        block_port port(block_with_limits(r.vf_count, r.vf_msix_limit, r.msix_limit));
        // Seeds the adapter-wide running total that birch_check_resources adds this port's claim
        // to.
        twgpxe_set_birch_resources(port.ctx(), r.carried);
        EXPECT_EQ(birch_check_resources(port.ctx()), r.status) << r.what;
        EXPECT_EQ(twgpxe_get_birch_resources(port.ctx()), r.total_after) << r.what;
        // The budget message is printed only when the check fails; a passing check prints nothing.
        EXPECT_EQ(engine_fixture::take_messages(), r.status == 0 ? "" : BUDGET_MESSAGE) << r.what;
    }
}

TEST(GpxeapiBlock, BudgetAccumulatesOverPorts) {
    // The running total lives in the context, so repeated checks on one port accumulate: 540,
    // 1080, 1620. A fourth check would reach 2160, so it fails and leaves the total at 1620.
    block_port port(block_with_limits(127, 4, 32)); // 540 per port
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(birch_check_resources(port.ctx()), 0);
        EXPECT_EQ(twgpxe_get_birch_resources(port.ctx()), 540 * i);
    }
    EXPECT_EQ(birch_check_resources(port.ctx()), ERANGE);
    EXPECT_EQ(twgpxe_get_birch_resources(port.ctx()), 1620);
}

} // namespace
