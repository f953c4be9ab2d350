// The dynamic-configuration store against twsim: one read per adapter, the
// in-memory rebuild of a damaged partition, generations on write-back, VPD
// items, versions, strings, the bundle-update flag and faults at every call.
#include "current_objects.h"
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/vpd.h"
#include "nv_sim_support.h"
#include "nvstore/dynamic_cfg.h"
#include "nvstore/nv_memory.h"
#include "support/images.h"
#include "tlv/tlv.h"

namespace {

using nvtest::bytes;
using nvtest::seed;
using nvtest::sim_host;
using strings = std::vector<std::string>;

// Partition sizes used to build seeded images for the cedar and damson adapters of the simulator;
// the sync test checks that the written damson image keeps its full size.
constexpr size_t CEDAR_DYNCFG_SIZE = 16384;
constexpr size_t DAMSON_DYNCFG_SIZE = 65536;
// Tag of the bundle-update flag item; the tests check only whether the item is present and that
// its value is empty.
constexpr uint32_t TAG_BUNDLE_UPDATE_DISABLED = 0x102D0000;

// Copy of vpd_dynamic_init; open fills a missing or broken VPD item with exactly these bytes, so
// the tests compare VPD items against this copy.
const bytes vpd_template(std::begin(vpd_dynamic_init), std::end(vpd_dynamic_init));

// Copies the context's in-memory image, so a test keeps a snapshot that later edits through the
// context cannot change; a get_buf failure is recorded as a test failure rather than ending the
// test.
bytes image_of(dynamic_cfg_context* ctx) {
    uint8_t* buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(dynamic_cfg_get_buf(ctx, &buf, &size), 0);
    return bytes(buf, buf + size);
}

// A valid partition holding the VPD items every port of the adapter needs, so
// that opening it changes nothing.
twtest::dyncfg_builder cedar_config() {
    // Returns the builder unbuilt, so a test can still add port_mode, generation or more items
    // before build picks the size.
    return twtest::dyncfg_builder()
        .item(TLV_TAG_PF_DYNAMIC_VPD(0), vpd_template)
        .item(TLV_TAG_PF_DYNAMIC_VPD(1), vpd_template);
}

// Damson keeps one adapter-wide VPD item instead of one per port, which is why its ports share a
// VPD buffer in the string tests.
twtest::dyncfg_builder damson_config() {
    return twtest::dyncfg_builder().item(TLV_TAG_GLOBAL_DYNAMIC_VPD, vpd_template);
}

// A seed replaces the simulator's partition named by adapter and partition name with the given
// bytes before the test starts.
seed damsonA_config(const bytes& image) {
    return {"damsonA", "dynamic-cfg", image};
}
seed cedar_config_seed(const bytes& image) {
    return {"cedar0", "dynamic-cfg", image};
}

// Only the first open on an adapter talks to the host; later opens on ports of the same adapter
// reuse the shared partition record, whose refcnt counts the open contexts.
TEST(DyncfgOpen, ReadsOnceAndSharesTheImageAcrossTheAdapter) {
    sim_host host;
    nvtest::device_list ports;
    host.mark();
    dynamic_cfg_context* first = dynamic_cfg_open(ST(), ports["eth3"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(first, nullptr);
    // Pins the exact sequence: NVOpen for eth3 and then eth2, then one size query and one
    // whole-partition read.
    EXPECT_EQ(host.call_names(),
              (strings{"NVOpen eth3", "NVOpen eth2", "NVPartSize", "NVReadAll"}));
    // Open records the context on the port, and close clears it again, as checked after the first
    // close.
    EXPECT_EQ(ports["eth3"]->dyn_context, first);
    EXPECT_EQ(image_of(first), host.partition("damsonA", "dynamic-cfg"));

    host.mark();
    dynamic_cfg_context* second = dynamic_cfg_open(ST(), ports["eth4"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(host.calls().empty()) << "the second port reads nothing from the adapter";
    uint8_t *a = nullptr, *b = nullptr;
    size_t size = 0;
    dynamic_cfg_get_buf(first, &a, &size);
    dynamic_cfg_get_buf(second, &b, &size);
    // Both contexts expose the same buffer address, so an edit through one is seen by the other
    // without a copy.
    EXPECT_EQ(a, b);
    EXPECT_EQ(first->part->refcnt, 2u);

    // Snapshot taken so the check after closing the first context shows that the second one's view
    // is unaffected.
    const bytes before = image_of(second);
    dynamic_cfg_close(first);
    EXPECT_EQ(ports["eth3"]->dyn_context, nullptr);
    EXPECT_EQ(image_of(second), before);
    dynamic_cfg_close(second);
    // Only dynamic_cfg_sync writes to the adapter; close leaves changes in memory.
    EXPECT_EQ(host.count("NVWriteAll"), 0u) << "closing writes nothing";

    // The partition stays open and known for the rest of the run: opening it
    // again asks nothing, and the run's end closes it once.
    host.mark();
    dynamic_cfg_context* again = dynamic_cfg_open(ST(), ports["eth4"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(host.calls().empty());
    EXPECT_EQ(image_of(again), before);
    dynamic_cfg_close(again);
    // Closing the last context does not close the host handle; nv_memory_release on the run's
    // state does, exactly once.
    EXPECT_EQ(host.count("NVClose"), 0u);
    nv_memory_release(ST());
    EXPECT_EQ(host.count("NVClose"), 1u);
}

// Opening the factory-defaults partition is refused as invalid on eth2, with no host call at all;
// on eth13 it succeeds and gets its own partition record.
TEST(DyncfgOpen, FactoryDefaultsOnlyWhereTheAdapterKeepsThem) {
    sim_host host;
    nvtest::device_list ports;
    host.mark();
    EXPECT_EQ(dynamic_cfg_open(ST(), ports["eth2"], NV_PART_DYNAMIC_CFG_DEFAULTS).outcome,
              nv_io_outcome::invalid);
    EXPECT_EQ(dynamic_cfg_open(ST(), ports["eth2"], NV_PART_BOOTROM_CFG).outcome,
              nv_io_outcome::invalid);
    // Both refusals are decided before any provider call is made.
    EXPECT_TRUE(host.calls().empty());

    dynamic_cfg_context* live = dynamic_cfg_open(ST(), ports["eth12"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(live, nullptr);
    host.mark();
    dynamic_cfg_context* defaults =
        dynamic_cfg_open(ST(), ports["eth13"], NV_PART_DYNAMIC_CFG_DEFAULTS).value;
    ASSERT_NE(defaults, nullptr);
    ASSERT_EQ(host.count("NVOpen"), 1u) << "the factory copy is its own partition";
    // The factory copy is opened with partition Type 13, which is distinct from the live
    // configuration's type.
    EXPECT_EQ(host.calls()[0].param("Type"), "13");
    // A different partition record from the live configuration, so the two images never share a
    // buffer or refcnt.
    EXPECT_NE(defaults->part, live->part);
    dynamic_cfg_close(defaults);
    dynamic_cfg_close(live);
}

// One damaged seed image, a label for SCOPED_TRACE, and the generation the in-memory rebuild must
// reach after the VPD item is added.
struct damage_case {
    const char* what;
    bytes image;
    uint32_t expected_generation;
};

// Takes the image by value, so the built image is left intact; flipping one bit of byte 32 is
// enough to make the checksum fail.
bytes with_bad_checksum(bytes image) {
    image[32] ^= 0x01; // a content word: the sum no longer comes to 0
    return image;
}

TEST(DyncfgOpen, DamagedPartitionOpensAsEmptyConfigurationOfHigherGeneration) {
    const damage_case cases[] = {
        // Rebuilt with generation 9 + 2, then the VPD item is added: 12.
        {"checksum wrong",
         with_bad_checksum(
             twtest::dyncfg_builder().port_mode(2).generation(9).build(DAMSON_DYNCFG_SIZE)),
         12},
        // No header at all: counted from 0.
        {"erased flash", bytes(DAMSON_DYNCFG_SIZE, 0xFF), 3},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Host with no faults, whose damsonA partition is replaced by the damaged image.
        sim_host host("", {damsonA_config(c.image)});
        nvtest::device_list ports;
        dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth2"], NV_PART_DYNAMIC_CFG).value;
        ASSERT_NE(ctx, nullptr);
        const bytes image = image_of(ctx);
        // An empty problem string means the helper found the rebuilt image well formed.
        EXPECT_EQ(twtest::dyncfg_problem(image), "");
        EXPECT_EQ(twtest::dyncfg_tags(image), std::vector<uint32_t>{TLV_TAG_GLOBAL_DYNAMIC_VPD});
        EXPECT_EQ(twtest::dyncfg_value(image, TLV_TAG_GLOBAL_DYNAMIC_VPD), vpd_template);
        EXPECT_EQ(twtest::dyncfg_generation(image), c.expected_generation);
        EXPECT_EQ(host.count("NVWriteAll"), 0u)
            << "the repair reaches the adapter only with a sync";
        // The damaged bytes stay on the adapter until the sync below, so a port that only opens
        // never overwrites flash.
        EXPECT_EQ(host.partition("damsonA", "dynamic-cfg"), c.image);

        // Sync adds 2 to the generation, so the expected values are 12 to 14 and 3 to 5.
        ASSERT_EQ(dynamic_cfg_sync(ctx, no_progress), nv_io_outcome::ok);
        const bytes stored = host.partition("damsonA", "dynamic-cfg");
        // After sync the stored partition and the context's image are identical, so no edit is
        // held back in memory.
        EXPECT_EQ(stored, image_of(ctx));
        EXPECT_EQ(twtest::dyncfg_generation(stored), c.expected_generation + 2);
        EXPECT_EQ(twtest::dyncfg_problem(stored), "");
        dynamic_cfg_close(ctx);
    }
}

TEST(DyncfgOpen, MissingOrDamagedVpdItemIsReplacedByTheTemplate) {
    bytes bad_vpd = vpd_template;
    bad_vpd[10] ^= 0xFF; // RV checksum
    const bytes image = twtest::dyncfg_builder()
                            .item(TLV_TAG_PF_DYNAMIC_VPD(0), bad_vpd)
                            .generation(4)
                            .build(CEDAR_DYNCFG_SIZE);
    sim_host host("", {cedar_config_seed(image)});
    nvtest::device_list ports;
    // Port 0's item is broken and port 1's is absent; the first open repairs both, and the second
    // open sees the same repaired shared image.
    dynamic_cfg_context* port0 = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(port0, nullptr);
    dynamic_cfg_context* port1 = dynamic_cfg_open(ST(), ports["eth1"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(port1, nullptr);
    const bytes opened = image_of(port1);
    EXPECT_EQ(twtest::dyncfg_problem(opened), "");
    EXPECT_EQ(twtest::dyncfg_value(opened, TLV_TAG_PF_DYNAMIC_VPD(0)), vpd_template);
    EXPECT_EQ(twtest::dyncfg_value(opened, TLV_TAG_PF_DYNAMIC_VPD(1)), vpd_template);
    // Each replacement is one delete and one append, or one append: 4 + 2 + 1.
    EXPECT_EQ(twtest::dyncfg_generation(opened), 7u);
    // The available VPD length is the full template size, so the replacement is the whole template
    // block.
    EXPECT_EQ(dyn_vpd_available_len(port1), sizeof vpd_dynamic_init);
    dynamic_cfg_close(port1);
    dynamic_cfg_close(port0);
}

TEST(DyncfgSync, WritesTheWholeImageWithGenerationRaisedByTwo) {
    // Seeds a sound image whose generation is 5, so any rewrite on open would show up as a changed
    // image.
    const bytes image = damson_config().port_mode(1).generation(5).build(DAMSON_DYNCFG_SIZE);
    sim_host host("", {damsonA_config(image)});
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth2"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(image_of(ctx), image) << "a sound partition opens unchanged";
    host.mark();
    ASSERT_EQ(dynamic_cfg_sync(ctx, no_progress), nv_io_outcome::ok);
    // Read again to see that nothing changed it meanwhile, written, read back.
    ASSERT_EQ(host.call_names(), (strings{"NVReadAll", "NVWriteAll", "NVReadAll"}));
    // The write is a full-erase write of the whole partition, not a partial update.
    EXPECT_EQ(host.calls()[1].param("FullErase"), "true");
    const bytes stored = host.partition("damsonA", "dynamic-cfg");
    EXPECT_EQ(stored.size(), DAMSON_DYNCFG_SIZE);
    // Generation 5 plus 2 from the sync.
    EXPECT_EQ(twtest::dyncfg_generation(stored), 7u);
    EXPECT_EQ(twtest::dyncfg_problem(stored), "");
    // The 0x10110000 item still reads 1, the value set by port_mode(1), so the rewrite keeps the
    // content.
    EXPECT_EQ(twtest::dyncfg_u32(stored, 0x10110000), 1u) << "content kept";
    dynamic_cfg_close(ctx);
}

// A provider answer of 6 maps to absent, and every other failure maps to failed; in no case does
// the stored partition change.
TEST(DyncfgSync, FailedWriteIsNeverSuccess) {
    struct fault_case {
        const char* what;
        std::string rule;
        nv_io_outcome expected;
    };
    const fault_case cases[] = {
        {"provider answers 6", nvtest::return_fault("NVWriteAll", "6"), nv_io_outcome::absent},
        {"provider answers 1", nvtest::return_fault("NVWriteAll", "1"), nv_io_outcome::failed},
        {"CIM error", R"({"method": "NVWriteAll", "kind": "cim-error"})", nv_io_outcome::failed},
        {"connection closed", R"({"method": "NVWriteAll", "kind": "close"})",
         nv_io_outcome::failed},
        {"HTML page", R"({"method": "NVWriteAll", "kind": "html", "status": 500})",
         nv_io_outcome::failed},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Default seeds with one fault rule applied to NVWriteAll.
        sim_host host(nvtest::faults({c.rule}));
        nvtest::device_list ports;
        const bytes before = host.partition("cedar0", "dynamic-cfg");
        dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(dynamic_cfg_sync(ctx, no_progress), c.expected);
        // Whatever the fault, the adapter still holds the bytes it had before the sync.
        EXPECT_EQ(host.partition("cedar0", "dynamic-cfg"), before);
        dynamic_cfg_close(ctx);
    }
}

// Each fault ends open at the failing call, with a null context, the matching outcome and no
// context recorded on the port.
TEST(DyncfgOpen, FailureAtEveryCallGivesNullWithItsOutcome) {
    struct fault_case {
        const char* what;
        std::string rule;
        nv_io_outcome expected;
        strings expected_calls;
    };
    // Calls made when the fault hits at the read: the handle has opened and the size is known.
    const strings read_and_close = {"NVOpen eth0", "NVPartSize", "NVReadAll"};
    const fault_case cases[] = {
        {"no such partition",
         nvtest::return_fault("NVOpen", "6"),
         nv_io_outcome::absent,
         {"NVOpen eth0", "NVOpen eth1"}},
        {"open refused",
         nvtest::return_fault("NVOpen", "1"),
         nv_io_outcome::failed,
         {"NVOpen eth0", "NVOpen eth1"}},
        {"size refused",
         nvtest::return_fault("NVPartSize", "1"),
         nv_io_outcome::failed,
         {"NVOpen eth0", "NVPartSize"}},
        {"size missing",
         R"({"method": "NVPartSize", "kind": "missing-out", "param": "PartSize"})",
         nv_io_outcome::failed,
         {"NVOpen eth0", "NVPartSize"}},
        {"partition gone at read", nvtest::return_fault("NVReadAll", "6"), nv_io_outcome::absent,
         read_and_close},
        {"read refused", nvtest::return_fault("NVReadAll", "1"), nv_io_outcome::failed,
         read_and_close},
        {"read data missing", R"({"method": "NVReadAll", "kind": "missing-out", "param": "Data"})",
         nv_io_outcome::failed, read_and_close},
        {"read data damaged",
         R"({"method": "NVReadAll", "kind": "corrupt-data", "mode": "bad-symbol"})",
         nv_io_outcome::failed, read_and_close},
        {"read data too long",
         R"({"method": "NVReadAll", "kind": "corrupt-data", "mode": "extra"})",
         nv_io_outcome::failed, read_and_close},
        {"read data short",
         R"({"method": "NVReadAll", "kind": "corrupt-data", "mode": "truncate"})",
         nv_io_outcome::failed, read_and_close},
    };
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_host host(nvtest::faults({c.rule}));
        nvtest::device_list ports;
        host.mark();
        const nv_io_result<dynamic_cfg_context*> result =
            dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG);
        EXPECT_EQ(result.value, nullptr);
        EXPECT_EQ(result.outcome, c.expected);
        EXPECT_EQ(host.call_names(), c.expected_calls);
        EXPECT_EQ(ports["eth0"]->dyn_context, nullptr);
        // A handle that opened is closed with the run, whatever failed after it.
        const size_t opened = c.expected_calls.size() > 2 || c.expected_calls[1] == "NVPartSize";
        // Release closes the handle kept for the run even though open itself failed.
        nv_memory_release(ST());
        EXPECT_EQ(host.count("NVClose"), opened);
    }
}

TEST(DyncfgVersions, BundleMetadataFirstThenTheRecordedItem) {
    // Four 16-bit parts, each stored low byte first, so F6 03 is 1014 and the whole version reads
    // 4.2.1.1014.
    bytes bootrom_version = {0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0xF6, 0x03};
    const bytes image = twtest::dyncfg_builder()
                            .item(TLV_TAG_GLOBAL_DYNAMIC_VPD, vpd_template)
                            .item(TLV_TAG_FIRMWARE_VERSION(0x0300), bootrom_version)
                            .build(DAMSON_DYNCFG_SIZE);
    sim_host host("", {{"damson2", "dynamic-cfg", image}});
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth12"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);

    host.mark();
    // For MCFW the bundle metadata answers first: it is read through a Type 16 open on eth12 at
    // the first call, and it gives 7.4.1.1005.
    firmware_version v = dynamic_cfg_get_version(ctx, IMAGE_TYPE_MCFW);
    EXPECT_EQ((strings{std::to_string(v.a), std::to_string(v.b), std::to_string(v.c),
                       std::to_string(v.d)}),
              (strings{"7", "4", "1", "1005"}))
        << "from the bundle metadata, which the preset fills with the firmware version";
    EXPECT_EQ(host.call_names(), (strings{"NVOpen eth12", "NVPartSize", "NVReadAll"}));
    EXPECT_EQ(host.calls()[0].param("Type"), "16");

    host.mark();
    // No host calls, because the metadata read for the first query is kept for the run; the
    // bootrom version comes from the recorded item.
    v = dynamic_cfg_get_version(ctx, IMAGE_TYPE_BOOTROM);
    EXPECT_EQ(v.a, 4);
    EXPECT_EQ(v.b, 2);
    EXPECT_EQ(v.c, 1);
    EXPECT_EQ(v.d, 1014);
    EXPECT_TRUE(host.calls().empty()) << "the metadata is read once for the run";

    v = dynamic_cfg_get_version(ctx, IMAGE_TYPE_UEFIROM);
    // The OR of the four parts is 0 only when every part is 0.
    EXPECT_EQ(v.a | v.b | v.c | v.d, 0) << "nothing recorded reads as 0.0.0.0";
    dynamic_cfg_close(ctx);
}

// The bundle metadata is read on the side: whatever fails there, the version
// recorded in the dynamic configuration answers and the metadata is closed.
TEST(DyncfgVersions, FailuresReadingTheBundleMetadataFallBack) {
    struct fault_case {
        const char* what;
        std::string rule; // the dynamic configuration's own calls come first, so call 2 is ours
        // NVClose calls expected for the metadata handle: 0 when its open failed, 1 when it opened
        // and a later step failed.
        size_t closes;
    };
    const fault_case cases[] = {
        {"no metadata",
         R"({"method": "NVOpen", "when": {"Type": "16"}, "kind": "return", "value": "6"})", 0},
        {"size refused", R"({"method": "NVPartSize", "call": 2, "kind": "return", "value": "1"})",
         1},
        {"read refused", R"({"method": "NVReadAll", "call": 2, "kind": "return", "value": "1"})",
         1},
        {"data undecodable",
         R"({"method": "NVReadAll", "call": 2, "kind": "corrupt-data", "mode": "bad-symbol"})", 1},
    };
    const bytes image = twtest::dyncfg_builder()
                            .item(TLV_TAG_GLOBAL_DYNAMIC_VPD, vpd_template)
                            .item(TLV_TAG_FIRMWARE_VERSION(0x0100), {1, 0, 2, 0, 3, 0, 4, 0})
                            .build(DAMSON_DYNCFG_SIZE);
    for (const fault_case& c : cases) {
        SCOPED_TRACE(c.what);
        sim_host host(nvtest::faults({c.rule}), {{"damson2", "dynamic-cfg", image}});
        nvtest::device_list ports;
        dynamic_cfg_context* ctx =
            dynamic_cfg_open(ST(), ports["eth12"], NV_PART_DYNAMIC_CFG).value;
        ASSERT_NE(ctx, nullptr);
        host.mark();
        const firmware_version v = dynamic_cfg_get_version(ctx, IMAGE_TYPE_MCFW);
        EXPECT_EQ((strings{std::to_string(v.a), std::to_string(v.b), std::to_string(v.c),
                           std::to_string(v.d)}),
                  (strings{"1", "2", "3", "4"}));
        dynamic_cfg_close(ctx);
        nv_memory_release(ST());
        // Plus one close for the dynamic-configuration handle itself.
        EXPECT_EQ(host.count("NVClose"), c.closes + 1)
            << "the metadata is closed with the run, as is the dynamic configuration";
    }
}

TEST(DyncfgVersions, SetVersionRecordsVersionAndSubtype) {
    sim_host host;
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    host.mark();
    // The last argument decides whether the subtype is written. The second call replaces the
    // version but keeps subtype 7 because it passes false.
    ASSERT_EQ(dynamic_cfg_set_version(ctx, IMAGE_TYPE_UEFIROM, 7, {1, 2, 3, 0x1234}, true),
              nv_io_outcome::ok);
    ASSERT_EQ(dynamic_cfg_set_version(ctx, IMAGE_TYPE_UEFIROM, 9, {5, 6, 7, 8}, false),
              nv_io_outcome::ok);
    // Both edits stay in memory until a sync writes them.
    EXPECT_EQ(host.count("NVWriteAll"), 0u) << "versions are written with the next sync";
    const bytes image = image_of(ctx);
    EXPECT_EQ(twtest::dyncfg_problem(image), "");
    EXPECT_EQ(twtest::dyncfg_value(image, TLV_TAG_FIRMWARE_VERSION(0x0D00)),
              (bytes{5, 0, 6, 0, 7, 0, 8, 0}));
    EXPECT_EQ(twtest::dyncfg_u32(image, TLV_TAG_PARTITION_SUBTYPE(0x0D00)), 7u);
    // No bundle metadata on this adapter: the recorded item answers.
    const firmware_version v = dynamic_cfg_get_version(ctx, IMAGE_TYPE_UEFIROM);
    EXPECT_EQ(v.a, 5);
    EXPECT_EQ(v.d, 8);
    dynamic_cfg_close(ctx);
}

TEST(DyncfgVersions, EveryPartitionOfTheImageIsUpdated) {
    const bytes first = cedar_config().port_mode(1).build(4096);
    const bytes second = cedar_config().port_mode(2).build(4096);
    // Length of the first partition inside its 4096-byte build, so the two partitions can be laid
    // back to back with 0xFF filling the rest.
    const size_t first_len = twtest::dyncfg_total_length(first);
    const size_t second_len = twtest::dyncfg_total_length(second);
    bytes image(first.begin(), first.begin() + first_len);
    image.insert(image.end(), second.begin(), second.begin() + second_len);
    image.resize(CEDAR_DYNCFG_SIZE, 0xFF);
    sim_host host("", {cedar_config_seed(image)});
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(dynamic_cfg_set_version(ctx, IMAGE_TYPE_MCFW, 3, {9, 8, 7, 6}, true),
              nv_io_outcome::ok);

    const bytes updated = image_of(ctx);
    const size_t updated_first_len = twtest::dyncfg_total_length(updated);
    // Everything after the updated first partition, which now starts with the second partition.
    const bytes rest(updated.begin() + static_cast<std::ptrdiff_t>(updated_first_len),
                     updated.end());
    // The version and the subtype item must appear in both partitions, and each partition must
    // stay well formed.
    for (const bytes* part : {&updated, &rest}) {
        EXPECT_EQ(twtest::dyncfg_problem(*part), "");
        EXPECT_EQ(twtest::dyncfg_value(*part, TLV_TAG_FIRMWARE_VERSION(0x0100)),
                  (bytes{9, 0, 8, 0, 7, 0, 6, 0}));
        EXPECT_EQ(twtest::dyncfg_u32(*part, TLV_TAG_PARTITION_SUBTYPE(0x0100)), 3u);
    }
    // Port mode 2 survives in the second partition, so the update edits that partition rather than
    // copying the first one over it.
    EXPECT_EQ(twtest::dyncfg_u32(rest, 0x10110000), 2u) << "the second partition kept its content";
    dynamic_cfg_close(ctx);
}

TEST(DyncfgVersions, PartitionFillingTheWholeImageIsReportedFull) {
    // 104 bytes of framing, VPD and version items, and a filler up to the last byte.
    const bytes image = cedar_config()
                            .item(TLV_TAG_FIRMWARE_VERSION(0x0100), bytes(8, 0))
                            .item(0x10FF0000, bytes(CEDAR_DYNCFG_SIZE - 104, 0x33))
                            .build(CEDAR_DYNCFG_SIZE);
    // The partition ends exactly at the last byte of the image, leaving no free space.
    ASSERT_EQ(twtest::dyncfg_total_length(image), CEDAR_DYNCFG_SIZE);
    sim_host host("", {cedar_config_seed(image)});
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    // Rewritten in place, so the update is made, but no room is left after it.
    EXPECT_EQ(dynamic_cfg_set_version(ctx, IMAGE_TYPE_MCFW, 0, {1, 1, 1, 1}, false),
              nv_io_outcome::no_space);
    EXPECT_EQ(twtest::dyncfg_value(image_of(ctx), TLV_TAG_FIRMWARE_VERSION(0x0100)),
              (bytes{1, 0, 1, 0, 1, 0, 1, 0}));
    // A new subtype item does not fit at all.
    EXPECT_EQ(dynamic_cfg_set_version(ctx, IMAGE_TYPE_MCFW, 5, {2, 2, 2, 2}, true),
              nv_io_outcome::no_space);
    EXPECT_EQ(twtest::dyncfg_problem(image_of(ctx)), "");
    dynamic_cfg_close(ctx);
}

TEST(DyncfgStrings, ReadWriteAndDeleteKeywords) {
    sim_host host;
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth1"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    // Port 0's VPD is kept to prove that writing through eth1 touches only port 1's item.
    const bytes port0_vpd = *twtest::dyncfg_value(image_of(ctx), TLV_TAG_PF_DYNAMIC_VPD(0));

    ASSERT_EQ(dynamic_cfg_set_string(ctx, 'S', 'N', "0123456789"), nv_io_outcome::ok);
    char small[4];
    // The result is the keyword's full length, 10, even when the buffer is smaller; the copy is
    // cut to fit and terminated, so 4 bytes hold 012 and a NUL.
    EXPECT_EQ(dynamic_cfg_get_string(ctx, 'S', 'N', small, sizeof small).value, 10u);
    EXPECT_STREQ(small, "012");
    char full[32];
    EXPECT_EQ(dynamic_cfg_get_string(ctx, 'S', 'N', full, sizeof full).value, 10u);
    EXPECT_STREQ(full, "0123456789");

    const bytes image = image_of(ctx);
    EXPECT_EQ(twtest::dyncfg_problem(image), "");
    const bytes vpd = *twtest::dyncfg_value(image, TLV_TAG_PF_DYNAMIC_VPD(1));
    EXPECT_TRUE(vpd_is_valid(vpd.data(), vpd.size()));
    // After the edit the item is exactly as long as the VPD block uses, with no slack bytes.
    EXPECT_EQ(vpd.size(), vpd_used_len(vpd.data())) << "the item holds exactly the block";
    EXPECT_EQ(twtest::dyncfg_value(image, TLV_TAG_PF_DYNAMIC_VPD(0)), port0_vpd)
        << "the other port's VPD is untouched";

    // A null value deletes the keyword; reading it then gives absent, and the item is back to the
    // exact template bytes.
    ASSERT_EQ(dynamic_cfg_set_string(ctx, 'S', 'N', nullptr), nv_io_outcome::ok);
    EXPECT_EQ(dynamic_cfg_get_string(ctx, 'S', 'N', full, sizeof full).outcome,
              nv_io_outcome::absent);
    EXPECT_EQ(twtest::dyncfg_value(image_of(ctx), TLV_TAG_PF_DYNAMIC_VPD(1)), vpd_template);

    // A 256-character value is refused as invalid, and none of the string edits caused a write to
    // the adapter.
    EXPECT_EQ(dynamic_cfg_set_string(ctx, 'S', 'N', std::string(256, 'x').c_str()),
              nv_io_outcome::invalid);
    EXPECT_EQ(host.count("NVWriteAll"), 0u);
    dynamic_cfg_close(ctx);
}

// On damson both ports use the one adapter-wide VPD item, so a keyword set through eth2 is read
// back through eth3 from the same buffer.
TEST(DyncfgStrings, AdapterWideVpdIsSharedByThePorts) {
    sim_host host;
    nvtest::device_list ports;
    dynamic_cfg_context* first = dynamic_cfg_open(ST(), ports["eth2"], NV_PART_DYNAMIC_CFG).value;
    dynamic_cfg_context* second = dynamic_cfg_open(ST(), ports["eth3"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(dynamic_cfg_set_string(first, 'P', 'N', "TW-4242"), nv_io_outcome::ok);
    char text[16];
    // The result counts the 7 characters of TW-4242.
    EXPECT_EQ(dynamic_cfg_get_string(second, 'P', 'N', text, sizeof text).value, 7u);
    EXPECT_STREQ(text, "TW-4242");
    EXPECT_EQ(dyn_vpd_buffer(first), dyn_vpd_buffer(second));
    dynamic_cfg_close(second);
    dynamic_cfg_close(first);
}

// Setting the flag writes to the adapter at once, with the same read, write and read-back sequence
// as sync; removing the flag only edits memory.
TEST(DyncfgBundleFlag, SetWritesAtOnceRemoveOnlyEdits) {
    sim_host host;
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    const uint32_t generation = twtest::dyncfg_generation(image_of(ctx));
    host.mark();
    ASSERT_EQ(dynamic_cfg_set_bundle_update_disabled(ctx), nv_io_outcome::ok);
    EXPECT_EQ(host.call_names(), (strings{"NVReadAll", "NVWriteAll", "NVReadAll"}));
    const bytes stored = host.partition("cedar0", "dynamic-cfg");
    EXPECT_EQ(twtest::dyncfg_value(stored, TAG_BUNDLE_UPDATE_DISABLED), bytes{});
    // Plus 1 for adding the item and plus 2 for the write, as with sync.
    EXPECT_EQ(twtest::dyncfg_generation(stored), generation + 3) << "one edit, then as a sync";
    EXPECT_EQ(twtest::dyncfg_problem(stored), "");

    host.mark();
    ASSERT_EQ(dynamic_cfg_remove_bundle_update_disabled(ctx), nv_io_outcome::ok);
    EXPECT_FALSE(twtest::dyncfg_value(image_of(ctx), TAG_BUNDLE_UPDATE_DISABLED).has_value());
    // Removing a flag that is already absent still succeeds, and neither removal calls the host.
    EXPECT_EQ(dynamic_cfg_remove_bundle_update_disabled(ctx), nv_io_outcome::ok)
        << "absent is fine";
    EXPECT_TRUE(host.calls().empty());
    dynamic_cfg_close(ctx);
}

TEST(DyncfgBundleFlag, FailedWriteIsReported) {
    sim_host host(nvtest::faults({nvtest::return_fault("NVWriteAll", "1")}));
    nvtest::device_list ports;
    dynamic_cfg_context* ctx = dynamic_cfg_open(ST(), ports["eth0"], NV_PART_DYNAMIC_CFG).value;
    ASSERT_NE(ctx, nullptr);
    // The immediate write failing makes the whole set report failed.
    EXPECT_EQ(dynamic_cfg_set_bundle_update_disabled(ctx), nv_io_outcome::failed);
    dynamic_cfg_close(ctx);
}

// Header-level helper on a raw buffer: it stores the given generation plus one and keeps the image
// valid by the helper's checks, so 7 becomes 8 and the call returns 0.
TEST(DyncfgGeneration, SetGenerationLeavesOneMore) {
    bytes image = twtest::make_empty_dyncfg(256);
    EXPECT_EQ(dynamic_cfg_set_generation(image.data(), image.size(), 7), 0);
    EXPECT_EQ(twtest::dyncfg_generation(image), 8u);
    EXPECT_EQ(twtest::dyncfg_problem(image), "");
    bytes erased(256, 0xFF);
    // An erased buffer has no header, so the call returns 1 and leaves every byte as 0xFF.
    EXPECT_EQ(dynamic_cfg_set_generation(erased.data(), erased.size(), 7), 1);
    EXPECT_EQ(erased, bytes(256, 0xFF));
}

} // namespace
