// What a configuring run writes, in which order, and what it refuses to
// write: boot-image copies across ports and functions, unchanged images,
// clears, the CEDAR firmware gate and corrupt blocks.
#include "support/images.h"
#include "unit/run_harness.h"

namespace runtest {
namespace {

struct write_order_case {
    family fam;
    std::vector<std::string> writes; // DEVICE/TYPE (4 boot-ROM, 1 dynamic configuration)
};

class write_order : public ::testing::TestWithParam<write_order_case> {};

// The port's block first, then the dynamic configuration, then the copies of
// the new boot image per port on CEDAR (not to the port's own block, which
// holds it already). Where the blocks share one partition, the block and the
// copies go in one write of it, before the dynamic configuration.
TEST_P(write_order, BlockThenDynamicConfigurationThenBootImageCopies) {
    const family& f = GetParam().fam;
    twsim_process sim({.preset = f.preset});
    const result r = twboot(
        sim, {"-i", f.first_port, "boot-image=uefi", "switch-mode=partitioning", "pf-count=2"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(partition_writes(sim.calls()), GetParam().writes);
    EXPECT_EQ(stored_setting(f, 1, stored_block(sim, f, 1), stored_dyncfg(sim, f), "boot-image"),
              "uefi");
}

std::string order_name(const ::testing::TestParamInfo<write_order_case>& param) {
    return param.param.fam.preset;
}

INSTANTIATE_TEST_SUITE_P(families, write_order,
                         ::testing::Values(write_order_case{cedar, {"eth0/4", "eth0/1", "eth1/4"}},
                                           write_order_case{damson, {"eth2/4", "eth2/1"}},
                                           write_order_case{damson2, {"eth4/4", "eth4/1"}}),
                         order_name);

// On a DAMSON adapter a new boot image reaches every one of the 16 slots in
// one write of the whole 64 KiB partition; the unused half stays as it was.
TEST(boot_image_copy, RewritesWholeDamsonPartition) {
    twsim_process sim({.preset = "damson"});
    const std::vector<uint8_t> before = sim.partition(damson.adapter_id, "bootrom-cfg");
    ASSERT_EQ(before.size(), adapter_bootrom_size);

    const result r = twboot(sim, {"-i", "eth2", "boot-image=optionrom"});
    ASSERT_EQ(r.status, 0) << describe(r);

    const std::vector<uint8_t> after = sim.partition(damson.adapter_id, "bootrom-cfg");
    ASSERT_EQ(after.size(), adapter_bootrom_size);
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, damson);
    for (unsigned slot = 0; slot < 16; slot++) {
        std::vector<uint8_t> block(after.begin() + slot * slot_size,
                                   after.begin() + (slot + 1) * slot_size);
        EXPECT_TRUE(checksum_ok(block)) << "slot " << slot;
        EXPECT_EQ(stored_setting(damson, slot, block, dyn, "boot-image"), "optionrom")
            << "slot " << slot;
    }
    EXPECT_TRUE(std::equal(after.begin() + adapter_bootrom_size / 2, after.end(),
                           before.begin() + adapter_bootrom_size / 2));
    EXPECT_EQ(partition_writes(sim.calls()), (std::vector<std::string>{"eth2/4", "eth2/1"}));
}

// Settings that change nothing write nothing: the block holds the bytes
// already, no boot image is copied, and a dynamic configuration whose update
// pass changed only its generation is not written either.
TEST(unchanged_settings, WriteNothing) {
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twboot(sim, {"-i", "eth0", "boot-image=uefi", "msix-limit=64"}).status, 0);
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, cedar);
    const std::vector<uint8_t> block = stored_block(sim, cedar, 0);
    sim.restart();

    const result r = twboot(sim, {"-i", "eth0", "boot-image=uefi", "msix-limit=64"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(partition_writes(sim.calls()), std::vector<std::string>{});
    EXPECT_EQ(stored_block(sim, cedar, 0), block);
    EXPECT_EQ(stored_dyncfg(sim, cedar), dyn);
}

// Without --adapter, --clear resets the global settings too, and a boot
// image that changed is copied to every port.
TEST(clear_everything, ResetsBootImageOnEveryPort) {
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(
        twboot(sim, {"-i", "eth0", "boot-image=uefi", "firmware-variant=full-feature"}).status, 0);
    const std::vector<uint8_t> dyn_configured = stored_dyncfg(sim, cedar);
    ASSERT_EQ(stored_setting(cedar, 1, stored_block(sim, cedar, 1), dyn_configured, "boot-image"),
              "uefi");

    const result r = twboot(sim, {"--clear", "-s"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(r.out, "");
    const std::vector<uint8_t> dyn = stored_dyncfg(sim, cedar);
    EXPECT_TRUE(dyncfg_valid(dyn));
    for (unsigned port = 0; port < 2; port++) {
        const std::vector<uint8_t> block = stored_block(sim, cedar, port);
        EXPECT_TRUE(checksum_ok(block));
        EXPECT_EQ(stored_setting(cedar, port, block, dyn, "boot-image"), "all") << port;
    }
    EXPECT_EQ(stored_setting(cedar, 0, stored_block(sim, cedar, 0), dyn, "firmware-variant"),
              "auto");
}

// --- CEDAR firmware gate ----------------------------------------------------------

std::string cedar_host_with_firmware(const std::string& version) {
    return R"({"name": "gate", "adapters": [
    {"id": "cedar0", "family": "CEDAR", "device_id": "0x0903", "serial": "SCD01R000117",
     "mcfw_subtype": 28, "firmware_version": ")" +
           version + R"(",
     "ports": [{"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"}]}]})";
}

struct gate_case {
    const char* version;
    int status;          // of a run with a setting
    const char* message; // on standard error, or "" when the run passes
};

const std::string old_firmware_msg = "\nThis adapter has firmware version v4.2.1.1013.\n"
                                     "This version of twboot requires v4.2.1.1014 or later.\n"
                                     "Please update the firmware using twupdate.\n\n";
const std::string missing_firmware_msg =
    "\nThis adapter is missing firmware version information. Version information can be\n"
    "written by twupdate. This version of twboot requires controller firmware\n"
    "v4.2.1.1014 or later.\n\n";

class firmware_gate : public ::testing::TestWithParam<gate_case> {};

TEST_P(firmware_gate, RefusesChangesBelowMinimumButStillReports) {
    const gate_case& c = GetParam();
    twsim_process sim({.host_json = cedar_host_with_firmware(c.version)});

    const result report = twboot(sim, {"-i", "eth0"});
    EXPECT_EQ(report.status, 0) << describe(report);
    EXPECT_TRUE(contains(report.out, "eth0:\n  Boot image")) << report.out;

    for (const char* change : {"boot-image=uefi", "--clear"}) {
        const result r = twboot(sim, {"-i", "eth0", change});
        EXPECT_EQ(r.status, c.status) << change << "\n" << describe(r);
        if (c.status != 0) {
            EXPECT_EQ(r.err.substr(0, std::strlen(c.message)), c.message) << change;
            EXPECT_TRUE(contains(
                r.err, "ERROR: Error processing options for adapter eth0 (02-1D-5A-09-00-10)\n"));
        }
    }
    if (c.status != 0) {
        EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    }
}

const gate_case gate_cases[] = {
    {"4.2.0.0", 1, "\nThis adapter has firmware version v4.2.0.0.\n"},
    {"4.2.1.1013", 1, old_firmware_msg.c_str()},
    {"4.2.1.1014", 0, ""},
    {"4.2.2.0", 0, ""},
    {"5.0.0.0", 0, ""},
    {"0.0.0.0", 1, missing_firmware_msg.c_str()},
};

std::string gate_name(const ::testing::TestParamInfo<gate_case>& param) {
    std::string name = std::string("v") + param.param.version;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(versions, firmware_gate, ::testing::ValuesIn(gate_cases), gate_name);

// A version of 0.0.0.0 on another family does not stop the run, but is
// pointed out after the report.
TEST(missing_version, IsWarnedAboutOnOtherFamilies) {
    twsim_process sim({.host_json = R"({"name": "nover", "adapters": [
    {"id": "damson0", "family": "DAMSON", "serial": "SDM02R000342", "firmware_version": "0.0.0.0",
     "ports": [{"netif": "eth2", "mac": "02-1D-5A-0A-00-20", "pci_addr": "0000:04:00.0"}]}]})"});
    const result r = twboot(sim, {"-i", "eth2", "boot-image=uefi"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "WARNING: Firmware version information may be missing from the "
                                "configuration.\n         Version information can be written using "
                                "twupdate.\n"))
        << r.out;
}

// --- Corrupt blocks ---------------------------------------------------------------------

// A CEDAR block whose checksum is right but whose options run to the very
// end without an end tag.
std::vector<uint8_t> block_without_end() {
    std::vector<uint8_t> block(block_size, 0x01);
    block[0] = 0;
    block[0] = static_cast<uint8_t>(0x100 - std::accumulate(block.begin(), block.end(), 0u) % 256);
    return block;
}

std::vector<uint8_t> block_with_bad_checksum() {
    std::vector<uint8_t> block(block_size, 0);
    block[0] = 0x02;
    block[1] = 0xFF;
    return block;
}

const std::string corrupt_msg = "Configuration corrupt. Please reset, using --clear or "
                                "--factory-reset for this adapter.  (0)\n";

struct corrupt_case {
    const char* name;
    std::vector<uint8_t> (*block)();
    std::vector<std::string> args;
    int status;
    const char* err;  // standard error starts with this
    bool block_reset; // the run rebuilt and wrote the block
    const char* out;  // standard output holds this
};

class corrupt_block : public ::testing::TestWithParam<corrupt_case> {};

TEST_P(corrupt_block, IsSkippedRefusedOrRebuilt) {
    const corrupt_case& c = GetParam();
    twsim_process sim({.preset = "cedar"});
    plant_partition(sim, cedar, "bootrom-cfg-port0", c.block());

    std::vector<std::string> args = {"-i", "eth0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const result r = twboot(sim, args);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_EQ(r.err.substr(0, std::strlen(c.err)), c.err) << describe(r);
    EXPECT_TRUE(contains(r.out, c.out)) << describe(r);
    const std::vector<uint8_t> block = stored_block(sim, cedar, 0);
    if (c.block_reset) {
        EXPECT_TRUE(block_valid(cedar, 0, block));
    } else {
        EXPECT_EQ(block, c.block());
        EXPECT_EQ(sim.count("NVWriteAll"), 0u);
    }
}

const corrupt_case corrupt_cases[] = {
    // Reporting is all a report-only run can do: not a failure.
    {"report_of_malformed", block_without_end, {}, 0, corrupt_msg.c_str(), false, ""},
    // Settings that could not be applied: the loop goes on, the program fails.
    {"settings_on_malformed",
     block_without_end,
     {"boot-image=uefi"},
     5,
     corrupt_msg.c_str(),
     false,
     ""},
    // A block that loads but does not validate is cleared like any other.
    {"clear_of_malformed", block_without_end, {"--clear"}, 0, "", true, "\neth0:\n"},
    {"report_of_bad_checksum",
     block_with_bad_checksum,
     {},
     22,
     "Incorrect Expansion ROM config checksum\n",
     false,
     ""},
    // A block that does not load is rebuilt empty, and the user is told.
    {"clear_of_bad_checksum",
     block_with_bad_checksum,
     {"--clear"},
     0,
     "",
     true,
     "eth0 is mis-configured. The configuration will be reset.\nPlease re-run twboot and "
     "re-configure as needed.\n\neth0:\n"},
};

std::string corrupt_name(const ::testing::TestParamInfo<corrupt_case>& param) {
    return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(blocks, corrupt_block, ::testing::ValuesIn(corrupt_cases), corrupt_name);

// A corrupt port does not stop the others: the second port is still
// configured, and the program still fails at the end.
TEST(corrupt_block_among_ports, OtherPortsAreConfigured) {
    twsim_process sim({.preset = "cedar"});
    plant_partition(sim, cedar, "bootrom-cfg-port0", block_without_end());
    const result r = twboot(sim, {"msix-limit=64"});
    EXPECT_EQ(r.status, 5) << describe(r);
    EXPECT_TRUE(contains(r.out, "\neth1:\n")) << r.out;
    EXPECT_EQ(stored_setting(cedar, 1, stored_block(sim, cedar, 1), stored_dyncfg(sim, cedar),
                             "msix-limit"),
              "64");
}

} // namespace
} // namespace runtest

namespace runtest {
namespace {

// At --verbose the run names each step of a clear and the write.
TEST(verbose_run, NamesEachStepOfClear) {
    twsim_process sim({.preset = "cedar"});
    plant_partition(sim, cedar, "bootrom-cfg-port0", block_without_end());
    const result r = twboot(sim, {"-v", "-i", "eth0", "--clear"});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "twboot: Existing mis-configuration being ignored as --clear is "
                                "specified\ntwboot: Clearing the configuration (the boot-image "
                                "setting will not change).\ntwboot: Clear adapter eth0\n"
                                "Configuration cleared\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "twboot: Writing configuration to the adapter\n")) << r.out;
}

// The board is told by its controller firmware partition; without one of a
// known subtype nothing is configured.
TEST(firmware_subtype, UnknownSubtypeEndsRun) {
    twsim_process sim({.host_json = R"({"name": "odd", "adapters": [
    {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000117", "mcfw_subtype": 99,
     "ports": [{"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"}]}]})"});
    const result r = twboot(sim, {"-i", "eth0", "boot-image=uefi"});
    EXPECT_EQ(r.status, 22) << describe(r);
    EXPECT_TRUE(contains(r.out, "\nCould not determine controller firmware subtype for eth0.\n\n"))
        << r.out;
    EXPECT_EQ(sim.count("NVExists"), 33u);
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

// An update the adapter-wide checks refuse is not written.
TEST(refused_update, WritesNothing) {
    twsim_process sim({.preset = "cedar"});
    const result r = twboot(sim, {"-i", "eth0", "pf-count=2"});
    EXPECT_EQ(r.status, 22) << describe(r);
    EXPECT_TRUE(contains(r.err, "twgpxe_update gave error 22\nERROR: Error processing options for "
                                "adapter eth0 (02-1D-5A-09-00-10)\n"))
        << r.err;
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

// A CEDAR board that defaults to four ports, running two with 15 PFs on its
// second port: reset to the defaults, the two new ports would need PFs 17 and
// 18, beyond the adapter's 16. A clear that cannot reset the dynamic
// configuration fails and writes nothing.
const std::string board29_host = R"({"name": "b29", "adapters": [
  {"id": "cedar0", "family": "CEDAR", "serial": "SCD01R000117", "mcfw_subtype": 29,
   "ports": [{"netif": "eth0", "mac": "02-1D-5A-09-00-10", "pci_addr": "0000:03:00.0"},
             {"netif": "eth1", "mac": "02-1D-5A-09-00-11", "pci_addr": "0000:03:00.1"}]}]})";

// The firmware version records of `fresh` are kept, so the run passes the
// firmware gate and reaches the clear.
std::vector<uint8_t> two_ports_fifteen_pfs(const std::vector<uint8_t>& fresh) {
    twtest::dyncfg_builder b;
    for (const uint32_t tag : twtest::dyncfg_tags(fresh))
        if (tag >> 16 == 0x1006 || tag >> 16 == 0x0005)
            b.item(tag, *twtest::dyncfg_value(fresh, tag));
    b.port_mode(2).pcie_config(15).pf(0, {.port_allocation = 0});
    for (unsigned slot = 1; slot < 16; ++slot)
        b.pf(slot, {.port_allocation = 1});
    return b.build(fresh.size());
}

TEST(clear_that_cannot_reset, WritesNothing) {
    twsim_process sim({.host_json = board29_host});
    plant_partition(sim, cedar, "dynamic-cfg", two_ports_fifteen_pfs(stored_dyncfg(sim, cedar)));
    const result r = twboot(sim, {"--clear"});
    EXPECT_EQ(r.status, 34) << describe(r);
    EXPECT_TRUE(contains(r.err, "Failed to clear the configuration for adapter eth0\nERROR: Error "
                                "processing options for adapter eth0 (02-1D-5A-09-00-10)\n"))
        << describe(r);
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

} // namespace
} // namespace runtest
