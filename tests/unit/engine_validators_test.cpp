// Value validation: every type's parser and every refusal message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/images.h"
#include "twgpxe/options.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"
#include "twgpxe/validators.h"

using namespace twtest;

namespace {

// The accepted boolean words exactly as a refusal prints them, including the line break and
// seven-space indent. bool_error and the tristate test both build on this text, so a change to the
// engine's wording needs changing here only once.
const std::string bool_words = "true, on, enable, enabled, yes, 1, or,\n"
                               "       false, off, disable, disabled, no, 0";

// Builds the exact refusal for a boolean option. The wording "is not a valid for option" is what
// the tests require byte for byte, so it is kept as the engine prints it.
std::string bool_error(const std::string& value, const std::string& name) {
    return "Error: " + value + " is not a valid for option " + name +
           ". Expected one of:\n       " + bool_words + "\n";
}

// Builds the exact refusal for a number outside its limits, where range is the printed "min to
// max" text, for example "0 to 255" for linkup-delay.
std::string range_error(const std::string& value, const std::string& name, const char* range) {
    return "Error: " + value + " is not a valid for option " + name +
           ".\n       It must be a number in the range " + range + " (inclusive)\n";
}

// A DAMSON2 context, where every catalogue row but ocsd and sriov exists.
struct validation : ::testing::Test {
    // Each test gets a fresh DAMSON2 engine with an empty dynamic configuration, so a value stored
    // by one test is not seen by the next.
    engine_fixture f{device_id_damson2(), 0, make_empty_dyncfg()};

    // A row that is not found is recorded as a failure naming the option, but the null is still
    // returned, and callers go on to use it.
    twgpxe_option_ref* ref(const char* name) {
        twgpxe_option_ref* r = twgpxe_find_option_by_name(f.ctx(), name);
        EXPECT_NE(r, nullptr) << name;
        return r;
    }
    // Discards anything printed by earlier steps first, so messages() afterwards holds only what
    // this one validation printed.
    int validate(const char* name, const char* value) {
        engine_fixture::take_messages();
        return twgpxe_validate_option(f.ctx(), value, ref(name));
    }
};

} // namespace

// Each row gives the text, the expected return (0 accepted, 34 refused), what data.u64 must hold
// afterwards and the range the refusal prints. The member is zeroed before each call, so a refused
// value must leave it at 0.
TEST_F(validation, NumbersWithinTheRowLimits) {
    struct row {
        const char* name;
        const char* value;
        int rc;
        uint64_t stored;
        const char* range; // for the refusal message
    };
    // The rows probe each limit and one past it. linkup-delay takes 0 and 255 but not 256 or -1,
    // pf-count refuses 0 because its lower limit is 1, and a 20-digit value beyond 64 bits gets
    // the same range message instead of wrapping.
    const row rows[] = {
        {"linkup-delay", "0", 0, 0, nullptr},
        {"linkup-delay", "255", 0, 255, nullptr},
        {"linkup-delay", " 7", 0, 7, nullptr}, // leading white space is allowed
        {"linkup-delay", "256", 34, 0, "0 to 255"},
        {"linkup-delay", "-1", 34, 0, "0 to 255"},
        {"linkup-delay", "5s", 34, 0, "0 to 255"},
        {"linkup-delay", "5 ", 34, 0, "0 to 255"}, // trailing white space is not
        {"linkup-delay", "+", 34, 0, "0 to 255"},
        {"pf-count", "1", 0, 1, nullptr},
        {"pf-count", "16", 0, 16, nullptr},
        {"pf-count", "0", 34, 0, "1 to 16"},
        {"pf-count", "17", 34, 0, "1 to 16"},
        {"vf-count", "127", 0, 127, nullptr},
        {"vf-count", "128", 34, 0, "0 to 127"},
        {"vi-count", "+12", 0, 12, nullptr},
        {"vi-count", "2049", 34, 0, "1 to 2048"},
        {"event-merge-timeout", "250000", 0, 250000, nullptr},
        {"event-merge-timeout", "250001", 34, 0, "0 to 250000"},
        {"event-merge-timeout", "99999999999999999999", 34, 0, "0 to 250000"}, // beyond 64 bits
        {"sensor-set", "1", 0, 1, nullptr},
        {"sensor-set", "2", 34, 0, "0 to 1"},
    };
    for (const row& r : rows) {
        twgpxe_option_ref* option = ref(r.name);
        // Zeroing the whole union lets the check below show both the stored number and that a
        // refusal stored nothing.
        option->data.u64 = 0;
        EXPECT_EQ(validate(r.name, r.value), r.rc) << r.name << "=" << r.value;
        EXPECT_EQ(option->data.u64, r.stored) << r.name << "=" << r.value;
        // An accepted value must print nothing, so the expected text is empty whenever the row has
        // no range.
        EXPECT_EQ(engine_fixture::messages(),
                  r.range ? range_error(r.value, r.name, r.range) : std::string())
            << r.name << "=" << r.value;
    }
}

// The union is filled with a bit pattern first. Reading back byte for banner-delay and u16 for
// pf-count shows each value is stored in the member of its row's own width.
TEST_F(validation, NumbersFillOnlyTheMemberOfTheirType) {
    twgpxe_option_ref* delay = ref("banner-delay");
    delay->data.u64 = 0xAAAAAAAAAAAAAAAAull;
    EXPECT_EQ(validate("banner-delay", "9"), 0);
    EXPECT_EQ(delay->data.byte, 9);
    twgpxe_option_ref* pfs = ref("pf-count");
    pfs->data.u64 = 0;
    EXPECT_EQ(validate("pf-count", "16"), 0);
    EXPECT_EQ(pfs->data.u16, 16);
}

// The row is built by hand, so both its limits stay at zero. Zero limits mean the type's whole
// range: 18446744073709551615 is taken, and one more is refused.
TEST(EngineValidators, NumbersWithoutAnUpperLimitUseTheTypeMaximum) {
    // uint64 rows with min and max 0 accept the whole 64-bit range.
    twgpxe_option_data row{};
    row.type = twgpxe_type_uint64;
    row.name = "big";
    twgpxe_option_ref ref{&row, 0, 0, {}};
    engine_fixture f(device_id_alder(), 0, bytes{});
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "18446744073709551615", &ref), 0);
    EXPECT_EQ(ref.data.u64, UINT64_MAX);
    // 18446744073709551616 is 2^64, one past UINT64_MAX. It must be refused as out of range, not
    // read as 0.
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "18446744073709551616", &ref), 34);
    EXPECT_EQ(engine_fixture::take_messages(),
              range_error("18446744073709551616", "big", "0 to 18446744073709551615"));
    // The same row switched to uint32 narrows both the accepted range and the printed range to 0
    // to 4294967295.
    row.type = twgpxe_type_uint32;
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "4294967296", &ref), 34);
    EXPECT_EQ(engine_fixture::take_messages(), range_error("4294967296", "big", "0 to 4294967295"));
}

// A BIRCH device is used because sriov exists there and not on the DAMSON2 fixture. The 9 written
// before each row is a value no boolean word yields, so a refused word must leave it in place.
TEST(EngineValidators, BooleanWords) {
    engine_fixture f(device_id_birch(), 0, bytes{});
    twgpxe_option_ref* sriov = twgpxe_find_option_by_name(f.ctx(), "sriov");
    struct row {
        const char* value;
        int rc;
        uint8_t stored;
    };
    // Case is ignored and blanks on both sides are trimmed (" yes ", "\t0\n"). Near misses such as
    // "yess", and numbers other than 0 and 1, are refused.
    const row rows[] = {
        {"Enabled", 0, 1}, {" yes ", 0, 1}, {"1", 0, 1},     {"TRUE", 0, 1},  {"on", 0, 1},
        {"enable", 0, 1},  {"off", 0, 0},   {"No", 0, 0},    {"\t0\n", 0, 0}, {"disabled", 0, 0},
        {"auto", 34, 9},   {"2", 34, 9},    {"yess", 34, 9},
    };
    for (const row& r : rows) {
        sriov->data.byte = 9;
        engine_fixture::take_messages();
        EXPECT_EQ(twgpxe_validate_option(f.ctx(), r.value, sriov), r.rc) << '"' << r.value << '"';
        EXPECT_EQ(sriov->data.byte, r.stored) << '"' << r.value << '"';
        // Only a refusal prints, and it repeats the value exactly as given, blanks included.
        EXPECT_EQ(engine_fixture::messages(), r.rc ? bool_error(r.value, "sriov") : "");
    }
}

// A tristate option takes the boolean words plus default, auto and -1, and all three of those
// store -1 in the signed 16-bit member. The preset 5 is a value no word produces.
TEST_F(validation, TristateWords) {
    struct row {
        const char* value;
        int rc;
        int16_t stored;
    };
    const row rows[] = {
        {"AUTO", 0, -1},   {"-1", 0, -1}, {"default", 0, -1}, {"yes", 0, 1},
        {"enabled", 0, 1}, {"0", 0, 0},   {" off", 0, 0},     {"maybe", 34, 5},
    };
    twgpxe_option_ref* option = ref("mac-spoofing");
    for (const row& r : rows) {
        option->data.i16 = 5;
        EXPECT_EQ(validate("mac-spoofing", r.value), r.rc) << r.value;
        EXPECT_EQ(option->data.i16, r.stored) << r.value;
    }
    // validate discards earlier output, so only the last row's refusal ("maybe") remains. Its list
    // is the boolean words followed by the three tristate words.
    EXPECT_EQ(engine_fixture::messages(),
              "Error: maybe is not a valid for option mac-spoofing. Expected one of:\n       " +
                  bool_words + ", or,\n       default, auto, -1\n");
}

// Symbols are matched regardless of case and with surrounding blanks trimmed. Some words, such as
// "2x10G", are accepted even though a refusal never lists them. What is stored is the symbol's
// code, and default or auto on a 32-bit row is stored as -1, that is all ones.
TEST_F(validation, SymbolsIgnoreCaseAndAcceptHiddenAliases) {
    struct row {
        const char* name;
        const char* value;
        uint64_t stored;
    };
    const row rows[] = {
        {"link-speed", "10G", 1},
        {"link-speed", " auto ", 0},
        {"boot-type", "disabled", 2},
        {"boot-image", "UEFI", 2},
        {"port-mode", "2x10G", 3}, // hidden alias
        {"port-mode", "4x10G", 0}, // hidden alias of [4x10G]
        {"port-mode", "[1x100G]", 9},
        {"port-mode", "default", 0xFFFFFFFF}, // 32-bit row: -1 as all ones
        {"firmware-variant", "auto", 0xFFFFFFFF},
        {"firmware-variant", "l3xudp", 7},
        {"msix-limit", "1024", 1024}, // 16-bit row
        {"vf-msix-limit", "256", 256},
        {"rx-dc-size", "64", 6},
        {"switch-mode", "Partitioning-With-SRIOV", 3},
        {"permit-fw-downgrade", "YES", 1},
    };
    for (const row& r : rows) {
        twgpxe_option_ref* option = ref(r.name);
        // Any bytes the row does not own keep this pattern, so reading a wider member than the
        // row's type would fail the comparison.
        option->data.u64 = 0xAAAAAAAAAAAAAAAAull;
        EXPECT_EQ(validate(r.name, r.value), 0) << r.name << "=" << r.value;
        uint64_t stored = 0;
        // Reads back only the member that matches the row's width: enum rows use one byte, enum16
        // rows two, and every other type here is read as 32 bits.
        switch (option->option->type) {
        case twgpxe_type_enum:
            stored = option->data.byte;
            break;
        case twgpxe_type_enum16:
            stored = option->data.u16;
            break;
        default:
            stored = option->data.u32;
            break;
        }
        EXPECT_EQ(stored, r.stored) << r.name << "=" << r.value;
    }
}

// A refusal lists only the visible symbols, one per line with a seven-space indent. This message
// says "is not valid", while number and boolean refusals say "is not a valid".
TEST_F(validation, UnknownSymbolListsOnlyTheVisibleWords) {
    EXPECT_EQ(validate("port-mode", "[8x10G]"), 34);
    EXPECT_EQ(engine_fixture::messages(),
              "Error: [8x10G] is not valid for option port-mode. Expected one of:\n"
              "       default\n       [4x10G]\n       [1x40G][1x40G]\n       [1x10G]\n"
              "       [1x10G][1x10G]\n       [1x40G]\n       [2x10G][2x10G]\n       [1x100G]\n"
              "       [1x10/25G][1x10/25G]\n       [4x10/25G]\n       [2x10/25G][2x10/25G]\n"
              "       [2x50G]\n       [1x50G][1x50G]\n");
    // The value is printed with its blanks, hence the two spaces on each side of iscsi, which this
    // device refuses.
    EXPECT_EQ(validate("boot-type", " iscsi "), 34);
    EXPECT_EQ(engine_fixture::messages(),
              "Error:  iscsi  is not valid for option boot-type. Expected one of:\n"
              "       pxe\n       disabled\n");
    // A symbol must match as a whole: "full" is not taken as short for full-feature.
    EXPECT_EQ(validate("firmware-variant", "full"), 34);
    EXPECT_EQ(engine_fixture::messages(),
              "Error: full is not valid for option firmware-variant. Expected one of:\n"
              "       auto\n       full-feature\n       ultra-low-latency\n"
              "       capture-packed-stream\n       dpdk\n");
}

// Up to 255 characters are accepted and 256 are refused. That refusal ends without a newline, and
// the earlier value stays.
TEST_F(validation, StringLength) {
    twgpxe_option_ref* vlans = ref("pf-vlans");
    const std::string longest(255, '1');
    EXPECT_EQ(validate("pf-vlans", longest.c_str()), 0);
    EXPECT_EQ(std::string(vlans->data.string), longest);
    const std::string too_long(256, '1');
    EXPECT_EQ(validate("pf-vlans", too_long.c_str()), 34);
    EXPECT_EQ(engine_fixture::messages(),
              "Error: The value for pf-vlans must contain no more than 255 characters.\n"
              "       The value provided contains 256 characters.");
    EXPECT_EQ(std::string(vlans->data.string), longest); // the previous value stays
    // The text is kept as given, blanks included; its grammar is checked when written.
    EXPECT_EQ(validate("pf-vlans", " 10, x "), 0);
    EXPECT_STREQ(vlans->data.string, " 10, x ");
    // An empty text is a valid string and is stored as empty.
    EXPECT_EQ(validate("l3xudp-ports", ""), 0);
    EXPECT_STREQ(ref("l3xudp-ports")->data.string, "");
}

// This row is built by hand with limits 2 to 4 and checked through twgpxe_validate_string
// directly. With a lower limit set, the refusal names both limits, and a refused value keeps the
// last accepted one.
TEST(EngineValidators, StringWithALowerLimit) {
    twgpxe_option_data row{};
    row.type = twgpxe_type_string;
    row.name = "initiator-name";
    row.lower_limit = 2;
    row.upper_limit = 4;
    // The whole pointer is null: an empty initialiser clears only the union's first member.
    twgpxe_option_ref ref{&row, 0, 0, {.string = nullptr}};
    engine_fixture f(device_id_alder(), 0, bytes{});
    EXPECT_EQ(twgpxe_validate_string(f.ctx(), "abcd", &ref), 0);
    EXPECT_STREQ(ref.data.string, "abcd");
    EXPECT_EQ(twgpxe_validate_string(f.ctx(), "a", &ref), 34);
    EXPECT_EQ(engine_fixture::take_messages(),
              "Error: The value for initiator-name must contain from 2 to 4 characters.\n"
              "       The value provided contains 1 characters.");
    EXPECT_EQ(twgpxe_validate_string(f.ctx(), "abcde", &ref), 34);
    EXPECT_STREQ(ref.data.string, "abcd");
    // The stored text is released with std::free, because the ref holds heap storage that the test
    // must give back.
    std::free(ref.data.string);
}

// Each tail is the part of a message after the value. The start of the message says "address" or
// "netmask" depending on the row.
TEST(EngineValidators, DottedAddresses) {
    const std::string malformed_tail =
        " is mal-formed.\n       The format should be A.B.C.D, where A,B,C,D are numbers in "
        "the range\n       0 to 255 (inclusive).\n";
    const std::string address_range_tail =
        " is out of range.\n       A valid address is either 0.0.0.0 or in the range\n"
        "       1.0.0.0 to 223.255.255.255 (inclusive).\n";
    const std::string mask_range_tail =
        " is out of range.\n       Valid addresses are in the range 0.0.0.0 to "
        "255.255.255.255 (inclusive).\n";
    const std::string mask_gap_tail =
        " is malformed.\n       Valid masks have contiguous bits set, for example: 255.0.0.0,\n"
        "       255.255.0.0 and 255.255.255.0.\n";
    struct row {
        int mask;
        const char* value;
        int rc;
        uint32_t stored;
        std::string message;
    };
    const row rows[] = {
        {0, "10.1.2.3", 0, 0x0A010203, ""},
        {0, "10.1.2.3.", 0, 0x0A010203, ""},
        {0, "0.0.0.0", 0, 0, ""},
        {0, "223.255.255.255", 0, 0xDFFFFFFF, ""},
        {0, "10..2.3", 0, 0x0A000203, ""}, // an empty component reads as 0
        {0, "10.1.2", 34, 0, "Error: the IPv4 address 10.1.2" + malformed_tail},
        {0, "10.1.2.3..", 34, 0, "Error: the IPv4 address 10.1.2.3.." + malformed_tail},
        {0, "10.1.2.3x", 34, 0, "Error: the IPv4 address 10.1.2.3x" + malformed_tail},
        {0, "a.b.c.d", 34, 0, "Error: the IPv4 address a.b.c.d" + malformed_tail},
        {0, "224.0.0.1", 34, 0, "Error: the IPv4 address 224.0.0.1" + address_range_tail},
        {0, "0.0.0.1", 34, 0, "Error: the IPv4 address 0.0.0.1" + address_range_tail},
        {0, "10.256.0.1", 34, 0, "Error: the IPv4 address 10.256.0.1" + address_range_tail},
        {0, "10.99999999999.0.1", 34, 0,
         "Error: the IPv4 address 10.99999999999.0.1" + address_range_tail},
        {1, "255.255.255.0", 0, 0xFFFFFF00, ""},
        {1, "0.0.0.0", 0, 0, ""},
        {1, "255.255.255.255", 0, 0xFFFFFFFF, ""},
        {1, "255.0.255.0", 34, 0, "Error: the IPv4 netmask 255.0.255.0" + mask_gap_tail},
        {1, "0.0.0.255", 34, 0, "Error: the IPv4 netmask 0.0.0.255" + mask_gap_tail},
        {1, "256.0.0.0", 34, 0, "Error: the IPv4 netmask 256.0.0.0" + mask_range_tail},
        {1, "255.255", 34, 0, "Error: the IPv4 address 255.255" + malformed_tail},
    };
    engine_fixture f(device_id_alder(), 0, bytes{});
    for (const row& r : rows) {
        // A new row per case keeps one case's type and mask flag from affecting the next.
        twgpxe_option_data option{};
        option.type = r.mask ? twgpxe_type_ipv4mask : twgpxe_type_ipv4;
        option.name = "address";
        option.mask = r.mask;
        // The address member is the one read back, so it is the one set: an empty
        // brace sets only the union's first byte.
        twgpxe_option_ref ref{&option, 0, 0, {.ip_address = 0}};
        engine_fixture::take_messages();
        EXPECT_EQ(twgpxe_validate_option(f.ctx(), r.value, &ref), r.rc) << r.value;
        EXPECT_EQ(ref.data.ip_address, r.stored) << r.value;
        EXPECT_EQ(engine_fixture::messages(), r.message) << r.value;
    }
}

// event-merge-timeout asks for confirmation and vi-count does not. A declined confirmation returns
// 22, prints nothing and keeps the previous value. While clearing is set, the callback is not
// called and the value is taken.
TEST(EngineValidators, ConfirmationIsAskedOnlyOutsideAClear) {
    engine_fixture f(device_id_damson2(), 0, make_empty_dyncfg());
    // These are static so the capture-less lambda can reach them; having no capture is what lets
    // it convert to the plain function pointer confirm_fn holds.
    static int asked;
    static int answer;
    f.ctx()->confirm_fn = [](int, twgpxe_option_ref*) {
        ++asked;
        return answer;
    };
    twgpxe_option_ref* timeout = twgpxe_find_option_by_name(f.ctx(), "event-merge-timeout");
    twgpxe_option_ref* vi = twgpxe_find_option_by_name(f.ctx(), "vi-count");

    asked = 0;
    answer = 1;
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "100", timeout), 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "100", vi), 0); // not marked for confirmation
    EXPECT_EQ(asked, 1);

    answer = 0;
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "200", timeout), 22);
    EXPECT_EQ(timeout->data.u32, 100u); // the refused value is not kept
    EXPECT_EQ(engine_fixture::messages(), "");

    // asked stays at 2 below because the callback is skipped here, and 300 is stored even though
    // answer is still 0.
    f.ctx()->clearing = 1;
    EXPECT_EQ(twgpxe_validate_option(f.ctx(), "300", timeout), 0);
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(timeout->data.u32, 300u);
    f.ctx()->clearing = 0;
}

// Every family validates ocsd=enabled and stores 1, then writes it. ALDER and BIRCH run without a
// dynamic configuration and the rest with an empty one. After the write, both the dynamic
// configuration and the block still equal their starting contents.
TEST(EngineValidators, OcsdValidatesOnEveryFamilyAndChangesNothing) {
    const uint32_t devices[] = {device_id_alder(), device_id_birch(), device_id_cress(),
                                device_id_damson(), device_id_damson2()};
    for (uint32_t device : devices) {
        const bool nova = device != device_id_alder() && device != device_id_birch();
        engine_fixture f(device, 0, nova ? make_empty_dyncfg() : bytes{}, make_empty_block(),
                         0xFFFFFFFFu, {"ocsd=enabled"});
        // The snapshot is taken before validation, so the later comparison shows the write changed
        // nothing.
        const bytes dyncfg = f.dyncfg();
        EXPECT_EQ(twgpxe_validate(f.ctx()), 0);
        EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "ocsd")->data.u32, 1u);
        EXPECT_EQ(twgpxe_write_option(f.ctx(), twgpxe_find_option_by_name(f.ctx(), "ocsd")), 0);
        EXPECT_EQ(f.dyncfg(), dyncfg);
        EXPECT_EQ(f.block(), make_empty_block());
    }
}

// Each misuse must end the process with a message containing the quoted text: a null value, a
// value-initialised row that the engine takes as the table's terminator, and a type number outside
// the enumeration.
TEST(EngineValidatorsDeathTest, ProgrammingErrorsStopTheProgram) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    twgpxe_option_ref* ref = twgpxe_find_option_by_name(f.ctx(), "boot-type");
    EXPECT_DEATH(twgpxe_validate_option(f.ctx(), nullptr, ref), "validation without");
    twgpxe_option_data end_row{};
    twgpxe_option_ref end_ref{&end_row, 0, 0, {}};
    EXPECT_DEATH(twgpxe_validate_option(f.ctx(), "1", &end_ref), "terminator");
    twgpxe_option_data odd{};
    odd.type = static_cast<twgpxe_option_type>(99);
    twgpxe_option_ref odd_ref{&odd, 0, 0, {}};
    EXPECT_DEATH(twgpxe_validate_option(f.ctx(), "1", &odd_ref), "unknown option type");
}
