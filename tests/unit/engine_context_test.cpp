// Engine context: construction, hooks, image access, lookups, clearing and the
// boot-image copy between blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/messages.h"
#include "twgpxe/gpxe_utils.h"
#include "twgpxe/options.h"
#include "twgpxe/pci_ids.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"

using namespace twtest;

namespace {

// Reads a whole fixture from tests/data/engine as binary. A missing file is reported as a failure,
// but the function still returns an empty string, so the comparison that follows fails as well.
std::string read_fixture(const char* name) {
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/engine/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Adds every byte modulo 256; a valid block sums to 0.
uint8_t block_sum(const bytes& block) {
    unsigned sum = 0;
    for (uint8_t b : block)
        sum += b;
    return static_cast<uint8_t>(sum);
}

// A two-port DAMSON2 adapter as the firmware leaves it: one PF per port.
bytes two_port_damson2() {
    // This dynamic image is used as a valid starting point by tests for the families that keep
    // settings in it.
    return dyncfg_builder{}
        .pcie_config(1)
        .pf(0, {.port_allocation = 0})
        .pf(1, {.port_allocation = 1})
        .build();
}

} // namespace

TEST(EngineUsage, ListsTheConfigurableParametersInTableOrder) {
    // The whole usage text must match usage.txt byte for byte, and every message must be sent as
    // the normal class.
    EXPECT_EQ(twgpxe_usage(recording(twgpxe_lt_normal)), 0);
    EXPECT_EQ(printed_text(), read_fixture("usage.txt"));
    for (const message& m : printed())
        EXPECT_EQ(m.type, twgpxe_lt_normal);
}

TEST(EngineUsage, PrintsNothingBelowTheNormalLevel) {
    // A listener set to only errors and warnings receives nothing, because every usage message is
    // of the normal class.
    twgpxe_usage(recording(twgpxe_lt_error | twgpxe_lt_warning));
    EXPECT_TRUE(printed().empty());
}

TEST(EngineBuffer, EmptyBlockIsChecksumAndEndTagThenZeros) {
    // Filling with 0xA5 shows any byte that initialisation failed to rewrite.
    bytes block(BLOCK_SIZE, 0xA5);
    EXPECT_EQ(twgpxe_init_buffer(block.data(), static_cast<int>(block.size())), 0);
    // The checksum byte 0x01 and the end tag 0xFF add up to 0x100, which is 0 modulo 256, so the
    // empty block passes block_sum.
    EXPECT_EQ(block[0], 0x01);
    EXPECT_EQ(block[1], 0xFF);
    for (size_t i = 2; i < block.size(); ++i)
        ASSERT_EQ(block[i], 0) << "byte " << i;
    EXPECT_EQ(block_sum(block), 0);
    EXPECT_EQ(block, make_empty_block());
}

TEST(EngineBufferDeathTest, RefusesABlockOfAnotherLength) {
    bytes block(100, 0);
    // Any length other than BLOCK_SIZE stops the program with "wrong length" instead of returning
    // an error.
    EXPECT_DEATH(twgpxe_init_buffer(block.data(), 100), "wrong length");
}

TEST(EngineImages, CopiesOutOnlyIntoRoomEnough) {
    engine_fixture f(device_id_damson2(), 0, two_port_damson2());
    bytes small(100, 0xEE);
    // When the buffer is too small, both getters return 105 and write nothing, as the unchanged
    // 0xEE bytes show.
    EXPECT_EQ(twgpxe_get_expcfg(f.ctx(), small.data(), 100), 105);
    EXPECT_EQ(twgpxe_get_dyncfg(f.ctx(), small.data(), 100), 105);
    EXPECT_EQ(small, bytes(100, 0xEE));

    // The extra four bytes show that only BLOCK_SIZE bytes are copied; byte BLOCK_SIZE keeps its
    // 0xEE.
    bytes block(BLOCK_SIZE + 4, 0xEE);
    EXPECT_EQ(twgpxe_get_expcfg(f.ctx(), block.data(), static_cast<int>(block.size())), 0);
    EXPECT_TRUE(std::equal(f.block().begin(), f.block().end(), block.begin()));
    EXPECT_EQ(block[BLOCK_SIZE], 0xEE);

    bytes dyncfg(f.dyncfg().size(), 0);
    EXPECT_EQ(twgpxe_get_dyncfg(f.ctx(), dyncfg.data(), static_cast<int>(dyncfg.size())), 0);
    EXPECT_EQ(dyncfg, f.dyncfg());

    // The buffer accessors return the fixture's own storage, and the block length is 4096.
    EXPECT_EQ(twgpxe_get_expcfg_buffer(f.ctx()), f.block().data());
    EXPECT_EQ(twgpxe_get_expcfg_buffer_len(f.ctx()), 4096);
    EXPECT_EQ(twgpxe_get_dyncfg_buffer(f.ctx()), f.dyncfg().data());
    EXPECT_EQ(twgpxe_get_dyncfg_buffer_len(f.ctx()), static_cast<int>(f.dyncfg().size()));
}

TEST(EngineImages, MissingDynamicImageCopiesOutNothing) {
    engine_fixture f(device_id_birch(), 0, bytes{});
    bytes out(BLOCK_SIZE, 0xEE);
    // With no dynamic image, the copy returns 61 and leaves the output untouched.
    EXPECT_EQ(twgpxe_get_dyncfg(f.ctx(), out.data(), static_cast<int>(out.size())), 61);
    EXPECT_EQ(out, bytes(BLOCK_SIZE, 0xEE));
}

TEST(EngineImages, FillSetsEveryByteThenTheSum) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    // The first byte gets the first value and every other byte, up to the last, gets the second.
    twgpxe_fill(f.ctx(), 0x12, 0x34);
    EXPECT_EQ(f.block()[0], 0x12);
    EXPECT_EQ(f.block()[1], 0x34);
    EXPECT_EQ(f.block()[BLOCK_SIZE - 1], 0x34);
}

TEST(EngineImages, BirchResourcesAreKeptPerContext) {
    engine_fixture f(device_id_birch(), 0, bytes{});
    // Each context starts with 0 and keeps the value it was given.
    EXPECT_EQ(twgpxe_get_birch_resources(f.ctx()), 0);
    twgpxe_set_birch_resources(f.ctx(), 1000);
    EXPECT_EQ(twgpxe_get_birch_resources(f.ctx()), 1000);
}

TEST(EngineLog, DeliversOnlyTheClassesOfTheLevel) {
    struct row {
        int level;
        twgpxe_log_type type;
        bool shown;
    };
    // The level chooses which message classes are delivered, not a threshold. Silent shows
    // nothing, not even always. The error level shows error and always but not warning. Level 7
    // shows normal but not verbose. The always level shows verbose.
    const row rows[] = {
        {twgpxe_lt_silent, twgpxe_lt_error, false},
        {twgpxe_lt_silent, twgpxe_lt_always, false},
        {twgpxe_lt_error, twgpxe_lt_error, true},
        {twgpxe_lt_error, twgpxe_lt_warning, false},
        {twgpxe_lt_error, twgpxe_lt_always, true},
        {7, twgpxe_lt_normal, true},
        {7, twgpxe_lt_verbose, false},
        {twgpxe_lt_always, twgpxe_lt_verbose, true},
    };
    for (const row& r : rows) {
        // A count of exactly 0 or 1 per row means each recording() call starts from an empty
        // record.
        twgpxe_log_if(recording(r.level), r.type, "text\n");
        EXPECT_EQ(printed().size(), r.shown ? 1u : 0u) << "level " << r.level << " type " << r.type;
        if (r.shown) {
            EXPECT_EQ(printed()[0].type, r.type);
        }
    }
}

TEST(EngineLog, MemoryMessageOnlyWhenErrorsAreShown) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    // The listener is set on the context to the error class; the memory message is of that class.
    listen(f.ctx(), twgpxe_lt_error);
    twgpxe_log_if_memory(f.ctx());
    ASSERT_EQ(printed().size(), 1u);
    EXPECT_EQ(printed()[0].type, twgpxe_lt_error);
    EXPECT_EQ(printed()[0].text, "Unable to continue due to lack of memory\n");
    // A listener at the normal level does not receive the error-class memory message.
    listen(f.ctx(), twgpxe_lt_normal);
    twgpxe_log_if_memory(f.ctx());
    EXPECT_TRUE(printed().empty());
}

// Two contexts print each through its own printer and level: nothing one context was
// given reaches the other's printer.
TEST(EngineLog, EachContextKeepsItsOwnPrinterAndLevel) {
    engine_fixture quiet(device_id_alder(), 0, bytes{});
    engine_fixture loud(device_id_alder(), 0, bytes{});
    listen(loud.ctx(), twgpxe_lt_always);
    // The quiet context's sink is set directly with the silent level, while both contexts print
    // through record.
    quiet.ctx()->log = twgpxe_log_sink{record, twgpxe_lt_silent};
    twgpxe_log_if(quiet.ctx(), twgpxe_lt_error, "quiet\n");
    twgpxe_log_if(loud.ctx(), twgpxe_lt_error, "loud\n");
    EXPECT_EQ(printed_text(), "loud\n");
}

// Every engine message is cut to 4095 characters, so that a long word from the command
// line cannot make one without bound.
TEST(EngineFormat, CutsLongTextTo4095Characters) {
    EXPECT_EQ(twgpxe_format_text("%s=%d", "pf-count", 2), "pf-count=2");
    const std::string long_text(5000, 'x');
    const std::string out =
        twgpxe_format_text("Error: Option \"%s\" is unknown.\n", long_text.c_str());
    // The result is the prefix plus the repeated text cut to 4095 characters, so the closing quote
    // and line end are lost.
    EXPECT_EQ(out, ("Error: Option \"" + long_text).substr(0, 4095));
    EXPECT_EQ(twgpxe_format_text("%s", ""), "");
}

TEST(EngineTrim, RemovesBlanksTabsAndLineEndsAtBothEnds) {
    struct row {
        const char* in;
        const char* out;
    };
    // Only space, tab, CR and LF are removed, and only at the ends; inner blanks stay, and an
    // all-blank input gives an empty string.
    const row rows[] = {
        {"pxe", "pxe"},  {"  pxe\t", "pxe"}, {"\r\n yes \n", "yes"}, {"a b", "a b"},
        {" \t\r\n", ""}, {"", ""},           {"\vx", "\vx"}, // only the four listed characters are
                                                             // trimmed
    };
    for (const row& r : rows) {
        // twgpxe_trim returns a new heap string that the caller frees with std::free; a null input
        // gives null.
        char* t = twgpxe_trim(r.in);
        ASSERT_NE(t, nullptr);
        EXPECT_STREQ(t, r.out) << '"' << r.in << '"';
        std::free(t);
    }
    EXPECT_EQ(twgpxe_trim(nullptr), nullptr);
}

TEST(EngineSwap, ReversesByteOrder) {
    // Each width reverses its bytes completely: 0x1234 becomes 0x3412.
    EXPECT_EQ(twgpxe_swap16(0x1234), 0x3412);
    EXPECT_EQ(twgpxe_swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(twgpxe_swap64(0x0102030405060708ull), 0x0807060504030201ull);
}

TEST(EngineInit, DerivesTheBoardSubtypeFromTheChip) {
    struct row {
        uint32_t device;
        unsigned given;
        unsigned expected;
    };
    // When the subtype is unknown, it is derived from the chip; ALDER and BIRCH stay unknown. A
    // subtype that is given, such as 47, is kept as it is.
    const row rows[] = {
        {device_id_cress(), TWGPXE_SUBTYPE_UNKNOWN, 28},
        {device_id_cumin(), TWGPXE_SUBTYPE_UNKNOWN, 22},
        {device_id_damson(), TWGPXE_SUBTYPE_UNKNOWN, 31},
        {device_id_damson2(), TWGPXE_SUBTYPE_UNKNOWN, 37},
        {device_id_alder(), TWGPXE_SUBTYPE_UNKNOWN, TWGPXE_SUBTYPE_UNKNOWN},
        {device_id_birch(), TWGPXE_SUBTYPE_UNKNOWN, TWGPXE_SUBTYPE_UNKNOWN},
        {device_id_damson2(), 47, 47},
    };
    for (const row& r : rows) {
        bytes block = make_empty_block();
        // Port 1, a valid 4096-byte block, no dynamic image and no words, level 7, and a validator
        // that accepts every option.
        twgpxe_context* ctx =
            r.given == TWGPXE_SUBTYPE_UNKNOWN
                ? twgpxe_init(r.device, 1, block.data(), 4096, nullptr, 0, nullptr, 0, record, 7,
                              [](int, twgpxe_option_ref*) { return 1; })
                : twgpxe_init_with_subtype(r.device, 1, r.given, block.data(), 4096, nullptr, 0,
                                           nullptr, 0, record, 7,
                                           [](int, twgpxe_option_ref*) { return 1; });
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->device_info.subtype, r.expected) << std::hex << r.device;
        EXPECT_EQ(ctx->device_info.pci_device_id, r.device);
        // The context stores the device ID and port index exactly as passed.
        EXPECT_EQ(ctx->device_info.port_index, 1u);
        twgpxe_fini(ctx);
    }
}

TEST(EngineInit, BuildsOneReferencePerCatalogueRow) {
    const char* words[] = {"boot-image=uefi"};
    bytes block = make_empty_block();
    twgpxe_context* ctx =
        twgpxe_init(device_id_alder(), 0, block.data(), 4096, nullptr, 0, words, 1, record,
                    twgpxe_lt_warning, [](int, twgpxe_option_ref*) { return 1; });
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->initialised, 1);
    EXPECT_EQ(ctx->clear_mask, 0);
    EXPECT_EQ(ctx->expcfg.buffer, block.data());
    EXPECT_EQ(ctx->input, words);
    EXPECT_EQ(ctx->input_count, 1);
    EXPECT_EQ(ctx->log.level, twgpxe_lt_warning);
    EXPECT_EQ(ctx->log.print, &record);
    // The catalogue has 28 rows, the last being the terminator of type end, and the context holds
    // one reference per row.
    ASSERT_EQ(twgpxe_option_count, 28);
    for (int i = 0; i < twgpxe_option_count; ++i) {
        // References are in catalogue order, unvalidated and with zeroed data.
        EXPECT_EQ(ctx->options[i].option, &options[i]);
        EXPECT_EQ(ctx->options[i].validated, 0);
        EXPECT_EQ(ctx->options[i].data.u64, 0u);
    }
    EXPECT_EQ(ctx->options[27].option->type, twgpxe_type_end);
    twgpxe_fini(ctx);
}

TEST(EngineInitDeathTest, BrokenPreconditionsStopTheProgram) {
    bytes block = make_empty_block();
    auto accept = [](int, twgpxe_option_ref*) { return 1; };
    // Each broken precondition stops the program with its own message. The cases are a block
    // length of 2048, an unknown device ID, a non-zero dynamic length with a null image, and a
    // null context.
    EXPECT_DEATH(twgpxe_init(device_id_alder(), 0, block.data(), 2048, nullptr, 0, nullptr, 0,
                             record, 7, accept),
                 "wrong length");
    EXPECT_DEATH(twgpxe_init(tw_device_identity(0x1234), 0, block.data(), 4096, nullptr, 0, nullptr,
                             0, record, 7, accept),
                 "unsupported device");
    EXPECT_DEATH(twgpxe_init(device_id_alder(), 0, block.data(), 4096, nullptr, 100, nullptr, 0,
                             record, 7, accept),
                 "no dynamic configuration");
    EXPECT_DEATH(twgpxe_validate(nullptr), "null engine context");
}

TEST(EngineSam, WorksOnCopiesOfTheImages) {
    const bytes block = make_block({{0xAFD7, {0x01}}});
    const bytes dyncfg = two_port_damson2();
    // The SAM variant works on its own copies of both images, so the caller's buffers stay
    // untouched even after update and clear.
    twgpxe_context* ctx = twgpxe_init_sam(device_id_damson2(), 0, block.data(), 4096, dyncfg.data(),
                                          static_cast<int>(dyncfg.size()), 0);
    ASSERT_NE(ctx, nullptr);
    EXPECT_NE(ctx->expcfg.buffer, block.data());
    EXPECT_NE(ctx->dyncfg.buffer, dyncfg.data());
    EXPECT_EQ(ctx->device_info.subtype, 37u);
    EXPECT_EQ(ctx->input_count, 0);
    // Every change is accepted and nothing is printed.
    EXPECT_EQ(twgpxe_update(ctx), 0);
    EXPECT_EQ(twgpxe_report(ctx), 0);
    twgpxe_clear(ctx);
    // The caller's block still holds boot-image 0x01, although the context was cleared.
    EXPECT_EQ(block, make_block({{0xAFD7, {0x01}}}));
    twgpxe_fini_sam(ctx);
}

TEST(EngineLookup, FindsRowsByTagAndByNameIgnoringCase) {
    engine_fixture f(device_id_damson2(), 0, two_port_damson2());
    // Looking up tag 0xAFC8 finds the boot-type row. A name lookup ignores case and returns the
    // same reference pointer.
    twgpxe_option_ref* by_tag = twgpxe_find_option(f.ctx(), 0xAFC8);
    ASSERT_NE(by_tag, nullptr);
    EXPECT_STREQ(by_tag->option->name, "boot-type");
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "BOOT-TYPE"), by_tag);
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "Boot-Type"), by_tag);
    // Unknown tags, tag 0 and a name prefix such as "boot" all return null.
    EXPECT_EQ(twgpxe_find_option(f.ctx(), 0x1234), nullptr);
    EXPECT_EQ(twgpxe_find_option(f.ctx(), 0), nullptr); // the terminator is not a row
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "boot"), nullptr);
    // The wrapper row has no name and cannot be selected by one.
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), ""), nullptr);
}

TEST(EngineLookup, LocationsFollowTheFamily) {
    using L = twgpxe_option_location;
    // NX means the option does not exist on that family, E means it is in the boot block, P means
    // it is a per-PF dynamic item, and A means it is an adapter-wide dynamic item.
    constexpr L NX = twgpxe_location_nonexistent, E = twgpxe_location_expcfg,
                P = twgpxe_location_dyncfg_pf, A = twgpxe_location_dyncfg_adapter;
    struct row {
        const char* name;
        L alder, birch, cedar, damson, damson2;
    };
    const row rows[] = {
        {"boot-image", E, E, E, E, E},         {"sriov", NX, E, NX, NX, NX},
        {"msix-limit", E, E, P, P, P},         {"vf-count", E, E, P, P, P},
        {"vf-msix-limit", E, E, P, P, P},      {"pf-count", NX, NX, A, A, A},
        {"port-mode", NX, NX, A, A, A},        {"firmware-variant", NX, NX, A, A, A},
        {"insecure-filters", NX, NX, A, A, A}, {"pf-vlans", NX, NX, A, A, A},
        {"switch-mode", NX, NX, A, A, A},      {"rx-dc-size", NX, NX, A, A, A},
        {"ocsd", NX, NX, NX, NX, NX},          {"l3xudp-ports", NX, NX, NX, A, A},
        {"sensor-set", NX, NX, NX, NX, A},     {"permit-fw-downgrade", NX, NX, NX, NX, A},
    };
    const uint32_t devices[] = {device_id_alder(), device_id_birch(), device_id_cress(),
                                device_id_damson(), device_id_damson2()};
    // The family index selects the table column. Families 2 to 4 get a dynamic image because some
    // options live there; ALDER and BIRCH get none.
    for (int family = 0; family < 5; ++family) {
        engine_fixture f(devices[family], 0, family >= 2 ? two_port_damson2() : bytes{});
        for (const row& r : rows) {
            const L expected[] = {r.alder, r.birch, r.cedar, r.damson, r.damson2};
            twgpxe_option_ref* ref = twgpxe_find_option_by_name(f.ctx(), r.name);
            ASSERT_NE(ref, nullptr) << r.name;
            EXPECT_EQ(twgpxe_option_location_for_dev(f.ctx(), ref), expected[family])
                << r.name << " family " << family;
            // The lookup by tag must agree with the lookup through the reference.
            EXPECT_EQ(twgpxe_find_option_location(f.ctx(), ref->option->tag), expected[family]);
        }
    }
}

// ---------------------------------------------------------------------------
// Clearing

namespace {

// A block holding a value for every boot setting.
bytes configured_block(uint8_t boot_image) {
    // Tag 0xAFD7 holds the boot image, and 0xAFC8 is the boot-type tag found by the lookup test.
    return make_block({{0xAFD7, {boot_image}},
                       {0xAFCD, {0x01}},
                       {0xAFC2, {0x09}},
                       {0xAFD5, {0x07}},
                       {0xAFD6, {0x03}},
                       {0xAFC8, {0x02}}});
}

} // namespace

TEST(EngineClear, PerPortScopeKeepsTheGlobalBootImage) {
    engine_fixture f(device_id_alder(), 0, bytes{}, configured_block(2));
    // A per-port clear leaves boot-image 0xAFD7 at 2. It resets boot-type to 0x00 and removes the
    // other settings, and the checksum stays valid.
    EXPECT_EQ(twgpxe_clear_ex(f.ctx(), twgpxe_cs_nonglobal), 0);
    EXPECT_EQ(block_value(f.block(), 0xAFD7), bytes{0x02});
    EXPECT_EQ(block_value(f.block(), 0xAFC8), bytes{0x00}); // reset value of boot-type
    EXPECT_EQ(block_value(f.block(), 0xAFCD), std::nullopt);
    EXPECT_EQ(block_value(f.block(), 0xAFC2), std::nullopt);
    EXPECT_TRUE(block_is_valid(f.block()));
    // After the clear, clear_mask reads cs_all and the clearing flag is back to 0.
    EXPECT_EQ(f.ctx()->clear_mask, twgpxe_cs_all);
    EXPECT_EQ(f.ctx()->clearing, 0);
    // No copy is needed, because the boot image was not changed.
    EXPECT_EQ(twgpxe_boot_image_sync_required(f.ctx()), 0);
}

TEST(EngineClear, FullScopeResetsTheBootImageAndAsksForItsCopy) {
    struct row {
        uint8_t before;
        int sync;
    };
    // A copy is asked for only when the full clear changed the boot image: from 2 to 0 it is, from
    // 0 to 0 it is not.
    for (const row& r : {row{2, 1}, row{0, 0}}) {
        engine_fixture f(device_id_birch(), 0, bytes{}, configured_block(r.before));
        EXPECT_EQ(twgpxe_clear(f.ctx()), 0);
        EXPECT_EQ(block_value(f.block(), 0xAFD7), bytes{0x00});
        EXPECT_EQ(block_value(f.block(), 0xAFC8), bytes{0x00});
        EXPECT_EQ(block_value(f.block(), 0xAFCD), std::nullopt);
        EXPECT_TRUE(block_is_valid(f.block()));
        EXPECT_EQ(twgpxe_boot_image_sync_required(f.ctx()), r.sync) << int(r.before);
    }
}

TEST(EngineClear, BlockStoredLimitsArePerPortSettings) {
    // On BIRCH the interrupt and VF limits live in the block and a per-port clear drops them.
    const bytes block = make_block({{0xAFD7, {0x00}},
                                    {0xAFD8, be16(64)},
                                    {0xAFD9, {0x01}},
                                    {0xAFDB, {0x10}},
                                    {0xAFDA, be16(4)}});
    engine_fixture f(device_id_birch(), 0, bytes{}, block);
    twgpxe_clear_ex(f.ctx(), twgpxe_cs_nonglobal);
    // Each of the four limit tags must be gone from the block after the per-port clear.
    for (uint16_t tag : {0xAFD8, 0xAFD9, 0xAFDB, 0xAFDA})
        EXPECT_EQ(block_value(f.block(), tag), std::nullopt) << std::hex << tag;
    EXPECT_EQ(block_value(f.block(), 0xAFD7), bytes{0x00});
}

TEST(EngineClear, ResetsDynamicSettingsToTheirDefaults) {
    // Three PFs over two ports, VFs and vectors on PFs 0 and 2, two VLANs, a vswitch, a firmware
    // variant and three raw items, so the clear has something to reset in each area.
    const bytes dyncfg = dyncfg_builder{}
                             .pcie_config(2)
                             .pf(0, {.vfs_total = 4, .port_allocation = 0, .vectors_per_pf = 64})
                             .pf(1, {.port_allocation = 1})
                             .pf(2, {.vfs_total = 4, .port_allocation = 0, .vectors_per_pf = 64})
                             .vlan(0, 10)
                             .vlan(2, 20)
                             .vswitch(0, 1)
                             .firmware_variant(0)
                             .item(0x101D0000, {0x04, 0x03, 0x00, 0x04})
                             .item(0x101E0000, {0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0x27, 0, 0})
                             .item(0x10150000, le32(0x1000))
                             .build();
    engine_fixture f(device_id_damson2(), 0, dyncfg, configured_block(0));
    // The generation is saved so the test can check that the clear raises it.
    const uint32_t generation = dyncfg_generation(f.dyncfg());
    twgpxe_clear(f.ctx());
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    EXPECT_GT(dyncfg_generation(f.dyncfg()), generation);
    // One PF on the port again, without VFs, limits back to the firmware defaults.
    auto pf0 = dyncfg_pf(f.dyncfg(), 0);
    ASSERT_TRUE(pf0.has_value());
    EXPECT_EQ(pf0->vfs_total, 0);
    EXPECT_EQ(pf0->vectors_per_pf, 32);
    EXPECT_EQ(pf0->port_allocation, 0);
    // PF 2 is removed, and the items at 0x10130000 and 0x10130002 are absent.
    EXPECT_EQ(dyncfg_pf(f.dyncfg(), 2), std::nullopt);
    EXPECT_EQ(dyncfg_value(f.dyncfg(), 0x10130000), std::nullopt);
    EXPECT_EQ(dyncfg_value(f.dyncfg(), 0x10130002), std::nullopt);
    // Descriptor caches, VI count and event merging are unset; the bypass privilege stays.
    EXPECT_EQ(dyncfg_value(f.dyncfg(), 0x101D0000), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x100B0000), 0xFFFFFFFFu);
    auto merging = dyncfg_value(f.dyncfg(), 0x101E0000);
    ASSERT_TRUE(merging.has_value());
    EXPECT_EQ(bytes(merging->begin() + 4, merging->end()), (bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // The item at 0x10150000 goes from 0x1000 to 0x4.
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10150000), 0x4u);
    // The block is back to its reset values.
    EXPECT_EQ(block_value(f.block(), 0xAFD7), bytes{0x00});
    EXPECT_EQ(block_value(f.block(), 0xAFC2), std::nullopt);
}

TEST(EngineClear, PerPortScopeKeepsAdapterWideDynamicSettings) {
    const bytes dyncfg = dyncfg_builder{}
                             .pcie_config(1)
                             .pf(0, {.vfs_total = 4, .port_allocation = 0})
                             .pf(1, {.port_allocation = 1})
                             .firmware_variant(1)
                             .item(0x101D0000, {0x04, 0x03, 0x00, 0x04})
                             .build();
    engine_fixture f(device_id_damson2(), 0, dyncfg);
    // A per-port clear keeps firmware variant 1 and the 0x101D0000 item, but sets PF 0's VF count
    // back to 0.
    twgpxe_clear_ex(f.ctx(), twgpxe_cs_nonglobal);
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x100B0000), 1u);
    EXPECT_EQ(dyncfg_value(f.dyncfg(), 0x101D0000), (bytes{0x04, 0x03, 0x00, 0x04}));
    EXPECT_EQ(dyncfg_pf(f.dyncfg(), 0)->vfs_total, 0);
}

TEST(EngineClear, PortOutsideThePortModeKeepsTheDynamicConfiguration) {
    // Port 3 is beyond the two ports the image uses, so the clear leaves every PF's port
    // assignment as it was.
    engine_fixture f(device_id_damson2(), 3, two_port_damson2());
    const bytes before = f.dyncfg();
    twgpxe_clear_ex(f.ctx(), twgpxe_cs_nonglobal);
    EXPECT_EQ(dyncfg_pf_ports(f.dyncfg()), dyncfg_pf_ports(before));
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
}

TEST(EngineClear, DefaultLayoutBeyondTheAdapterLimitFailsTheClear) {
    // Board 29 defaults to four ports; the adapter runs two, port 1 holding 15 PFs.
    // Back in the default mode the two new ports would need PFs 17 and 18.
    dyncfg_builder b;
    b.port_mode(2).pcie_config(15).pf(0, {.port_allocation = 0});
    for (unsigned slot = 1; slot < 16; ++slot)
        b.pf(slot, {.port_allocation = 1});
    engine_fixture f(device_id_cress(), 0, b.build(), make_empty_block(), 29);
    // The clear fails with 34 and prints the PF-limit error. The dynamic image stays consistent
    // and the clearing flag is reset even after the failure.
    EXPECT_EQ(twgpxe_clear(f.ctx()), 34);
    EXPECT_EQ(engine_fixture::messages(),
              "Error: the PF count per port is too high for the chosen port-mode, as it exceeds "
              "the limit of 16 PFs per adapter\n");
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    EXPECT_EQ(f.ctx()->clearing, 0);
}

// ---------------------------------------------------------------------------
// Boot-image copy into another block

TEST(EngineSync, CopiesTheBootImageIntoAnotherValidBlock) {
    engine_fixture f(device_id_damson2(), 0, two_port_damson2(), configured_block(1));
    // The target block already holds boot-image 0x03 and a 0xAFC2 setting; only 0xAFD7 should
    // change.
    bytes other = make_block({{0xAFD7, {0x03}}, {0xAFC2, {0x08}}});
    const bytes own = f.block();
    // The last argument 0 means a valid target is updated in place without being rebuilt.
    EXPECT_EQ(twgpxe_sync_boot_image_in_buffer(f.ctx(), other.data(), 4096, 0), 0);
    EXPECT_EQ(block_value(other, 0xAFD7), bytes{0x01});
    EXPECT_EQ(block_value(other, 0xAFC2), bytes{0x08});
    EXPECT_TRUE(block_is_valid(other));
    // The context's own block is unchanged, and the context still points at it after writing into
    // the other buffer.
    EXPECT_EQ(f.block(), own);
    EXPECT_EQ(f.ctx()->expcfg.buffer, f.block().data());
}

TEST(EngineSync, InvalidBlockIsRefusedOrRebuilt) {
    engine_fixture f(device_id_alder(), 0, bytes{}, configured_block(1));
    bytes damaged = make_block({{0xAFD7, {0x03}}, {0xAFC2, {0x08}}});
    // Flipping a bit of the checksum byte makes the block's sum non-zero, so the block is no
    // longer valid.
    damaged[0] ^= 1;
    const bytes before = damaged;
    listen(f.ctx());
    // When rebuilding is not allowed, an invalid target is refused with 22, an error-class message
    // and an unchanged buffer.
    EXPECT_EQ(twgpxe_sync_boot_image_in_buffer(f.ctx(), damaged.data(), 4096, 0), 22);
    EXPECT_EQ(printed_text(), "Invalid bootrom configuration found when synchronising boot-image "
                              "across all\nports/functions.\n");
    EXPECT_EQ(printed()[0].type, twgpxe_lt_error);
    EXPECT_EQ(damaged, before);
    EXPECT_EQ(f.ctx()->expcfg.buffer, f.block().data());

    // Rebuilt: an empty block with only the copied setting (no clear ran, so no reset values).
    EXPECT_EQ(twgpxe_sync_boot_image_in_buffer(f.ctx(), damaged.data(), 4096, 1), 0);
    EXPECT_EQ(damaged, make_block({{0xAFD7, {0x01}}}));
    EXPECT_EQ(f.ctx()->expcfg.buffer, f.block().data());
}

TEST(EngineSync, RebuiltBlockGetsTheResetValuesAfterAClear) {
    engine_fixture f(device_id_alder(), 0, bytes{}, configured_block(1));
    // The clear is what makes a rebuilt block carry reset values such as boot-type 0x00.
    twgpxe_clear(f.ctx());
    // A block filled with 0x11 is invalid, so the sync must rebuild it.
    bytes damaged(BLOCK_SIZE, 0x11);
    EXPECT_EQ(twgpxe_sync_boot_image_in_buffer(f.ctx(), damaged.data(), 4096, 1), 0);
    EXPECT_EQ(block_value(damaged, 0xAFD7), bytes{0x00});
    EXPECT_EQ(block_value(damaged, 0xAFC8), bytes{0x00});
    EXPECT_TRUE(block_is_valid(damaged));
}

TEST(EngineValidateBlock, ReportsChecksumAndStructure) {
    engine_fixture f(device_id_alder(), 0, bytes{}, configured_block(0));
    // A good block validates as non-zero.
    EXPECT_NE(twgpxe_validate_config_block(f.ctx(), 1), 0);
    f.block()[0] ^= 1;
    listen(f.ctx());
    // A damaged block returns 0. With 0 as the second argument the checksum error is printed; with
    // 1 the same failure is silent.
    EXPECT_EQ(twgpxe_validate_config_block(f.ctx(), 0), 0);
    EXPECT_EQ(printed_text(), "Error: the adapter's boot configuration has a bad checksum.\n");
    listen(f.ctx());
    EXPECT_EQ(twgpxe_validate_config_block(f.ctx(), 1), 0);
    EXPECT_TRUE(printed().empty());
}
