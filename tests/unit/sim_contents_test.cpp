// What a fresh simulated adapter carries in its partitions.
#include <gtest/gtest.h>

#include <numeric>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/utils.h"
#include "contents.h"
#include "host.h"
#include "tlv/tlv_partition.h"

namespace {

using namespace twsim;

// Parses host JSON and reports a parse failure through the parser's own error text.
host make_host(const std::string& text) {
    std::string error;
    auto h = host_from_text(text, error);
    EXPECT_TRUE(h) << error;
    return *h;
}

// Builds a host from one of the built-in preset texts by name.
host preset(const char* name) {
    return make_host(*preset_text(name));
}

// Looks up the port by its netif, then the partition of that type and subtype on it. The vector's
// at() throws if the index is out of range; subtype 0 is used where only one partition of a type
// exists.
const partition& partition_of(const host& h, const char* netif, int type, uint32_t subtype = 0) {
    return h.partitions.at(*find_partition(h, *find_port(h, netif), type, subtype));
}

// The value of the first item with `tag` in a valid TLV partition.
std::optional<std::vector<uint8_t>> item(std::vector<uint8_t>& bytes, uint32_t tag) {
    // `bytes` must hold a whole partition. The view checks its header before any item is searched.
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, bytes.data(), bytes.size()) != TLV_OK)
        return std::nullopt;
    if (tlv_find(&view.tlv_cursor, tag) != TLV_OK)
        return std::nullopt;
    const auto* value = static_cast<const uint8_t*>(tlv_value(&view.tlv_cursor));
    // The value is copied out, so the result stays valid after `bytes` changes.
    return std::vector<uint8_t>(value, value + tlv_length(&view.tlv_cursor));
}

// Byte sum modulo 256; a block passes its checksum when this is 0. For example, 0x01 + 0xFF =
// 0x100, and 0x100 & 0xFF = 0.
unsigned byte_sum(const uint8_t* bytes, size_t n) {
    return std::accumulate(bytes, bytes + n, 0u) & 0xFF;
}

// One port of each family in the default preset. Each entry gives the firmware subtype and version
// its dynamic configuration must record, and whether vital product data is kept per PF or once for
// the adapter.
TEST(SimContents, DynamicConfigurationOfEveryFamilyIsValidAndComplete) {
    const host h = preset("default");
    struct expectation {
        const char* netif;
        uint32_t subtype;
        firmware_version version;
        bool per_port_vpd;
    };
    const expectation cases[] = {
        {"eth0", 28, {4, 3, 0, 1002}, true},
        {"eth2", 31, {6, 2, 5, 1000}, false},
        {"eth4", 47, {7, 4, 1, 1005}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.netif);
        const partition& p = partition_of(h, c.netif, NV_TYPE_DYNAMIC_CFG);
        auto bytes = fresh_partition(h, p);
        ASSERT_EQ(bytes.size(), p.size);
        nvram_partition_t view;
        ASSERT_EQ(tlv_init_partition_from_buffer(&view, bytes.data(), bytes.size()), TLV_OK);
        EXPECT_EQ(view.type, 0x0500);

        // Firmware items are tagged by base tag plus partition ID. The version value stores four
        // little-endian 16-bit fields, with the first at offset 0 and the last at offset 6.
        const auto version = item(bytes, kTagFirmwareVersion + kFwPartitionMcfw);
        ASSERT_TRUE(version);
        EXPECT_EQ(tw_load_le16(&(*version)[0]), c.version.a);
        EXPECT_EQ(tw_load_le16(&(*version)[6]), c.version.d);
        const auto subtype = item(bytes, kTagPartitionSubtype + kFwPartitionMcfw);
        ASSERT_TRUE(subtype);
        EXPECT_EQ(tw_load_le32(subtype->data()), c.subtype);

        const auto pcie = item(bytes, kTagPcieConfig);
        ASSERT_TRUE(pcie);
        EXPECT_EQ(tw_load_le16(&(*pcie)[0]), 1); // two PFs
        // Exactly two per-PF items, slots 0 and 1, each 16 bytes. A third slot is checked to be
        // absent at the end.
        for (unsigned slot = 0; slot < 2; ++slot) {
            const auto pf = item(bytes, kTagPerPfPcieConfig + slot);
            ASSERT_TRUE(pf);
            ASSERT_EQ(pf->size(), 16u);
            EXPECT_EQ((*pf)[0], 0);    // no VFs
            EXPECT_EQ((*pf)[1], slot); // one PF per port, in port order
            EXPECT_EQ(tw_load_le16(&(*pf)[2]), 32);
            EXPECT_EQ(tw_load_le16(&(*pf)[4]), 8);
        }
        EXPECT_FALSE(item(bytes, kTagPerPfPcieConfig + 2));
        // Exactly one of the two forms of vital product data must be present, never both.
        EXPECT_EQ(item(bytes, kTagPfDynamicVpd + 1).has_value(), c.per_port_vpd);
        EXPECT_EQ(item(bytes, kTagGlobalDynamicVpd).has_value(), !c.per_port_vpd);
    }
}

TEST(SimContents, PfPortsFollowTheBoardsDefaultPortMode) {
    // Board 32 runs DAMSON port mode 3 by default: two ports, physical numbers 0 and 2.
    const host h = make_host(
        R"({"adapters": [{"family": "DAMSON", "serial": "S1", "mcfw_subtype": 32, "ports": [
      {"netif": "a", "mac": "02:00:00:00:00:01", "pci_addr": "0000:01:00.0"},
      {"netif": "b", "mac": "02:00:00:00:00:02", "pci_addr": "0000:01:00.1"},
      {"netif": "c", "mac": "02:00:00:00:00:03", "pci_addr": "0000:01:00.2"}]}]})");
    // Only the PFs the port mode exposes are listed, by physical port number, so the third netif
    // gets none.
    EXPECT_EQ(fresh_pf_ports(h, h.adapters[0]), (std::vector<unsigned>{0, 2}));
}

TEST(SimContents, UnknownFirmwareVersionIsNotRecorded) {
    const host h = make_host(
        R"({"adapters": [{"family": "CEDAR", "serial": "S1", "firmware_version": "0.0.0.0",
      "ports": [{"netif": "a", "mac": "02:00:00:00:00:01", "pci_addr": "0000:01:00.0"}]}]})");
    // A version of all zeros leaves out the firmware version item, while the rest of the
    // configuration, such as the first per-PF item, is still written.
    auto bytes = fresh_partition(h, partition_of(h, "a", NV_TYPE_DYNAMIC_CFG));
    EXPECT_FALSE(item(bytes, kTagFirmwareVersion + kFwPartitionMcfw));
    EXPECT_TRUE(item(bytes, kTagPerPfPcieConfig));
}

TEST(SimContents, BootRomPartitionsHoldEmptyBlocks) {
    const host h = preset("default");
    const auto cedar = fresh_partition(h, partition_of(h, "eth1", NV_TYPE_BOOTROM_CFG));
    // A CEDAR boot ROM partition is a single 4096-byte block. Its first two bytes and its zero
    // byte sum are checked.
    ASSERT_EQ(cedar.size(), 4096u);
    EXPECT_EQ(cedar[0], 0x01);
    EXPECT_EQ(cedar[1], 0xFF);
    EXPECT_EQ(byte_sum(cedar.data(), cedar.size()), 0u);

    // Both the live and the defaults partition of eth4 are checked: 16 blocks of 2048 bytes fill
    // the first 32768 bytes, and the remaining half stays 0xFF.
    for (int type : {NV_TYPE_BOOTROM_CFG, NV_TYPE_BOOTROM_CFG_DEFAULTS}) {
        const auto damson2 = fresh_partition(h, partition_of(h, "eth4", type));
        ASSERT_EQ(damson2.size(), 65536u);
        for (size_t slot = 0; slot < 16; ++slot) {
            const uint8_t* block = damson2.data() + slot * 2048;
            EXPECT_EQ(block[1], 0xFF) << slot;
            EXPECT_EQ(byte_sum(block, 2048), 0u) << slot;
        }
        EXPECT_TRUE(std::all_of(damson2.begin() + 32768, damson2.end(),
                                [](uint8_t b) { return b == 0xFF; }));
    }
}

// The bundle metadata partition is a TLV partition of its own type. Its component-version item for
// the management firmware carries 4 in the 16-bit field at offset 2.
TEST(SimContents, BundleMetadataAndFirmwareImage) {
    const host h = preset("default");
    auto meta = fresh_partition(h, partition_of(h, "eth4", NV_TYPE_BUNDLE_METADATA));
    nvram_partition_t view;
    ASSERT_EQ(tlv_init_partition_from_buffer(&view, meta.data(), meta.size()), TLV_OK);
    EXPECT_EQ(view.type, kFwPartitionBundleMetadata);
    const auto version = item(meta, kTagBundleMetaCompVer + kFwPartitionMcfw);
    ASSERT_TRUE(version);
    EXPECT_EQ(tw_load_le16(&(*version)[2]), 4);

    // The firmware image begins with the magic bytes, followed by the subtype 47 as a 32-bit value
    // at offset 4 and 7 at offset 8. The 7 matches the first version field for eth4 in the first
    // test.
    const auto mcfw = fresh_partition(h, partition_of(h, "eth4", NV_TYPE_MCFW, 47));
    EXPECT_TRUE(std::equal(std::begin(kMcfwMagic), std::end(kMcfwMagic), mcfw.begin()));
    EXPECT_EQ(tw_load_le32(&mcfw[4]), 47u);
    EXPECT_EQ(tw_load_le16(&mcfw[8]), 7);
}

} // namespace
