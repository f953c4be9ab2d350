// Host descriptions, presets, the device list and which port reaches which partition.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "host.h"

namespace {

using nlohmann::json;
using namespace twsim;

// Parses a built-in preset by name, reporting the preset and the parser's message on failure.
// preset_text is dereferenced unchecked, so the name must be one that exists.
host preset(const char* name) {
    std::string error;
    auto h = host_from_text(*preset_text(name), error);
    EXPECT_TRUE(h) << name << ": " << error;
    return *h;
}

// A two-port DAMSON adapter with few fields. Its MACs use two spellings, colons with short
// lower-case digits and dashes in upper case, so normalisation has work to do.
json one_adapter() {
    return json::parse(R"({"adapters": [{"family": "DAMSON", "serial": "SDM02R000001", "ports": [
      {"netif": "p0", "mac": "2:1d:5a:0:0:1", "pci_addr": "0000:01:00.0"},
      {"netif": "p1", "mac": "02-1D-5A-00-00-02", "pci_addr": "0000:01:00.1"}]}]})");
}

// preset() fails the test for any listed preset that does not parse; an unknown name yields no
// text at all.
TEST(SimHost, EveryPresetLoads) {
    for (const auto& name : preset_names())
        preset(name.c_str());
    EXPECT_FALSE(preset_text("no-such-preset"));
}

TEST(SimHost, DefaultPresetHasEveryFamilyARoutedPortAndAVirtualFunction) {
    const host h = preset("default");
    ASSERT_EQ(h.adapters.size(), 3u);
    EXPECT_EQ(h.adapters[0].fam, family::cedar);
    EXPECT_EQ(h.adapters[1].fam, family::damson);
    EXPECT_EQ(h.adapters[2].fam, family::damson2);
    // Searches every port for the one flagged as a virtual function; the preset must contain one.
    const auto vf = std::find_if(h.ports.begin(), h.ports.end(),
                                 [](const port& p) { return p.virtual_function; });
    ASSERT_NE(vf, h.ports.end());
    EXPECT_EQ(vf->device_id, 0x1B03);

    // The DAMSON adapter's partitions open only through its first port.
    const size_t eth2 = *find_port(h, "eth2"), eth3 = *find_port(h, "eth3");
    // find_partition resolves the same partition from both DAMSON ports, yet port_reaches accepts
    // only eth2. Finding a partition and being able to open it are separate questions.
    const auto dyn = find_partition(h, eth3, NV_TYPE_DYNAMIC_CFG, 0);
    ASSERT_TRUE(dyn);
    EXPECT_EQ(dyn, find_partition(h, eth2, NV_TYPE_DYNAMIC_CFG, 0));
    EXPECT_TRUE(port_reaches(h, eth2, h.partitions[*dyn]));
    EXPECT_FALSE(port_reaches(h, eth3, h.partitions[*dyn]));
    // A virtual function reaches nothing.
    const size_t eth6 = *find_port(h, "eth6");
    // find_partition still returns a partition for eth6, which the dereference relies on, but eth6
    // cannot reach it.
    EXPECT_FALSE(
        port_reaches(h, eth6, h.partitions[*find_partition(h, eth6, NV_TYPE_DYNAMIC_CFG, 0)]));
}

TEST(SimHost, PartitionsOfEachFamily) {
    const host h = preset("default");
    const size_t eth0 = *find_port(h, "eth0"), eth1 = *find_port(h, "eth1"),
                 eth4 = *find_port(h, "eth4");
    // CEDAR: one 4096-byte boot-ROM partition per port, each only through its own port.
    const auto b0 = find_partition(h, eth0, NV_TYPE_BOOTROM_CFG, 0);
    const auto b1 = find_partition(h, eth1, NV_TYPE_BOOTROM_CFG, 0);
    ASSERT_TRUE(b0 && b1);
    // Each CEDAR port resolves its own boot-ROM partition, and the neighbouring port cannot reach
    // it.
    EXPECT_NE(*b0, *b1);
    EXPECT_EQ(h.partitions[*b0].size, 4096u);
    EXPECT_FALSE(port_reaches(h, eth1, h.partitions[*b0]));
    // CEDAR has no dynamic-config defaults partition at all.
    EXPECT_FALSE(find_partition(h, eth0, NV_TYPE_DYNAMIC_CFG_DEFAULTS, 0));
    // DAMSON2: one 65536-byte boot-ROM partition, factory defaults and bundle metadata.
    EXPECT_EQ(h.partitions[*find_partition(h, eth4, NV_TYPE_BOOTROM_CFG, 0)].size, 65536u);
    EXPECT_TRUE(find_partition(h, eth4, NV_TYPE_DYNAMIC_CFG_DEFAULTS, 0));
    EXPECT_TRUE(find_partition(h, eth4, NV_TYPE_BOOTROM_CFG_DEFAULTS, 0));
    EXPECT_TRUE(find_partition(h, eth4, NV_TYPE_BUNDLE_METADATA, 0));
    // Controller firmware only under the board's subtype; other kinds only under subtype 0.
    EXPECT_TRUE(find_partition(h, eth4, NV_TYPE_MCFW, 47));
    // Subtype 0 finds no controller firmware, and subtype 1 finds no dynamic configuration.
    EXPECT_FALSE(find_partition(h, eth4, NV_TYPE_MCFW, 0));
    EXPECT_FALSE(find_partition(h, eth4, NV_TYPE_DYNAMIC_CFG, 1));
}

// A board without a boot ROM keeps its boot-ROM partitions, but they hold nothing.
TEST(SimHost, BootromPartitionsCanBeEmpty) {
    // Holds fields merged into the CEDAR adapter and into its first port, with the boot-ROM sizes
    // then expected on ports 0 and 1.
    struct size_case {
        const char* name;
        json adapter_fields;
        json port0_fields;
        uint32_t port0_size, port1_size;
    };
    const json cedar = json::parse(R"({"family": "CEDAR", "serial": "S1", "ports": [
      {"netif": "p0", "mac": "02-1D-5A-00-00-01", "pci_addr": "0000:01:00.0"},
      {"netif": "p1", "mac": "02-1D-5A-00-00-02", "pci_addr": "0000:01:00.1"}]})");
    // A port's own size wins over the adapter's. The third case empties the adapter, yet port 0
    // gets 0x800, which is 2048 bytes, while port 1 inherits 0. Sizes may also be given as hex
    // strings.
    const size_case cases[] = {
        {"defaults", json::object(), json::object(), 4096, 4096},
        {"one empty port", json::object(), {{"bootrom_cfg_size", 0}}, 0, 4096},
        {"empty adapter, one port given room",
         {{"bootrom_cfg_size", 0}},
         {{"bootrom_cfg_size", "0x800"}},
         2048,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is copied each round so one case's fields do not leak into the next; update
        // merges keys and replaces any already present.
        json a = cedar;
        a.update(c.adapter_fields);
        a["ports"][0].update(c.port0_fields);
        std::string error;
        const auto h = host_from_json({{"adapters", {a}}}, error);
        ASSERT_TRUE(h) << error;
        // Partitions are found through port indexes 0 and 1, the adapter's only two ports.
        EXPECT_EQ(h->partitions[*find_partition(*h, 0, NV_TYPE_BOOTROM_CFG, 0)].size, c.port0_size);
        EXPECT_EQ(h->partitions[*find_partition(*h, 1, NV_TYPE_BOOTROM_CFG, 0)].size, c.port1_size);
        // Serialising, reading back and serialising again must give the same JSON, so the written
        // form keeps every size.
        EXPECT_EQ(host_to_json(*host_from_json(host_to_json(*h), error)), host_to_json(*h));
        // A state directory kept by a twsim that knew no sizes holds the same description.
        EXPECT_EQ(host_to_json(*h)["adapters"][0].contains("bootrom_cfg_size"),
                  c.adapter_fields.contains("bootrom_cfg_size"));
    }

    // On the other families the partition is the adapter's, and so is its size.
    json damson2 = one_adapter();
    // Turns the shared two-port description into a DAMSON2 adapter with an adapter-wide boot-ROM
    // size of 0.
    damson2["adapters"][0]["family"] = "DAMSON2";
    damson2["adapters"][0]["bootrom_cfg_size"] = 0;
    std::string error;
    const auto h = host_from_json(damson2, error);
    ASSERT_TRUE(h) << error;
    // Both the boot-ROM partition and its defaults take the adapter's size of 0, found here
    // through port 1.
    EXPECT_EQ(h->partitions[*find_partition(*h, 1, NV_TYPE_BOOTROM_CFG, 0)].size, 0u);
    EXPECT_EQ(h->partitions[*find_partition(*h, 1, NV_TYPE_BOOTROM_CFG_DEFAULTS, 0)].size, 0u);
    // A per-port size on a non-CEDAR port is refused, and the message names the full path of the
    // field.
    damson2["adapters"][0]["ports"][1]["bootrom_cfg_size"] = 0;
    EXPECT_FALSE(host_from_json(damson2, error));
    EXPECT_NE(error.find("adapters[0].ports[1].bootrom_cfg_size: only a physical CEDAR port"),
              std::string::npos)
        << error;
}

TEST(SimHost, DeviceListNamesEveryPortWithItsMaster) {
    const host h = preset("default");
    // The list opens with a port-count line. Each port's key:value lines follow, and a NEXT line
    // closes each record.
    std::istringstream lines(device_list_text(h));
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "7");
    // Starts with one open record, and every NEXT opens another, so the trailing NEXT leaves an
    // empty eighth record.
    std::vector<std::vector<std::string>> records(1);
    while (std::getline(lines, line)) {
        if (line == "NEXT")
            records.emplace_back();
        else
            records.back().push_back(line);
    }
    ASSERT_EQ(records.size(), 8u); // seven closed records and nothing after the last NEXT
    EXPECT_TRUE(records.back().empty());
    // eth3's full record. Both PCI identifiers appear as the decimal form of 32-bit values.
    const std::vector<std::string> eth3 = {"netif_name:eth3",
                                           "mac_addr:02-1D-5A-0A-00-21",
                                           "serial_number:SDM02R000342",
                                           "pci_addr:0000:04:00.1",
                                           "pci_device_id:" + std::to_string(0x1D5A0A03u),
                                           "pci_subsystem_id:" + std::to_string(0x1D5A0031u),
                                           "port_index:1",
                                           "phy_type:1",
                                           "master_port:2"};
    EXPECT_EQ(records[3], eth3);
    // The virtual function has no serial number and belongs to the DAMSON2 adapter.
    EXPECT_EQ(records[6][2], "serial_number:");
    // Record 6 is eth6. Entry 2 is its serial line and entry 8 its master port, 4.
    EXPECT_EQ(records[6][8], "master_port:4");
}

TEST(SimHost, DescriptionDefaultsAndNormalisedMac) {
    std::string error;
    // The description gives no device ID, subtype, port indexes or nv_ports, so each of those
    // values checked below is a default.
    const auto h = host_from_json(one_adapter(), error);
    ASSERT_TRUE(h) << error;
    EXPECT_EQ(h->adapters[0].device_id, 0x0A03);
    EXPECT_EQ(h->adapters[0].mcfw_subtype, 31u); // the DAMSON chip's default board
    // p0's "2:1d:5a:0:0:1" comes back zero-padded, in upper case and separated by dashes.
    EXPECT_EQ(h->ports[0].mac, "02-1D-5A-00-00-01");
    // The second port's index defaults to its position, 1.
    EXPECT_EQ(h->ports[1].port_index, 1u);
    // nv_ports defaults to the indexes of every port.
    EXPECT_EQ(h->adapters[0].nv_ports, (std::vector<unsigned>{0, 1}));
    // What a host resolves to is itself a description of the same host.
    const auto again = host_from_json(host_to_json(*h), error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(host_to_json(*again), host_to_json(*h));
}

TEST(SimHost, BadDescriptionsNameTheField) {
    struct bad_case {
        const char* pointer; // JSON pointer of the field to change
        json value;
        const char* message;
    };
    // Each case changes one field of one_adapter() and expects the error to contain the given
    // text; several check only the field path. Cases cover names too long or holding a newline or
    // blank, a PCI address without domain, a first port as virtual function, a repeated port
    // index, a device ID from another or no family, and an empty port list.
    const bad_case cases[] = {
        {"/adapters/0/ports/0/mac", "02:1d:5a:00:00",
         "adapters[0].ports[0].mac: not a MAC address"},
        {"/adapters/0/ports/1/netif", "p0", "adapters[0].ports[1].netif: used by another port"},
        {"/adapters/0/ports/0/netif", "a-very-long-interface", "adapters[0].ports[0].netif"},
        {"/adapters/0/ports/0/netif", "p\n0", "adapters[0].ports[0].netif"},
        {"/adapters/0/ports/0/netif", "p 0", "adapters[0].ports[0].netif"},
        {"/adapters/0/ports/0/pci_addr", "01:00.0", "adapters[0].ports[0].pci_addr"},
        {"/adapters/0/ports/0/virtual_function", true, "adapters[0].ports[0]: the first port"},
        {"/adapters/0/ports/1/port_index", 0, "adapters[0].ports[1].port_index: used by another"},
        {"/adapters/0/device_id", "0x0B03",
         "adapters[0].device_id: does not belong to family DAMSON"},
        {"/adapters/0/device_id", "0x0703",
         "adapters[0].device_id: not a CEDAR, DAMSON or DAMSON2"},
        {"/adapters/0/family", "OAK", "adapters[0].family"},
        {"/adapters/0/serial", "", "adapters[0].serial"},
        {"/adapters/0/nv_ports", json::array({2}), "adapters[0].nv_ports"},
        {"/adapters/0/firmware_version", "1.2.3", "adapters[0].firmware_version"},
        {"/adapters/0/dynamic_config_size", 100, "adapters[0].dynamic_config_size"},
        {"/adapters/0/colour", "blue", "adapters[0].colour: unknown field"},
        {"/adapters/0/ports", json::array(), "adapters[0].ports: needs at least one port"},
    };
    for (const auto& c : cases) {
        json description = one_adapter();
        // Assigning through a JSON pointer replaces the field, or adds it when absent, as with
        // colour.
        description[json::json_pointer(c.pointer)] = c.value;
        std::string error;
        EXPECT_FALSE(host_from_json(description, error)) << c.pointer;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.pointer << " gave: " << error;
    }
    std::string error;
    // Truncated JSON gets exactly this message, with no field path.
    EXPECT_FALSE(host_from_text("{\"adapters\": [", error));
    EXPECT_EQ(error, "not valid JSON");
}

TEST(SimHost, FirmwarePartitionNumbers) {
    const host h = preset("default");
    // eth1 is the second CEDAR port, so its boot-ROM block is one past kFwPartitionBootromCfg.
    // DAMSON2's single adapter-wide block is kFwPartitionBootromCfg itself and has no neighbour at
    // +1.
    const size_t eth1 = *find_port(h, "eth1"), eth4 = *find_port(h, "eth4");
    EXPECT_EQ(find_firmware_partition(h, eth1, kFwPartitionBootromCfg + 1),
              find_partition(h, eth1, NV_TYPE_BOOTROM_CFG, 0));
    EXPECT_EQ(find_firmware_partition(h, eth4, kFwPartitionBootromCfg),
              find_partition(h, eth4, NV_TYPE_BOOTROM_CFG, 0));
    EXPECT_FALSE(find_firmware_partition(h, eth4, kFwPartitionBootromCfg + 1));
    // The controller-firmware number resolves to eth4's subtype-47 partition, not to anything
    // under subtype 0.
    EXPECT_EQ(find_firmware_partition(h, eth4, kFwPartitionMcfw),
              find_partition(h, eth4, NV_TYPE_MCFW, 47));
    EXPECT_EQ(find_firmware_partition(h, eth4, kFwPartitionDynamicCfg),
              find_partition(h, eth4, NV_TYPE_DYNAMIC_CFG, 0));
    // CEDAR has no bundle metadata, and 0x0700 resolves to no partition on either family.
    EXPECT_FALSE(find_firmware_partition(h, eth1, kFwPartitionBundleMetadata));
    EXPECT_FALSE(find_firmware_partition(h, eth4, 0x0700));
}

} // namespace
