// Configuration report: the listing per family against golden texts, the value
// formats, the links between rows and the cold-reboot alert.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/messages.h"
#include "twgpxe/options.h"
#include "twgpxe/report.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"

using namespace twtest;

namespace {

std::string read_fixture(const std::string& name) {
    // Binary mode keeps the fixture's line endings byte for byte. A missing file fails the test
    // and returns an empty text, so the comparison after it fails too.
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/tests/data/engine/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a port shows with one PF on each of its two ports, as a new adapter comes.
bytes two_port_adapter() {
    return dyncfg_builder{}
        .pcie_config(1)
        .pf(0, {.port_allocation = 0})
        .pf(1, {.port_allocation = 1})
        .build();
}

// Four PFs, one per port in slot order, with port mode 4 and pcie_config 3.
bytes four_ports_one_pf_each() {
    dyncfg_builder b;
    b.port_mode(4).pcie_config(3);
    for (unsigned slot = 0; slot < 4; ++slot)
        b.pf(slot, {.port_allocation = static_cast<uint8_t>(slot)});
    return b.build();
}

struct family_case {
    const char* family;
    uint32_t (*device)();
    // Chooses whether the fresh case starts from two_port_adapter or from no dynamic configuration
    // at all.
    bool has_dyncfg;
    unsigned configured_subtype;    // board of the configured port
    // Null for families without a dynamic configuration, which then start from empty bytes.
    bytes (*configured_dyncfg)();   // its starting dynamic configuration
    std::vector<std::string> words; // given to the configured port
};

// Each family is configured with a spread of its own options; damson2 starts four-port on board 47
// and is switched to two ports.
const family_case families[] = {
    {"alder",
     device_id_alder,
     false,
     0xFFFFFFFFu,
     nullptr,
     {"boot-image=all", "link-speed=1g", "linkup-delay=1", "banner-delay=0", "bootskip-delay=10",
      "boot-type=disabled", "msix-limit=64", "vf-count=1", "vf-msix-limit=4"}},
    {"birch",
     device_id_birch,
     false,
     0xFFFFFFFFu,
     nullptr,
     {"boot-image=optionrom", "sriov=enabled", "vf-count=15", "vf-msix-limit=8", "msix-limit=128",
      "link-speed=100m"}},
    {"cedar",
     device_id_cress,
     true,
     0xFFFFFFFFu,
     two_port_adapter,
     {"boot-image=uefi", "pf-count=2", "switch-mode=partitioning", "pf-vlans=100,200",
      "vf-msix-limit=16", "msix-limit=64", "insecure-filters=enabled", "mac-spoofing=disabled",
      "rx-dc-size=16", "event-merge-timeout=0"}},
    {"damson",
     device_id_damson,
     true,
     0xFFFFFFFFu,
     two_port_adapter,
     {"firmware-variant=l3xudp", "l3xudp-ports=4789,0", "boot-image=all", "link-speed=10g",
      "change-mac=enabled", "tx-dc-size=8", "vi-count=512", "msix-limit=16"}},
    // A board that takes four ports or two, in four-port mode.
    {"damson2",
     device_id_damson2,
     true,
     47,
     four_ports_one_pf_each,
     {"port-mode=[1x50G][1x50G]", "pf-count=2", "switch-mode=partitioning", "firmware-variant=dpdk",
      "permit-fw-downgrade=yes", "boot-image=optionrom", "boot-type=disabled", "bootskip-delay=1"}},
};

} // namespace

// Parameterized by family_case; each family runs both tests below against its own golden texts.
class EngineFamilyReport : public ::testing::TestWithParam<family_case> {};

TEST_P(EngineFamilyReport, FreshConfiguration) {
    const family_case& c = GetParam();
    // Fresh uses port 0, the default block and no words; every family with a dynamic configuration
    // starts here from the two-port adapter, whatever configured_dyncfg is.
    engine_fixture f(c.device(), 0, c.has_dyncfg ? two_port_adapter() : bytes{});
    EXPECT_EQ(twgpxe_report(f.ctx()), 0);
    EXPECT_EQ(engine_fixture::messages(),
              read_fixture(std::string("report_") + c.family + "_fresh.txt"));
}

TEST_P(EngineFamilyReport, ConfiguredPort) {
    const family_case& c = GetParam();
    engine_fixture f(c.device(), 0, c.configured_dyncfg ? c.configured_dyncfg() : bytes{},
                     make_empty_block(), c.configured_subtype, c.words);
    // ASSERT, so a failed update ends the case before any report is compared.
    ASSERT_EQ(twgpxe_update(f.ctx()), 0) << engine_fixture::messages();
    if (c.has_dyncfg) {
        EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    }
    EXPECT_TRUE(block_is_valid(f.block()));
    // Drops the update's output, such as notes, so only the report is compared with the golden
    // text.
    engine_fixture::take_messages();
    EXPECT_EQ(twgpxe_report(f.ctx()), 0);
    EXPECT_EQ(engine_fixture::messages(),
              read_fixture(std::string("report_") + c.family + "_configured.txt"));
}

INSTANTIATE_TEST_SUITE_P(Families, EngineFamilyReport, ::testing::ValuesIn(families),
                         [](const ::testing::TestParamInfo<family_case>& param_info) {
                             // Each case is named after its family string.
                             return std::string(param_info.param.family);
                         });

namespace {

// Prefix and label column of a report line: values start in column 41.
std::string columns(int level, const std::string& text) {
    // Two spaces per nesting level, then the label, padded to 40 characters; longer lines are left
    // as they are, and the value then follows straight on. For level 1 and "Lone setting": 2 + 12
    // = 14 characters, padded with 26 spaces.
    std::string line(static_cast<size_t>(2 * level), ' ');
    line += text;
    if (line.size() < 40)
        line.resize(40, ' ');
    return line;
}

std::string label(int level, const std::string& text, const std::string& value) {
    return columns(level, text) + value + "\n";
}

// A standalone row printed on every family, linked to nothing unless told.
twgpxe_option_data lone_row(twgpxe_option_type type) {
    // Tag 0x1234, no setter, and no sibling or child link unless a test sets one.
    twgpxe_option_data row{};
    row.type = type;
    for (auto& l : row.locations)
        l = twgpxe_location_expcfg;
    row.name = "lone";
    row.tag = 0x1234;
    row.description = "Lone setting";
    row.bool_true_description = "";
    row.value_units = "";
    row.value_description = "";
    row.help_text = "";
    row.sibling_tag = TWGPXE_NO_TAG;
    row.child_tag = TWGPXE_NO_TAG;
    return row;
}

} // namespace

TEST(EngineReport, ValueFormatsByType) {
    // Value 1 appears twice and the listing takes the first row, Red; value 5 has no row.
    static const twgpxe_enum_data colours[] = {{1, "red", "Red", 0},
                                               {1, "crimson", "Crimson", 1},
                                               {2, "blue", "Blue", 0},
                                               {0, nullptr, nullptr, 0}};
    // A single row with an empty name: value 9 matches no value yet prints Whatever, so this row
    // serves any value.
    static const twgpxe_enum_data anything[] = {{0, "", "Whatever", 0}, {0, nullptr, nullptr, 0}};
    struct row {
        twgpxe_option_type type;
        const char* units;
        const char* true_text;
        const twgpxe_enum_data* symbols;
        int password;
        twgpxe_option_value value;
        std::string expected; // value column, line end included
    };
    // Strings break after 39 characters and continue under the value column: text45 splits after
    // its first 39, text40 leaves a lone "0", and text39 fits on one line.
    char text45[] = "100,200,300,400,500,600,700,800,900,1000,1100";
    char text40[] = "1234567890123456789012345678901234567890";
    char text39[] = "123456789012345678901234567890123456789";
    char secret[] = "abc";
    char empty[] = "";
    const std::string indent(40, ' ');
    // Unit names take an "s" unless the value is 1. Enum values with no row print the number plus
    // "(unexpected value)", so 0x102 prints as 258. A null string prints the label with no line
    // end at all, an empty one only the line end, and a password one star per character.
    const row rows[] = {
        {twgpxe_type_bool, "", "", nullptr, 0, {.byte = 1}, "Enabled\n"},
        {twgpxe_type_bool, "", "", nullptr, 0, {.byte = 0}, "Disabled\n"},
        {twgpxe_type_int8, "second", "", nullptr, 0, {.byte = 1}, "1 second\n"},
        {twgpxe_type_int8, "second", "", nullptr, 0, {.byte = 0}, "0 seconds\n"},
        {twgpxe_type_int8, "", "", nullptr, 0, {.byte = 255}, "255\n"},
        {twgpxe_type_uint16, "", "", nullptr, 0, {.u16 = 65535}, "65535\n"},
        {twgpxe_type_uint32,
         "nanosecond",
         "",
         nullptr,
         0,
         {.u32 = 4294967295u},
         "4294967295 nanoseconds\n"},
        {twgpxe_type_uint64,
         "",
         "",
         nullptr,
         0,
         {.u64 = 18446744073709551615ull},
         "18446744073709551615\n"},
        {twgpxe_type_enum, "", "", colours, 0, {.byte = 1}, "Red\n"}, // first row of the value
        {twgpxe_type_enum, "", "", colours, 0, {.byte = 2}, "Blue\n"},
        {twgpxe_type_enum, "", "", colours, 0, {.byte = 5}, "5 (unexpected value)\n"},
        {twgpxe_type_enum16, "", "", colours, 0, {.u16 = 0x102}, "258 (unexpected value)\n"},
        {twgpxe_type_enum32,
         "",
         "",
         colours,
         0,
         {.u32 = 0xFFFFFFFF},
         "4294967295 (unexpected value)\n"},
        {twgpxe_type_enum, "", "", anything, 0, {.byte = 9}, "Whatever\n"},
        {twgpxe_type_string,
         "",
         "",
         nullptr,
         0,
         {.string = text45},
         "100,200,300,400,500,600,700,800,900,100\n" + indent + "0,1100\n"},
        {twgpxe_type_string,
         "",
         "",
         nullptr,
         0,
         {.string = text40},
         "123456789012345678901234567890123456789\n" + indent + "0\n"},
        {twgpxe_type_string,
         "",
         "",
         nullptr,
         0,
         {.string = text39},
         "123456789012345678901234567890123456789\n"},
        {twgpxe_type_string, "", "", nullptr, 0, {.string = empty}, "\n"},
        {twgpxe_type_string, "", "", nullptr, 0, {.string = nullptr}, ""},
        {twgpxe_type_string, "", "", nullptr, 1, {.string = secret}, "***\n"},
        {twgpxe_type_ipv4, "", "", nullptr, 0, {.ip_address = 0xC0A80A01}, "192.168.10.1\n"},
        {twgpxe_type_tristate, "", "", nullptr, 0, {.i16 = -1}, "Default\n"},
        {twgpxe_type_tristate, "", "", nullptr, 0, {.i16 = 0}, "Disabled\n"},
        {twgpxe_type_tristate, "", "", nullptr, 0, {.i16 = 1}, "Enabled\n"},
    };
    engine_fixture f(device_id_alder(), 0, bytes{});
    for (const row& r : rows) {
        twgpxe_option_data option = lone_row(r.type);
        option.value_units = r.units;
        option.bool_true_description = r.true_text;
        option.enum_data = r.symbols;
        option.password = r.password;
        // The ref borrows this iteration's row; the option is not one of the context's own.
        twgpxe_option_ref ref{&option, 0, 0, r.value};
        listen(f.ctx());
        // Level 1 gives the two-space indent matched by columns(1, ...), and every line is a
        // normal message.
        EXPECT_EQ(twgpxe_report_option(f.ctx(), &ref, 1), 0);
        EXPECT_EQ(printed_text(), columns(1, "Lone setting") + r.expected) << r.expected;
        for (const message& m : printed())
            EXPECT_EQ(m.type, twgpxe_lt_normal);
    }
}

TEST(EngineReport, BooleanWithItsOwnTextsHasNoLabel) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data option = lone_row(twgpxe_type_bool);
    option.bool_true_description = "Wake on LAN is on";
    // A boolean with its own true text prints one line with no value column: that text when set,
    // the description when clear. Level 2 gives four spaces.
    for (uint8_t value : {1, 0}) {
        twgpxe_option_ref ref{&option, 0, 0, {.byte = value}};
        listen(f.ctx());
        twgpxe_report_option(f.ctx(), &ref, 2);
        EXPECT_EQ(printed_text(), value ? "    Wake on LAN is on\n" : "    Lone setting\n");
    }
}

TEST(EngineReport, PasswordShowsAtLeastTheMinimumOfStars) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data option = lone_row(twgpxe_type_string);
    option.password = 1;
    // lower_limit sets a floor on the star count, so "abc" prints six stars rather than three.
    option.lower_limit = 6;
    char secret[] = "abc";
    twgpxe_option_ref ref{&option, 0, 0, {.string = secret}};
    listen(f.ctx());
    twgpxe_report_option(f.ctx(), &ref, 1);
    EXPECT_EQ(printed_text(), label(1, "Lone setting", "******"));
}

TEST(EngineReport, LongLabelsPushTheValueRight) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data option = lone_row(twgpxe_type_int8);
    option.description = "A label that is longer than the whole label column";
    twgpxe_option_ref ref{&option, 0, 0, {.byte = 3}};
    listen(f.ctx());
    twgpxe_report_option(f.ctx(), &ref, 1);
    // The label already passes column 40, so the value 3 follows it with no space.
    EXPECT_EQ(printed_text(), "  A label that is longer than the whole label column3\n");
}

TEST(EngineReport, EnumerationWithoutSymbolsIsAnError) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data option = lone_row(twgpxe_type_enum);
    twgpxe_option_ref ref{&option, 0, 0, {.byte = 3}};
    listen(f.ctx());
    // With no enum_data the value cannot be named; the third message, an error, stands in the
    // value column.
    twgpxe_report_option(f.ctx(), &ref, 1);
    ASSERT_EQ(printed().size(), 3u);
    EXPECT_EQ(printed()[2].text, "<enumeration?>\n");
    EXPECT_EQ(printed()[2].type, twgpxe_lt_error);
}

TEST(EngineReport, BrokenLinksAreReported) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data missing_child = lone_row(twgpxe_type_int8);
    missing_child.child_tag = 0x4242;
    twgpxe_option_ref child_ref{&missing_child, 0, 0, {.byte = 1}};
    listen(f.ctx());
    // A child tag that matches no row prints its error right after the row's line, with no line
    // end, and the call still returns 0.
    EXPECT_EQ(twgpxe_report_option(f.ctx(), &child_ref, 1), 0);
    EXPECT_EQ(printed_text(), label(1, "Lone setting", "1") + "Child tag 4242 not found");
    EXPECT_EQ(printed().back().type, twgpxe_lt_error);

    twgpxe_option_data missing_sibling = lone_row(twgpxe_type_int8);
    missing_sibling.sibling_tag = 0xBEEF;
    twgpxe_option_ref sibling_ref{&missing_sibling, 0, 0, {.byte = 1}};
    listen(f.ctx());
    // A missing sibling makes the call return 3; tags print in lowercase hex.
    EXPECT_EQ(twgpxe_report_option(f.ctx(), &sibling_ref, 2), 3);
    EXPECT_EQ(printed_text(), label(2, "Lone setting", "1") + "Sibling tag beef not found");

    // A child listing that fails makes its parent's listing fail with 1: the parent's
    // child is a context row whose sibling link is made to point nowhere.
    twgpxe_option_ref* boot_type = twgpxe_find_option(f.ctx(), 0xAFC8);
    twgpxe_option_data broken_boot_type = *boot_type->option;
    broken_boot_type.sibling_tag = 0xBEEF;
    const twgpxe_option_data* original = boot_type->option;
    boot_type->option = &broken_boot_type;
    twgpxe_option_data parent = lone_row(twgpxe_type_int8);
    parent.child_tag = 0xAFC8;
    twgpxe_option_ref parent_ref{&parent, 0, 0, {.byte = 1}};
    listen(f.ctx());
    EXPECT_EQ(twgpxe_report_option(f.ctx(), &parent_ref, 1), 1);
    // Restores the context's row before broken_boot_type, a local, goes out of scope.
    boot_type->option = original;
}

TEST(EngineReport, ChildrenOfARowTheFamilyLacksAreListedOnTheirOwn) {
    // A parent that exists on no family, with a condition that says no.
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_data parent = lone_row(twgpxe_type_enum);
    for (auto& l : parent.locations)
        l = twgpxe_location_nonexistent;
    parent.child_tag = 0xAFC8; // boot-type, in the block on every family
    parent.show_children_condition = [](uint8_t) { return 0; };
    twgpxe_option_ref ref{&parent, 0, 0, {.byte = 0}};
    listen(f.ctx());
    EXPECT_EQ(twgpxe_report_option(f.ctx(), &ref, 1), 0);
    // The parent's own line is absent, yet boot-type is listed at level 2 with the block's value,
    // despite the condition saying no.
    EXPECT_EQ(printed_text(), label(2, "Boot type", "PXE"));
    // The same parent on a family where it exists keeps its children hidden.
    for (auto& l : parent.locations)
        l = twgpxe_location_expcfg;
    // With symbols set, byte 0 shows as PXE on the parent's line, and the condition now hides the
    // child.
    parent.enum_data = twgpxe_boot_type_enum;
    listen(f.ctx());
    EXPECT_EQ(twgpxe_report_option(f.ctx(), &ref, 1), 0);
    EXPECT_EQ(printed_text(), label(1, "Lone setting", "PXE"));
}

TEST(EngineReport, BootSettingsShowOnlyWhileTheOptionRomIsOffered) {
    struct row {
        uint8_t boot_image;
        bool children;
    };
    // Boot image values 0 and 1 list the boot settings beneath it, while 2 and 3 hide them; "Link
    // speed" is one of those children.
    for (const row& r : {row{0, true}, row{1, true}, row{2, false}, row{3, false}}) {
        engine_fixture f(device_id_alder(), 0, bytes{}, make_block({{0xAFD7, {r.boot_image}}}));
        EXPECT_EQ(twgpxe_report(f.ctx()), 0);
        EXPECT_EQ(engine_fixture::messages().find("Link speed") != std::string::npos, r.children)
            << int(r.boot_image);
    }
}

TEST(EngineReport, ShowsTheOptionRomSettingsExample) {
    engine_fixture f(device_id_alder(), 0, bytes{}, make_block({{0xAFD7, {0x00}}}));
    EXPECT_EQ(twgpxe_report(f.ctx()), 0);
    const std::string expected =
        label(1, "Boot image", "Option ROM and UEFI") +
        label(2, "Link speed", "Negotiated automatically") +
        label(2, "Link-up delay time", "5 seconds") + label(2, "Banner delay time", "2 seconds") +
        label(2, "Boot skip delay time", "5 seconds") + label(2, "Boot type", "PXE");
    // Only the start of the report is compared, since the listing goes on after boot-type.
    EXPECT_EQ(engine_fixture::messages().substr(0, expected.size()), expected);
}

TEST(EngineReport, PortOutsideThePortModeIsNotListed) {
    // Port 2 lies outside the two-port layout, so the whole report is this one line and still
    // returns 0.
    engine_fixture f(device_id_damson2(), 2, two_port_adapter());
    EXPECT_EQ(twgpxe_report(f.ctx()), 0);
    EXPECT_EQ(engine_fixture::messages(),
              "  This port is not enabled in the current configuration.\n");
}

TEST(EngineReport, UnmappedPortModeIsAnUnexpectedValue) {
    // Stored mode 6 is a three-port mode with no option value on DAMSON2.
    const bytes dyncfg = dyncfg_builder{}
                             .port_mode(6)
                             .pcie_config(2)
                             .pf(0, {.port_allocation = 0})
                             .pf(1, {.port_allocation = 1})
                             .pf(2, {.port_allocation = 2})
                             .build();
    // The unmapped stored mode is shown as a number with the unexpected-value text instead of
    // failing the report.
    engine_fixture f(device_id_damson2(), 0, dyncfg);
    EXPECT_EQ(twgpxe_report(f.ctx()), 0);
    EXPECT_NE(engine_fixture::messages().find(label(1, "Port mode", "5 (unexpected value)")),
              std::string::npos)
        << engine_fixture::messages();
}

TEST(EngineReport, DowngradePermissionShowsOnlyWhenGranted) {
    for (bool granted : {false, true}) {
        dyncfg_builder b;
        b.pcie_config(1).pf(0, {.port_allocation = 0}).pf(1, {.port_allocation = 1});
        if (granted)
            b.item(0x102D0000, {});
        engine_fixture f(device_id_damson2(), 0, b.build());
        EXPECT_EQ(twgpxe_report(f.ctx()), 0);
        const std::string& text = engine_fixture::messages();
        // Both runs must contain a line of nothing but the 40-character padding; only the granted
        // run lists the downgrade row.
        EXPECT_NE(text.find("\n" + std::string(40, ' ') + "\n"), std::string::npos);
        EXPECT_EQ(text.find("Allow downgrade to legacy firmware") != std::string::npos, granted);
    }
}

TEST(EngineReport, ColdRebootAlertFollowsTheKeysGiven) {
    struct row {
        std::vector<std::string> words;
        bool alert;
    };
    // The alert follows the keys given, not whether values change: boot-image, change-mac and
    // vi-count never raise it. PORT-MODE in capitals shows keys are matched in any case.
    const row rows[] = {
        {{"boot-image=all"}, false},
        {{}, false},
        {{"vf-count=0"}, true}, // the current value, still an alert
        {{"boot-image=all", "PORT-MODE=default"}, true},
        {{"insecure-filters=default"}, true},
        {{"permit-fw-downgrade=no"}, true},
        {{"change-mac=default", "vi-count=1024"}, false},
    };
    const std::string alert =
        "\nAlert: A cold reboot is required as a result of this configuration change!\n";
    for (const row& r : rows) {
        engine_fixture f(device_id_damson2(), 0, two_port_adapter(), make_empty_block(),
                         0xFFFFFFFFu, r.words);
        listen(f.ctx());
        EXPECT_EQ(twgpxe_report(f.ctx()), 0);
        const std::string text = printed_text();
        // The alert must close the output; a text shorter than the alert cannot end with it.
        const bool shown = text.size() >= alert.size() &&
                           text.compare(text.size() - alert.size(), alert.size(), alert) == 0;
        EXPECT_EQ(shown, r.alert) << (r.words.empty() ? "" : r.words[0]);
        if (shown) {
            // The alert is the last message and is a warning.
            EXPECT_EQ(printed().back().type, twgpxe_lt_warning);
        }
    }
}

TEST(EngineReport, CorruptBlockIsReportedAfterTheFailedRead) {
    engine_fixture f(device_id_alder(), 0, bytes{}, bytes(BLOCK_SIZE, 0));
    listen(f.ctx());
    // A zero-filled block fails to read, and the report returns that read's 2 after printing the
    // corrupt-configuration text.
    EXPECT_EQ(twgpxe_report(f.ctx()), 2);
    EXPECT_EQ(printed_text(),
              "Error: The boot configuration is corrupted.\n"
              "       Please clear the configuration and then re-enter your settings.\n");
}

TEST(EngineReportDeathTest, NestingBeyondTheLabelColumnStopsTheProgram) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    // Level 20 means 40 spaces of indent, which already fills the label column, so the call
    // aborts.
    EXPECT_DEATH(twgpxe_report_option(f.ctx(), &f.ctx()->options[0], 20), "nested too deeply");
}
