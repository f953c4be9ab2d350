// Parameter pipeline: tokenizer and pair grammar, the validation pass, moving one
// value between a reference and the images, the update pass in its fixed order,
// and the adapter-wide checks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/images.h"
#include "support/messages.h"
#include "twgpxe/gpxe_utils.h"
#include "twgpxe/options.h"
#include "twgpxe/twgpxe.h"
#include "twgpxe/twgpxe_utils.h"

using namespace twtest;

namespace {

// Second and third lines of each pair-grammar error message; the expected messages below append it
// after the line that names the fault.
const std::string pair_help =
    "       The required format is: <configuration parameter>=<value>.\n"
    "       Please refer to the help for a list of valid configuration parameters.\n";

// A context over an ALDER block whose input is `words`; the words stay owned here.
struct word_context {
    // Owns the text of every present word; words points into these strings, so storage must not
    // reallocate while words is being filled.
    std::vector<std::string> storage;
    // One entry per list element, in the same order, with nullptr where the list held
    // std::nullopt, so a null can sit between real words.
    std::vector<const char*> words;
    bytes block = make_empty_block();
    // Context under test, created in the constructor and finalized in the destructor.
    twgpxe_context* ctx = nullptr;

    explicit word_context(std::vector<std::optional<std::string>> list, bool no_array = false) {
        // Reserving the full list size means push_back never reallocates, so the c_str() pointers
        // already copied into words stay valid; without it, short strings held inline would move
        // and leave those pointers dangling.
        storage.reserve(list.size());
        for (const auto& w : list) {
            if (w) {
                storage.push_back(*w);
                words.push_back(storage.back().c_str());
            } else {
                words.push_back(nullptr);
            }
        }
        // With no_array the count is still words.size(), so a test can pass a count with no array
        // behind it. The last argument answers 1 to every (int, option) query the engine makes.
        ctx = twgpxe_init(device_id_alder(), 0, block.data(), 4096, nullptr, 0,
                          no_array ? nullptr : words.data(), static_cast<int>(words.size()), record,
                          twgpxe_lt_always, [](int, twgpxe_option_ref*) { return 1; });
        // Drops whatever init printed, so each row's printed_text() holds only what the pair calls
        // produce.
        printed().clear();
    }
    // The destructor body runs before the members are destroyed, so the context is finalized while
    // the word strings and the block it points at still exist.
    ~word_context() { twgpxe_fini(ctx); }
};

// Result of one twgpxe_get_pair call; key and value are copies, and each stays empty when the
// engine left that pointer null.
struct pair_result {
    int rc;
    std::string key;
    std::string value;
};

// Both out-pointers start null, so nothing is copied when the call fills neither, and std::free on
// a null pointer does nothing.
pair_result next_pair(twgpxe_context* ctx) {
    char* key = nullptr;
    char* value = nullptr;
    pair_result r{twgpxe_get_pair(ctx, &key, &value), "", ""};
    if (key)
        r.key = key;
    if (value)
        r.value = value;
    // The engine hands back heap strings that the caller must free, so next_pair releases both
    // once they are copied.
    std::free(key);
    std::free(value);
    return r;
}

// A DAMSON2 adapter on a board that takes four ports ([4x10/25G]) or two
// ([1x50G][1x50G]), in four-port mode with `per_port` PFs on every port, interleaved.
bytes four_port_damson2(int per_port) {
    // Every builder in these tests passes the PF count minus one to pcie_config: per_port 4 gives
    // 16 slots and 15, per_port 1 gives 4 slots and 3. Slot s goes to port s % 4, so slots 0, 4, 8
    // and 12 are on port 0, slots 1, 5, 9 and 13 on port 1, and so on.
    dyncfg_builder b;
    b.port_mode(4).pcie_config(static_cast<int16_t>(4 * per_port - 1));
    for (int slot = 0; slot < 4 * per_port; ++slot)
        b.pf(static_cast<unsigned>(slot), {.port_allocation = static_cast<uint8_t>(slot % 4)});
    return b.build();
}
// Board subtype passed to engine_fixture for the DAMSON2 cases that need a board able to take both
// port layouts.
constexpr unsigned board_with_four_and_two_ports = 47;

// Two PFs, slot 0 on port 0 and slot 1 on port 1, with pcie_config one less than the PF count.
bytes two_port_damson2() {
    return dyncfg_builder{}
        .pcie_config(1)
        .pf(0, {.port_allocation = 0})
        .pf(1, {.port_allocation = 1})
        .build();
}

// Counts the PF slots whose port allocation equals port; empty slots (nullopt) never count, and
// each comparison adds 0 or 1.
int pfs_on_port(std::span<const uint8_t> image, uint8_t port) {
    int count = 0;
    for (const auto& p : dyncfg_pf_ports(image))
        count += p.has_value() && *p == port;
    return count;
}

} // namespace

// ---------------------------------------------------------------------------
// Tokenizer and pair grammar

TEST(EnginePairs, SplitsWordsIntoPairs) {
    // One case: the words given, the pairs expected in order, then the code of one further call
    // and the full text printed over the whole row.
    struct row {
        std::vector<std::optional<std::string>> words;
        std::vector<pair_result> pairs; // then the closing result below
        int closing;
        std::string message;
    };
    const std::string missing_parameter = "Error: Missing configuration parameter.\n" + pair_help;
    // -1 ends a clean input and 22 reports a grammar fault. Spaces and tabs around the key and '='
    // are dropped and blank words skipped, but the value keeps its inner and trailing spaces ("b c
    // ") and everything after the first '=' ("a==" gives "="). A value may come from the next
    // word: "boot-type=" then "link-speed=auto" gives the value "link-speed", leaving "=auto" with
    // no key; "a=b=c" likewise yields a/b and then fails on "=c".
    const row rows[] = {
        {{"boot-type=pxe"}, {{0, "boot-type", "pxe"}}, -1, ""},
        {{"boot-type = pxe"}, {{0, "boot-type", "pxe"}}, -1, ""},
        {{"boot-type", "=", "pxe"}, {{0, "boot-type", "pxe"}}, -1, ""},
        {{"  boot-type\t=pxe"}, {{0, "boot-type", "pxe"}}, -1, ""},
        {{"", "   ", "\t\r\n", "a=b", ""}, {{0, "a", "b"}}, -1, ""},
        {{"a=b c "}, {{0, "a", "b c "}}, -1, ""},
        {{"a=="}, {{0, "a", "="}}, -1, ""},
        {{"a=1", "b=2"}, {{0, "a", "1"}, {0, "b", "2"}}, -1, ""},
        {{}, {}, -1, ""},
        {{"boot-type=", "link-speed=auto"},
         {{0, "boot-type", "link-speed"}},
         22,
         missing_parameter},
        {{"a=b=c"}, {{0, "a", "b"}}, 22, missing_parameter},
        {{"=pxe"}, {}, 22, missing_parameter},
        {{"boot-type"}, {}, 22, "Error: Missing '=' after boot-type.\n" + pair_help},
        {{"boot-type  "}, {}, 22, "Error: Missing '=' after boot-type.\n" + pair_help},
        {{"boot-type="}, {}, 22, "Error: boot-type has no value.\n" + pair_help},
        {{"boot-type", "=", "  "}, {}, 22, "Error: boot-type has no value.\n" + pair_help},
    };
    // Each row builds a fresh context, so earlier rows leave no input position and no messages
    // behind.
    for (const row& r : rows) {
        word_context w(r.words);
        std::string label;
        // Names the row in failure output, showing <null> for a null word.
        for (const auto& word : r.words)
            label += "[" + word.value_or("<null>") + "]";
        for (const pair_result& expected : r.pairs) {
            pair_result got = next_pair(w.ctx);
            EXPECT_EQ(got.rc, expected.rc) << label;
            EXPECT_EQ(got.key, expected.key) << label;
            EXPECT_EQ(got.value, expected.value) << label;
        }
        // After the expected pairs, exactly one more call must give the end-of-input or error
        // code.
        EXPECT_EQ(next_pair(w.ctx).rc, r.closing) << label;
        EXPECT_EQ(printed_text(), r.message) << label;
        // Grammar faults are printed only as errors; rows that print nothing pass this loop
        // trivially.
        for (const message& m : printed())
            EXPECT_EQ(m.type, twgpxe_lt_error) << label;
    }
}

TEST(EnginePairs, MissingInputIsReportedAtEveryLevel) {
    // Text of the debug line expected both for a null word and for a missing array.
    const std::string dbg = "DBG: the input array is either missing or contains NULLs\n";
    {
        // A null after a good word: the first pair still comes back, then the next call fails with
        // 14 and prints one debug line at twgpxe_lt_always.
        word_context w({"a=b", std::nullopt, "c=d"});
        EXPECT_EQ(next_pair(w.ctx).rc, 0);
        EXPECT_EQ(next_pair(w.ctx).rc, 14);
        ASSERT_EQ(printed().size(), 1u);
        EXPECT_EQ(printed()[0].text, dbg);
        EXPECT_EQ(printed()[0].type, twgpxe_lt_always);
    }
    {
        // No array but a count of one fails on the very first call.
        word_context w({"a=b"}, true);
        EXPECT_EQ(next_pair(w.ctx).rc, 14);
        EXPECT_EQ(printed_text(), dbg);
    }
    {
        // No array with a count of zero is just an empty input: -1 and no message.
        word_context w({}, true);
        EXPECT_EQ(next_pair(w.ctx).rc, -1);
        EXPECT_EQ(printed_text(), "");
    }
}

TEST(EnginePairs, RewindStartsAgainFromTheFirstWord) {
    word_context w({"a=1", "b=2"});
    EXPECT_EQ(next_pair(w.ctx).key, "a");
    // Resets the input position so the next pair comes from the first word again.
    twgpxe_init_input(w.ctx);
    EXPECT_EQ(next_pair(w.ctx).key, "a");
    // A null out-pointer discards that part of the pair.
    char* value = nullptr;
    // After the rewind "a" was read again, so this call returns the second pair; a null key
    // pointer yields only the value, which the caller still frees.
    EXPECT_EQ(twgpxe_get_pair(w.ctx, nullptr, &value), 0);
    EXPECT_STREQ(value, "2");
    std::free(value);
}

// ---------------------------------------------------------------------------
// Validation pass

TEST(EngineValidation, AcceptsKnownNamesInAnyCase) {
    // ALDER on port 0, no dynamic configuration, an empty block, subtype 0xFFFFFFFF and the words.
    // Names match in any case, and link-speed given twice keeps the second value.
    engine_fixture f(device_id_alder(), 0, bytes{}, make_empty_block(), 0xFFFFFFFFu,
                     {"BOOT-TYPE=pxe", "Link-Speed=10g", "link-speed=1g"});
    // Snapshot taken before validating, to show the pass leaves the block untouched.
    const bytes block = f.block();
    EXPECT_EQ(twgpxe_validate(f.ctx()), 0);
    twgpxe_option_ref* boot_type = twgpxe_find_option_by_name(f.ctx(), "boot-type");
    twgpxe_option_ref* speed = twgpxe_find_option_by_name(f.ctx(), "link-speed");
    EXPECT_EQ(boot_type->validated, 1);
    EXPECT_EQ(speed->validated, 1);
    EXPECT_EQ(speed->data.byte, 2); // the later word wins
    // A known option that no word names stays unvalidated.
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "boot-image")->validated, 0);
    EXPECT_EQ(f.block(), block); // validation changes no image
    EXPECT_EQ(engine_fixture::messages(), "");
}

TEST(EngineValidation, StopsAtTheFirstBadWord) {
    struct row {
        std::vector<std::string> words;
        int rc;
        std::string message;
    };
    // Each row puts a bad word ahead of boot-type=pxe: an unknown name gives 22, an out-of-range
    // number 34 and a missing key the grammar's 22. Because boot-type is never validated, the pass
    // must stop at the first failure.
    const row rows[] = {
        {{"nosuch=1", "boot-type=pxe"},
         22,
         "Error: Option \"nosuch\" is unknown.\n"
         "       Please refer to the help for a list of valid configuration options.\n"},
        {{"linkup-delay=256", "boot-type=pxe"},
         34,
         "Error: 256 is not a valid for option linkup-delay.\n"
         "       It must be a number in the range 0 to 255 (inclusive)\n"},
        {{"=x", "boot-type=pxe"}, 22, "Error: Missing configuration parameter.\n" + pair_help},
    };
    for (const row& r : rows) {
        // A fresh fixture per row, so boot-type's validated flag starts at 0 each time.
        engine_fixture f(device_id_alder(), 0, bytes{}, make_empty_block(), 0xFFFFFFFFu, r.words);
        EXPECT_EQ(twgpxe_validate(f.ctx()), r.rc) << r.words[0];
        EXPECT_EQ(engine_fixture::messages(), r.message);
        EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "boot-type")->validated, 0);
    }
}

TEST(EngineValidation, RefusedConfirmationFailsTheWord) {
    engine_fixture f(device_id_alder(), 0, bytes{}, make_empty_block(), 0xFFFFFFFFu,
                     {"boot-image=uefi"});
    // The callback is a captureless lambda converted to a function pointer, so its counter has to
    // be static rather than captured; it is reset before use.
    static int asked;
    asked = 0;
    // Refuses every confirmation while checking it is asked during validation (updating is 0),
    // about boot-image, with the parsed value.
    f.ctx()->confirm_fn = [](int updating, twgpxe_option_ref* ref) {
        ++asked;
        EXPECT_EQ(updating, 0);
        EXPECT_STREQ(ref->option->name, "boot-image");
        EXPECT_EQ(ref->data.byte, 2); // the callback sees the value it is asked about
        return 0;
    };
    // A refusal fails the pass with 22 after exactly one question and prints nothing.
    EXPECT_EQ(twgpxe_validate(f.ctx()), 22);
    EXPECT_EQ(asked, 1);
    twgpxe_option_ref* ref = twgpxe_find_option_by_name(f.ctx(), "boot-image");
    EXPECT_EQ(ref->validated, 0);
    // The value the callback saw (2) does not stay: the refused option is left unvalidated with
    // data.byte 0.
    EXPECT_EQ(ref->data.byte, 0);
    EXPECT_EQ(engine_fixture::messages(), "");
}

// ---------------------------------------------------------------------------
// Writing and reading one option

namespace {

// Globals because setters are plain function pointers that cannot capture; each capture_ setter
// stores its argument here and returns setter_result.
uint64_t captured_value;
int setter_result;

int capture_u8(twgpxe_context*, uint8_t v) {
    // The comma operator stores the value first, then yields setter_result as the return value.
    return captured_value = v, setter_result;
}
int capture_u16(twgpxe_context*, uint16_t v) {
    return captured_value = v, setter_result;
}
int capture_i16(twgpxe_context*, int16_t v) {
    // Sign-extends through int64_t, so -1 arrives with all 64 bits set and equals
    // static_cast<uint64_t>(-1).
    return captured_value = static_cast<uint64_t>(static_cast<int64_t>(v)), setter_result;
}
int capture_u32(twgpxe_context*, uint32_t v) {
    return captured_value = v, setter_result;
}
int capture_u64(twgpxe_context*, uint64_t v) {
    return captured_value = v, setter_result;
}

// Minimal option row of the given type: every location is expcfg, every text is empty and there
// are no sibling or child links; only the setter and the name vary.
twgpxe_option_data test_row(twgpxe_option_type type, twgpxe_setter setter,
                            const char* name = "test-option") {
    twgpxe_option_data row{};
    row.type = type;
    for (auto& l : row.locations)
        l = twgpxe_location_expcfg;
    row.name = name;
    row.description = "Test option";
    row.bool_true_description = "";
    row.value_units = "";
    row.value_description = "";
    row.help_text = "";
    row.setter = setter;
    row.sibling_tag = TWGPXE_NO_TAG;
    row.child_tag = TWGPXE_NO_TAG;
    return row;
}

} // namespace

TEST(EngineWrite, PassesTheValueAtTheWidthOfTheType) {
    struct row {
        twgpxe_option_type type;
        twgpxe_setter setter;
        twgpxe_option_value data;
        uint64_t expected;
    };
    // Only the low bits the type holds reach the setter: 0x1234 as an 8-bit enum gives 0x34,
    // 0x12345678 as enum16 gives 0x5678, and 0x1FFFFFFFF as enum32 gives 0xFFFFFFFF.
    const row rows[] = {
        {twgpxe_type_enum, capture_u8, {.u64 = 0x1234}, 0x34},
        // A wider setter behind an 8-bit row gets the 8-bit value, zero-extended.
        {twgpxe_type_enum, capture_u32, {.u64 = 0xFFFFFF01}, 0x01},
        {twgpxe_type_int8, capture_u8, {.u64 = 0x1FF}, 0xFF},
        {twgpxe_type_enum16, capture_u16, {.u64 = 0x12345678}, 0x5678},
        {twgpxe_type_uint16, capture_u16, {.u64 = 0xFFFF}, 0xFFFF},
        {twgpxe_type_tristate, capture_i16, {.i16 = -1}, static_cast<uint64_t>(-1)},
        {twgpxe_type_enum32, capture_u32, {.u64 = 0x1FFFFFFFFull}, 0xFFFFFFFF},
        {twgpxe_type_uint32, capture_u32, {.u64 = 250000}, 250000},
        {twgpxe_type_uint64, capture_u64, {.u64 = 0x0102030405060708ull}, 0x0102030405060708ull},
    };
    engine_fixture f(device_id_alder(), 0, bytes{});
    // Every write in this table succeeds, so each return is checked against 0.
    setter_result = 0;
    for (const row& r : rows) {
        const twgpxe_option_data option = test_row(r.type, r.setter);
        // The option row lives on the stack for one iteration, and the ref only borrows it.
        twgpxe_option_ref ref{&option, 1, 0, r.data};
        // A value no row expects, so a setter that was never called would show.
        captured_value = 0xDEAD;
        EXPECT_EQ(twgpxe_write_option(f.ctx(), &ref), 0);
        EXPECT_EQ(captured_value, r.expected) << "type " << r.type;
    }
}

TEST(EngineWrite, ExplainsTheSetterResultsItKnows) {
    struct row {
        int result;
        int returned;
        std::string message;
    };
    // Known setter codes come back with their message: 33 and 95 unchanged, and 0xAFFE turned into
    // 34 with the PF count message. Other codes, such as 12 and 22, pass through with no text.
    const row rows[] = {
        {0, 0, ""},
        {33, 33, "Error: Maximum value for vf-count for TW1000 series is 64\n"},
        {95, 95, "Error: vf-count cannot be set when PFIOV is enabled\n"},
        {0xAFFE, 34,
         "Error: the PF count per port is too high for the chosen port-mode, as it exceeds "
         "the limit of 16 PFs per adapter\n"},
        {12, 12, ""},
        {22, 22, ""},
    };
    engine_fixture f(device_id_alder(), 0, bytes{});
    const twgpxe_option_data option = test_row(twgpxe_type_int8, capture_u8, "vf-count");
    for (const row& r : rows) {
        twgpxe_option_ref ref{&option, 1, 0, {}};
        setter_result = r.result;
        // Called before each write; every row expects printed_text() to hold just that write's
        // message.
        listen(f.ctx());
        EXPECT_EQ(twgpxe_write_option(f.ctx(), &ref), r.returned) << r.result;
        EXPECT_EQ(printed_text(), r.message);
        for (const message& m : printed())
            EXPECT_EQ(m.type, twgpxe_lt_error);
    }
    // Puts the shared result back to success, so later tests using the capture setters are not
    // failed by the last row's 22.
    setter_result = 0;
}

TEST(EngineWriteDeathTest, UnknownTypeStopsTheProgram) {
    engine_fixture f(device_id_alder(), 0, bytes{});
    // 42 lies outside the option types, so reading and writing both abort with the same message.
    const twgpxe_option_data option = test_row(static_cast<twgpxe_option_type>(42), capture_u8);
    twgpxe_option_ref ref{&option, 1, 0, {}};
    EXPECT_DEATH(twgpxe_write_option(f.ctx(), &ref), "unknown option type");
    EXPECT_DEATH(twgpxe_read_option(f.ctx(), &ref), "unknown option type");
}

TEST(EngineRead, BlockStatusOutranksTheGetter) {
    struct row {
        bytes block;
        int rc;
        uint8_t boot_image;
    };
    bytes zero(BLOCK_SIZE, 0); // sums to 0 but has no end tag
    // A valid block holding 1 gives 0 and 1; an empty block gives the search status 3 with the
    // default 3; a zero-filled block gives 2 and still 3. The block's status is returned over the
    // getter's, and the default is set even when the block cannot be read.
    const row rows[] = {
        {make_block({{0xAFD7, {0x01}}}), 0, 1},
        {make_empty_block(), 3, 3}, // absent item: default, and the search status
        {zero, 2, 3},
    };
    for (const row& r : rows) {
        engine_fixture f(device_id_alder(), 0, bytes{}, r.block);
        twgpxe_option_ref* ref = twgpxe_find_option_by_name(f.ctx(), "boot-image");
        EXPECT_EQ(twgpxe_read_option(f.ctx(), ref), r.rc);
        EXPECT_EQ(ref->data.byte, r.boot_image);
    }
}

TEST(EngineRead, ValuesLandInTheMemberOfTheType) {
    // Only PF 0 carries VFs (3) and a vector count (512). Item 0x102D0000 has an empty payload;
    // its presence alone makes permit-fw-downgrade read as 1 below.
    const bytes dyncfg = dyncfg_builder{}
                             .pcie_config(1)
                             .pf(0, {.vfs_total = 3, .port_allocation = 0, .vectors_per_pf = 512})
                             .pf(1, {.port_allocation = 1})
                             .vlan(0, 100)
                             .vswitch(0, 1)
                             .item(0x102D0000, {})
                             .build();
    engine_fixture f(device_id_damson2(), 0, dyncfg);
    // Finds an option by name, reads it and returns the ref, so each line checks the member of
    // that option's type.
    auto read = [&](const char* name) {
        twgpxe_option_ref* ref = twgpxe_find_option_by_name(f.ctx(), name);
        EXPECT_EQ(twgpxe_read_option(f.ctx(), ref), 0) << name;
        return ref;
    };
    EXPECT_EQ(read("msix-limit")->data.u16, 512);
    EXPECT_EQ(read("vf-count")->data.byte, 3);
    EXPECT_EQ(read("port-mode")->data.u32, 0xFFFFFFFFu);
    EXPECT_EQ(read("insecure-filters")->data.i16, -1);
    EXPECT_EQ(read("switch-mode")->data.u32, 3u); // partitioning with SR-IOV
    EXPECT_EQ(read("permit-fw-downgrade")->data.byte, 1);
    twgpxe_option_ref* vlans = read("pf-vlans");
    ASSERT_NE(vlans->data.string, nullptr);
    // String options receive a heap text in data.string.
    EXPECT_STREQ(vlans->data.string, "100");
    // A second read replaces the text (the first is freed, as ASan checks).
    EXPECT_STREQ(read("pf-vlans")->data.string, "100");
    // A getter of a setting the family lacks leaves the value as it was.
    twgpxe_option_ref* sriov = twgpxe_find_option_by_name(f.ctx(), "sriov");
    // A sentinel that the getter would overwrite if it wrote anything.
    sriov->data.byte = 7;
    EXPECT_EQ(twgpxe_read_option(f.ctx(), sriov), 0);
    EXPECT_EQ(sriov->data.byte, 7);
}

// ---------------------------------------------------------------------------
// Update pass

TEST(EngineUpdate, WritesPortModeAndLayoutSettingsFirst) {
    // Four ports of four PFs fill the adapter. Eight PFs on port 0 fit only once the
    // port mode has dropped to two ports, whatever the order of the words.
    engine_fixture f(device_id_damson2(), 0, four_port_damson2(4), make_empty_block(),
                     board_with_four_and_two_ports,
                     {"pf-count=8", "switch-mode=partitioning", "port-mode=[1x50G][1x50G]"});
    // On failure the engine's messages are streamed to show why.
    EXPECT_EQ(twgpxe_update(f.ctx()), 0) << engine_fixture::messages();
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10110000), 12u);
    // Port 0 grows from four PFs to eight and port 1 keeps its four, while ports 2 and 3 lose all
    // of theirs.
    EXPECT_EQ(pfs_on_port(f.dyncfg(), 0), 8);
    EXPECT_EQ(pfs_on_port(f.dyncfg(), 1), 4);
    EXPECT_EQ(pfs_on_port(f.dyncfg(), 2), 0);
    EXPECT_EQ(pfs_on_port(f.dyncfg(), 3), 0);
}

TEST(EngineUpdate, PortModeWithItsDependentSettingsLeavesAValidConfiguration) {
    // The words come in the reverse of the order they must be applied in.
    engine_fixture f(device_id_damson2(), 0, four_port_damson2(1), make_empty_block(),
                     board_with_four_and_two_ports,
                     {"switch-mode=partitioning", "pf-vlans=10,20,30", "vf-count=0", "pf-count=3",
                      "port-mode=[1x50G][1x50G]"});
    // Recorded so the update can be shown to advance it.
    const uint32_t generation = dyncfg_generation(f.dyncfg());
    EXPECT_EQ(twgpxe_update(f.ctx()), 0) << engine_fixture::messages();
    // Setting switch-mode and pf-vlans also switches firmware-variant, and this note is the only
    // text printed.
    EXPECT_EQ(engine_fixture::messages(),
              "\nNOTE: Firmware-variant will be set to full-feature as it is required by this "
              "configuration.\n");
    EXPECT_EQ(dyncfg_problem(f.dyncfg()), "");
    EXPECT_GT(dyncfg_generation(f.dyncfg()), generation);
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10110000), 12u);
    // Port 0 has three PFs and port 1 one, interleaved: 0, 1, 0, 0.
    using port = std::optional<uint8_t>;
    // Sixteen slots, of which only the first four hold a PF after the update.
    std::vector<port> layout(16);
    layout[0] = 0;
    layout[1] = 1;
    layout[2] = 0;
    layout[3] = 0;
    EXPECT_EQ(dyncfg_pf_ports(f.dyncfg()), layout);
    // The VLAN list goes to port 0's PFs in slot order (0, 2 and 3), so slot 1, on port 1, gets no
    // tag.
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10130000), 10u);
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10130002), 20u);
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10130003), 30u);
    EXPECT_EQ(dyncfg_value(f.dyncfg(), 0x10130001), std::nullopt);
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10120000), 1u); // partitioning with VLAN tags
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x100B0000), 0u); // full-feature firmware
    EXPECT_EQ(dyncfg_preset(f.dyncfg()), 0);
    // Only bit 0x4 of this item is checked; an absent item counts as 0 and fails.
    EXPECT_EQ(dyncfg_u32(f.dyncfg(), 0x10150000).value_or(0) & 0x4u, 0x4u);
    // The other port still passes the adapter-wide checks.
    EXPECT_EQ(run_global_checks(f.ctx()), 0);
    // The checks walk the other ports but leave the context on port 0.
    EXPECT_EQ(f.ctx()->device_info.port_index, 0u);
}

TEST(EngineUpdate, PortOutsideThePortModeChangesNothing) {
    // Port 2 has no place in a two-port layout: the update succeeds, yet it writes neither image
    // and asks for no boot image copy.
    engine_fixture f(device_id_damson2(), 2, two_port_damson2(), make_empty_block(), 0xFFFFFFFFu,
                     {"boot-image=uefi", "vf-count=4"});
    const bytes dyncfg = f.dyncfg();
    const bytes block = f.block();
    EXPECT_EQ(twgpxe_update(f.ctx()), 0);
    EXPECT_EQ(f.dyncfg(), dyncfg);
    EXPECT_EQ(f.block(), block);
    EXPECT_EQ(twgpxe_boot_image_sync_required(f.ctx()), 0);
}

TEST(EngineUpdate, BootImageCopyIsNeededOnlyForANewValue) {
    struct row {
        const char* word;
        int sync;
    };
    for (const row& r :
         {row{"boot-image=optionrom", 0}, row{"boot-image=all", 1}, row{"link-speed=10g", 0}}) {
        engine_fixture f(device_id_alder(), 0, bytes{}, make_block({{0xAFD7, {0x01}}}), 0xFFFFFFFFu,
                         {r.word});
        EXPECT_EQ(twgpxe_update(f.ctx()), 0) << r.word;
        EXPECT_EQ(twgpxe_boot_image_sync_required(f.ctx()), r.sync) << r.word;
        // Whatever the word, the rewritten block must still pass the helper's checks.
        EXPECT_TRUE(block_is_valid(f.block()));
    }
}

TEST(EngineUpdate, ReportsFailedChecksWithTheirMessages) {
    const std::string switch_mode_hint =
        "\nERROR: The wrong switch-mode is set for this configuration.\n"
        "       Either set switch-mode to an appropriate value or clear the \n"
        "       configuration and reconfigure.\n";
    const std::string msix_budget =
        "Error: The total MSIX limit per adapter is 2048, the current configuration exceeds "
        "the  available resources.\nPlease check pf-count, vf-count, msix-limit and "
        "vf-msix-limit are set to appropriate values.\n";
    struct row {
        uint32_t device;
        bytes dyncfg;
        unsigned subtype;
        std::vector<std::string> words;
        int rc;
        std::string message;
    };
    // Each row runs one update on port 0 with an empty block and expects its code and the full
    // text. For the second BIRCH row the same sum is 127 × 8 + 32 = 1048, within 2048, so it
    // passes.
    const row rows[] = {
        // The current switch mode (default) no longer fits two PFs.
        {device_id_damson2(),
         two_port_damson2(),
         0xFFFFFFFFu,
         {"pf-count=2"},
         22,
         "ERROR: switch-mode 'default' requires pf-count to be 1.\n" + switch_mode_hint},
        // The switch mode given is checked, not the one stored.
        {device_id_damson2(),
         two_port_damson2(),
         0xFFFFFFFFu,
         {"switch-mode=sriov"},
         22,
         "\nNOTE: Firmware-variant will be set to full-feature as it is required by this "
         "configuration.\n"
         "ERROR: switch-mode 'sriov' requires vf-count to be greater than 0.\n" +
             switch_mode_hint},
        {device_id_damson2(),
         two_port_damson2(),
         0xFFFFFFFFu,
         {"rx-dc-size=64", "tx-dc-size=64", "vi-count=2048"},
         22,
         "ERROR: The requested descriptor cache sizes are not possible in the current\n"
         "       configuration.\n"},
        {device_id_damson2(),
         two_port_damson2(),
         0xFFFFFFFFu,
         {"pf-count=3", "msix-limit=1024"},
         34,
         msix_budget},
        {device_id_damson2(),
         four_port_damson2(4),
         board_with_four_and_two_ports,
         {"pf-count=5"},
         34,
         "Error: the PF count per port is too high for the chosen port-mode, as it exceeds "
         "the limit of 16 PFs per adapter\n"},
        // BIRCH keeps the limits in the block: 127 VFs x 16 + 32 claims 2064 interrupts.
        {device_id_birch(), bytes{}, 0xFFFFFFFFu, {"vf-msix-limit=16"}, 34, msix_budget},
        {device_id_birch(), bytes{}, 0xFFFFFFFFu, {"vf-msix-limit=8"}, 0, ""},
    };
    for (const row& r : rows) {
        // Each row gets its own fixture and listener, so messages never carry over.
        engine_fixture f(r.device, 0, r.dyncfg, make_empty_block(), r.subtype, r.words);
        listen(f.ctx());
        EXPECT_EQ(twgpxe_update(f.ctx()), r.rc) << r.words[0];
        EXPECT_EQ(printed_text(), r.message) << r.words[0];
        for (const message& m : printed()) {
            // NOTE lines are normal messages; everything else must be an error.
            const bool note = m.text.find("NOTE") != std::string::npos;
            EXPECT_EQ(m.type, note ? twgpxe_lt_normal : twgpxe_lt_error);
        }
    }
}

TEST(EngineUpdate, BlockStoredLimitsAreWrittenOnBirch) {
    engine_fixture f(device_id_birch(), 0, bytes{}, make_empty_block(), 0xFFFFFFFFu,
                     {"vf-msix-limit=8", "msix-limit=1024", "vf-count=0", "sriov=yes"});
    EXPECT_EQ(twgpxe_update(f.ctx()), 0) << engine_fixture::messages();
    // The block holds the values given: 1024 as the two bytes 04 00, the limit 8 as 00 08, and one
    // byte each for 0 and for sriov.
    EXPECT_EQ(block_value(f.block(), 0xAFDA), (bytes{0x00, 0x08}));
    EXPECT_EQ(block_value(f.block(), 0xAFD8), (bytes{0x04, 0x00}));
    EXPECT_EQ(block_value(f.block(), 0xAFDB), bytes{0x00});
    EXPECT_EQ(block_value(f.block(), 0xAFD9), bytes{0x01});
    // Reads back the msix-limit just written.
    EXPECT_EQ(twgpxe_get_birch_resources(f.ctx()), 1024);
}

TEST(EngineUpdate, FirstFailingWriteStopsTheUpdate) {
    // An unsupported port mode is refused by its setter; nothing after it is written.
    engine_fixture f(device_id_damson2(), 0, two_port_damson2(), make_empty_block(), 0xFFFFFFFFu,
                     {"boot-type=disabled", "port-mode=[4x10G]"});
    listen(f.ctx());
    // port-mode is written first although it is given second; its setter refuses the mode with 34,
    // so boot-type never reaches the block.
    EXPECT_EQ(twgpxe_update(f.ctx()), 34);
    EXPECT_EQ(printed_text(), "Error: The requested port-mode is not supported on this adapter.\n");
    EXPECT_EQ(block_value(f.block(), 0xAFC8), std::nullopt);
    // The refused option still counts as written, since its write was attempted.
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "port-mode")->written, 1);
    EXPECT_EQ(twgpxe_find_option_by_name(f.ctx(), "boot-type")->written, 0);
}

TEST(EngineUpdate, ValidationFailureWritesNothing) {
    engine_fixture f(device_id_damson2(), 0, two_port_damson2(), make_empty_block(), 0xFFFFFFFFu,
                     {"boot-type=disabled", "vf-count=128"});
    const bytes dyncfg = f.dyncfg();
    // vf-count=128 fails validation with 34 before any write, so both images stay as they were.
    EXPECT_EQ(twgpxe_update(f.ctx()), 34);
    EXPECT_EQ(f.dyncfg(), dyncfg);
    EXPECT_EQ(f.block(), make_empty_block());
}

// ---------------------------------------------------------------------------
// Adapter-wide checks

TEST(EngineGlobalChecks, ChecksTheFirmwareVariantOnEveryPort) {
    // Port 1 runs SR-IOV (VFs with the default switch type) on DPDK firmware.
    const bytes dyncfg = dyncfg_builder{}
                             .pcie_config(1)
                             .pf(0, {.port_allocation = 0})
                             .pf(1, {.vfs_total = 4, .port_allocation = 1})
                             .firmware_variant(6)
                             .build();
    // Port 0's PF has no VFs; port 1's has four under the default switch type, on firmware variant
    // 6.
    engine_fixture f(device_id_damson2(), 0, dyncfg);
    listen(f.ctx());
    // The fault lies on port 1, yet checks started from port 0 find it and fail with 22.
    EXPECT_EQ(run_global_checks(f.ctx()), 22);
    EXPECT_EQ(printed_text(),
              "\nERROR: Switch-modes other than default or partitioning (without pf-vlans)\n"
              "       require firmware-variant to be set to full-feature.\n");
    EXPECT_EQ(f.ctx()->device_info.port_index, 0u);
}

TEST(EngineGlobalChecks, FamiliesWithoutSwitchModePassAndUnusablePortModesFail) {
    engine_fixture alder(device_id_alder(), 0, bytes{});
    // A family with no switch-mode setting has nothing here to fail.
    EXPECT_EQ(run_global_checks(alder.ctx()), 0);
    // Stored port mode 9 gives no ports on DAMSON2.
    engine_fixture unusable(device_id_damson2(), 0, dyncfg_builder{}.port_mode(9).build());
    // 5 when the stored port mode leaves the adapter with no ports.
    EXPECT_EQ(run_global_checks(unusable.ctx()), 5);
}
