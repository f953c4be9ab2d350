// TLV blocks: walking, searching, editing and listing items in a caller's buffer.
#include "tlv/hex_text.h"
#include "tlv/tlv.h"

#include <gtest/gtest.h>

#include "unit/tlv_test_rows.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tlv_rows;

// A word buffer held as little-endian bytes, exactly as large as its words, so that any access
// past the end is caught by the address sanitizer.
struct Buffer {
    // The image is kept as bytes rather than as host words so that tlv_word_write and
    // tlv_word_read fix the byte order; each word takes exactly four bytes.
    std::vector<unsigned char> bytes;

    // Word i goes to bytes 4i to 4i+3, low byte first. For example, a word 0x10 becomes 10 00 00
    // 00.
    explicit Buffer(const Words& words) : bytes(words.size() * 4) {
        for (size_t i = 0; i < words.size(); ++i)
            tlv_word_write(&bytes[4 * i], words[i]);
    }
    // This is the pointer form the TLV functions take. at(bytes.size() / 4) is one past the last
    // word, which limit() uses as the cursor's bound.
    uint32_t* at(size_t word) { return reinterpret_cast<uint32_t*>(bytes.data()) + word; }
    uint32_t* limit() { return at(bytes.size() / 4); }
    // This turns a pointer held by a cursor, such as c.end, back into a word index, so that
    // positions can be compared with plain numbers.
    size_t index(const uint32_t* word) { return static_cast<size_t>(word - at(0)); }
    // The words are read back through tlv_word_read, so the expected images can be written as host
    // values on any host.
    Words words() const {
        Words out(bytes.size() / 4);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = tlv_word_read(&bytes[4 * i]);
        return out;
    }
    // The status from tlv_init_cursor is dropped here. Tests that depend on how the block was
    // judged check c.current or call the cursor functions afterwards.
    tlv_cursor_t cursor(size_t first = 0) {
        tlv_cursor_t c;
        tlv_init_cursor(&c, at(first), limit());
        return c;
    }
};

// Erased words are the free space after an end marker. For example, concat({END}, erased(7)) is an
// empty block with room for seven more words.
Words erased(size_t count) {
    return Words(count, FF);
}

Words concat(Words a, const Words& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// This reads word `index` of the current item's value. It needs a current item whose value holds
// at least 4 * (index + 1) bytes.
uint32_t value_word(const tlv_cursor_t& c, size_t index) {
    return tlv_word_read(static_cast<const unsigned char*>(tlv_value(&c)) + 4 * index);
}

// The least significant byte is stored first: 0x44 goes at offset 0 and 0x11 at offset 3.
TEST(TlvWords, AreLittleEndianWhateverTheHost) {
    unsigned char bytes[4];
    tlv_word_write(bytes, 0x11223344u);
    EXPECT_EQ(bytes[0], 0x44);
    EXPECT_EQ(bytes[3], 0x11);
    EXPECT_EQ(tlv_word_read(bytes), 0x11223344u);
}

// tlv_init_block writes only the end marker in word 0 and leaves the other words erased.
TEST(TlvBlock, EmptyBlockHoldsOnlyTheEndMarker) {
    Buffer buf(erased(4));
    tlv_init_block(buf.at(0));
    EXPECT_EQ(buf.words(), (Words{END, FF, FF, FF}));

    tlv_cursor_t c;
    ASSERT_EQ(tlv_init_cursor(&c, buf.at(0), buf.limit()), TLV_OK);
    // The end marker alone counts as used, giving one word or 4 bytes.
    EXPECT_EQ(tlv_block_length_used(&c), 4u);
    // A failed search leaves the cursor with no current item, so the tag read afterwards is the
    // erased value.
    EXPECT_EQ(tlv_find(&c, 0x1234), TLV_NOT_FOUND);
    EXPECT_EQ(c.current, nullptr);
    EXPECT_EQ(tlv_tag(&c), FF);

    ASSERT_EQ(tlv_find(&c, END), TLV_OK);
    EXPECT_EQ(c.current, buf.at(0));
    EXPECT_EQ(tlv_tag(&c), END);
    EXPECT_EQ(tlv_length(&c), 0u);
    EXPECT_EQ(tlv_value(&c), nullptr);
    EXPECT_EQ(tlv_item(&c), nullptr);
}

// "abcde" takes two header words plus ceil(5 / 4) = 2 value words. 'a' to 'd' give 0x64636261, and
// 'e' padded with three zero bytes gives 0x65. END moves to word 4, so 5 words, or 20 bytes, are
// used.
TEST(TlvBlock, AppendPadsTheValueWithZeroBytes) {
    Buffer buf(concat({END}, erased(7)));
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_append(&c, 0x10, "abcde", 5), TLV_OK);

    EXPECT_EQ(buf.words(), (Words{0x10, 5, 0x64636261, 0x00000065, END, FF, FF, FF}));
    EXPECT_EQ(c.current, buf.at(0));
    EXPECT_EQ(c.end, buf.at(4));
    EXPECT_EQ(tlv_length(&c), 5u);
    EXPECT_EQ(std::memcmp(tlv_value(&c), "abcde", 5), 0);
    EXPECT_EQ(tlv_block_length_used(&c), 20u);
}

// A zero-length item is just its two header words. Appending it puts it at word 3, where END was,
// and END moves to word 5.
TEST(TlvBlock, ZeroLengthItemIsAFlagThatCanBeFound) {
    Buffer buf(concat({0x20, 4, 7, END}, erased(4)));
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_append(&c, 0x30, nullptr, 0), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0x20, 4, 7, 0x30, 0, END, FF, FF}));

    ASSERT_EQ(tlv_find(&c, 0x30), TLV_OK);
    EXPECT_EQ(c.current, buf.at(3));
    EXPECT_EQ(tlv_length(&c), 0u);
    // tlv_item gives the header address even when there is no value.
    EXPECT_EQ(tlv_item(&c), buf.at(3));
}

// The new item takes words 0 to 2, and the old 0xA item and END shift down by three words. The
// cursor then stays on the new item, and its two bytes read as the word 0x0201.
TEST(TlvBlock, InsertGoesBeforeTheCurrentItem) {
    Buffer buf(concat({0x20, 4, 7, END}, erased(4)));
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_insert(&c, 0x30, "\x01\x02", 2), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0x30, 2, 0x0201, 0x20, 4, 7, END, FF}));
    EXPECT_EQ(tlv_tag(&c), 0x30u);
    EXPECT_EQ(c.end, buf.at(6));
}

// Edits in the first segment shift every later segment, whose end marker stays reachable.
struct SegmentEdit {
    const char* name;
    // The edit is applied to a cursor standing on the first item, 0xA.
    tlv_status (*edit)(tlv_cursor_t*);
    Words expected;
    size_t end;      // word index of the first segment's end marker afterwards
    size_t last_end; // word index of the second segment's end marker afterwards
};

// The base image has segment one in words 0 to 5 (END at 5), segment two in words 6 to 9 (END at
// 9), and four erased words. insert adds 3 words (ends 8 and 12). delete removes 3 words and
// erases the freed tail (ends 2 and 6). Growing to 8 bytes adds one word (ends 6 and 10).
// Shrinking to 0 removes one word (ends 4 and 8). A 1-byte value still fills one word, so nothing
// moves.
const SegmentEdit segment_edits[] = {
    {"insert",
     [](tlv_cursor_t* c) { return tlv_insert(c, 0xD, "\x33\x33\x33\x33", 4); },
     {0xD, 4, 0x33333333, 0xA, 4, 0x11111111, 0xB, 0, END, 0xC, 4, 0x22222222, END, FF},
     8,
     12},
    {"delete",
     [](tlv_cursor_t* c) { return tlv_delete(c); },
     {0xB, 0, END, 0xC, 4, 0x22222222, END, FF, FF, FF, FF, FF, FF, FF},
     2,
     6},
    {"grow",
     [](tlv_cursor_t* c) { return tlv_modify(c, "\x11\x11\x11\x11\x44\x44\x44\x44", 8); },
     {0xA, 8, 0x11111111, 0x44444444, 0xB, 0, END, 0xC, 4, 0x22222222, END, FF, FF, FF},
     6,
     10},
    {"shrink",
     [](tlv_cursor_t* c) { return tlv_modify(c, nullptr, 0); },
     {0xA, 0, 0xB, 0, END, 0xC, 4, 0x22222222, END, FF, FF, FF, FF, FF},
     4,
     8},
    {"same_size",
     [](tlv_cursor_t* c) { return tlv_modify(c, "\x55", 1); },
     {0xA, 1, 0x55, 0xB, 0, END, 0xC, 4, 0x22222222, END, FF, FF, FF, FF},
     5,
     9},
};

class TlvSegmentEdit : public testing::TestWithParam<SegmentEdit> {};

// After the edit, the cached end marker of the first segment and the end found for the last
// segment must both sit where the table says. Then a cursor opened just past the first END must
// still find 0xC intact.
TEST_P(TlvSegmentEdit, MovesLaterSegmentsAlong) {
    const SegmentEdit& edit = GetParam();
    Buffer buf(concat({0xA, 4, 0x11111111, 0xB, 0, END, 0xC, 4, 0x22222222, END}, erased(4)));
    tlv_cursor_t c = buf.cursor();
    // The case stops here if the first segment's end marker cannot be located before the edit.
    ASSERT_EQ(tlv_require_end(&c), TLV_OK);

    ASSERT_EQ(edit.edit(&c), TLV_OK);
    EXPECT_EQ(buf.words(), edit.expected);
    EXPECT_EQ(buf.index(c.end), edit.end);
    EXPECT_EQ(buf.index(tlv_last_segment_end(&c)), edit.last_end);

    // The second segment starts on the word right after the first segment's end marker.
    tlv_cursor_t second = buf.cursor(edit.end + 1);
    ASSERT_EQ(tlv_find(&second, 0xC), TLV_OK);
    EXPECT_EQ(value_word(second, 0), 0x22222222u);
}

INSTANTIATE_TEST_SUITE_P(Edits, TlvSegmentEdit, testing::ValuesIn(segment_edits), ByName());

// Deleting 0xA removes three words. 0xB slides to word 0 and the cursor is left on it, and the
// three freed words at the tail become erased.
TEST(TlvBlock, DeleteLeavesTheCursorOnTheFollowingItem) {
    Buffer buf({0xA, 1, 9, 0xB, 0, END});
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_delete(&c), TLV_OK);
    EXPECT_EQ(tlv_tag(&c), 0xBu);
    EXPECT_EQ(buf.words(), (Words{0xB, 0, END, FF, FF, FF}));
}

// Ends at words 2, 3 and 4 each close a segment, even an empty one. The erased word 5 ends the
// walk, so the last end is at word 4.
TEST(TlvBlock, LastSegmentEndCountsEmptySegments) {
    Buffer buf({0xA, 0, END, END, END, FF});
    tlv_cursor_t c = buf.cursor();
    EXPECT_EQ(buf.index(tlv_last_segment_end(&c)), 4u);

    Buffer full({END, END}); // the walk stops when it reaches the limit
    tlv_cursor_t f = full.cursor();
    EXPECT_EQ(full.index(tlv_last_segment_end(&f)), 1u);
}

// Growth is allowed while the last end marker stays wholly below the limit.
struct SpaceCase {
    size_t length;
    tlv_status status;
};

class TlvSpace : public testing::TestWithParam<SpaceCase> {};

// The buffer has 8 words with END at word 0. An item of n bytes needs 2 + ceil(n / 4) words and
// END one more. For n = 20 that is 7 words, so END lands at word 7. For n = 21 it is 8 words, so
// END would land at word 8, the limit.
TEST_P(TlvSpace, LastEndMarkerMustStayBelowTheLimit) {
    const SpaceCase& sc = GetParam();
    Buffer buf(concat({END}, erased(7)));
    const Words before = buf.words();
    // Only up to 64 bytes are allocated. The huge lengths are expected to fail before any value
    // byte is read, and a read past the vector would be caught by the address sanitizer.
    std::vector<unsigned char> value(sc.length < 64 ? sc.length : 64, 0x5A);
    tlv_cursor_t c = buf.cursor();

    EXPECT_EQ(tlv_append(&c, 0x40, value.data(), sc.length), sc.status);
    // A refused append must leave every word as it was, including the erased tail.
    if (sc.status != TLV_OK) {
        EXPECT_EQ(buf.words(), before);
        return;
    }
    tlv_cursor_t check = buf.cursor();
    ASSERT_EQ(tlv_find(&check, 0x40), TLV_OK);
    EXPECT_EQ(tlv_length(&check), sc.length);
}

// SIZE_MAX equals 0xFFFFFFFF where size_t is four bytes, so there it fails like the row before it.
// Where size_t is wider, the test expects TLV_BAD_ARG instead.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TlvSpace,
    testing::Values(SpaceCase{0, TLV_OK}, SpaceCase{20, TLV_OK}, // END lands in word 7
                    SpaceCase{21, TLV_NO_SPACE},                 // END would be at the limit
                    SpaceCase{0xFFFFFFFFu, TLV_NO_SPACE},
                    SpaceCase{SIZE_MAX, sizeof(size_t) > 4 ? TLV_BAD_ARG : TLV_NO_SPACE}));

// 16 bytes need four value words, so END would go to word 6, which is the limit of this six-word
// buffer. 12 bytes need three, so END lands in word 5, the last word, and the zero value gives
// zero words.
TEST(TlvBlock, ModifyThatDoesNotFitChangesNothing) {
    Buffer buf({0xA, 4, 1, END, FF, FF});
    const Words before = buf.words();
    tlv_cursor_t c = buf.cursor();
    unsigned char value[16] = {};
    EXPECT_EQ(tlv_modify(&c, value, sizeof value), TLV_NO_SPACE); // END would land at the limit
    EXPECT_EQ(buf.words(), before);
    EXPECT_EQ(tlv_modify(&c, value, 12), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0xA, 12, 0, 0, 0, END}));
}

// Raw blocks that must not validate, whatever their lengths claim.
struct CorruptCase {
    const char* name;
    Words words;
};

class TlvCorrupt : public testing::TestWithParam<CorruptCase> {};

// After a refused validation, tlv_advance reports a bad argument, while tlv_rewind validates again
// and reports the corruption again. The length and value queries give 0 and nullptr rather than
// reading the block.
TEST_P(TlvCorrupt, ValidationRefusesAndClearsTheCursor) {
    Buffer buf(GetParam().words);
    tlv_cursor_t c;
    EXPECT_EQ(tlv_init_cursor(&c, buf.at(0), buf.limit()), TLV_CORRUPT_BLOCK);
    EXPECT_EQ(c.current, nullptr);
    EXPECT_EQ(tlv_advance(&c), TLV_BAD_ARG); // stays refused until rewound
    EXPECT_EQ(tlv_rewind(&c), TLV_CORRUPT_BLOCK);
    EXPECT_EQ(tlv_block_length_used(&c), 0u);
    EXPECT_EQ(tlv_length(&c), 0u);
    EXPECT_EQ(tlv_value(&c), nullptr);
}

// The cases are as follows. A length of 9 bytes needs three words after a header that ends at word
// 2, which is past a limit of four. Eight bytes fill words 2 and 3 and leave no word for END. A
// lone tag has no length word. A length near the top of the 32-bit range must be refused too.
INSTANTIATE_TEST_SUITE_P(Blocks, TlvCorrupt,
                         testing::Values(CorruptCase{"erased_flash", {FF, FF, FF, FF}},
                                         CorruptCase{"length_past_limit", {0xA, 9, 0, END}},
                                         CorruptCase{"no_room_for_end_marker", {0xA, 8, 0, 0}},
                                         CorruptCase{"header_crosses_limit", {0xA}},
                                         CorruptCase{"huge_length", {0xA, 0xFFFFFFF0u, END}}),
                         ByName());

// The step from 0xA to 0xB finds a 256-byte length running past the limit, so the cursor is
// cleared. tlv_find on the cleared cursor reports the corruption, not TLV_BAD_ARG as tlv_advance
// does in the corrupt-block cases.
TEST(TlvBlock, ReadOnlyWalkStopsAtTheBadItem) {
    Buffer buf({0xA, 0, 0xB, 0x100, FF, FF});
    tlv_cursor_t c = buf.cursor();
    EXPECT_EQ(tlv_advance(&c), TLV_CORRUPT_BLOCK);
    EXPECT_EQ(c.current, nullptr);
    EXPECT_EQ(tlv_find(&c, 0xC), TLV_CORRUPT_BLOCK);
}

TEST(TlvBlock, CursorOutsideItsRangeIsABadArgument) {
    Buffer buf({END, FF});
    // tlv_validate_state both refuses this cursor and clears its current item.
    tlv_cursor_t c{buf.at(1), buf.at(0), nullptr, buf.limit()}; // before block
    EXPECT_EQ(tlv_validate_state(&c), TLV_BAD_ARG);
    EXPECT_EQ(c.current, nullptr);
    // A cursor standing exactly at the limit is also out of range. Reads there return the erased
    // tag and a null item instead of touching memory.
    c.current = buf.limit();
    EXPECT_EQ(tlv_tag(&c), FF); // nothing is read at the limit
    EXPECT_EQ(tlv_item(&c), nullptr);
    EXPECT_EQ(tlv_validate_state(&c), TLV_BAD_ARG);

    tlv_cursor_t empty;
    // A block whose start equals its limit cannot hold even an end marker.
    EXPECT_EQ(tlv_init_cursor(&empty, buf.at(1), buf.at(1)), TLV_BAD_ARG);
}

// Every edit of a segment whose end marker cannot be reached fails without a change.
struct BrokenEdit {
    const char* name;
    tlv_status (*edit)(tlv_cursor_t*);
};

class TlvEditWithoutEnd : public testing::TestWithParam<BrokenEdit> {};

// The cursor still stands on 0xA at word 0, as asserted. Every edit first needs the segment's end
// marker, which the erased words hide, so each edit returns TLV_CORRUPT_BLOCK with no word
// written.
TEST_P(TlvEditWithoutEnd, FailsWithTheSearchStatus) {
    Buffer buf({0xA, 0, FF, FF});
    const Words before = buf.words();
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(c.current, buf.at(0));
    EXPECT_EQ(GetParam().edit(&c), TLV_CORRUPT_BLOCK);
    EXPECT_EQ(buf.words(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, TlvEditWithoutEnd,
    testing::Values(BrokenEdit{"insert", [](tlv_cursor_t* c) { return tlv_insert(c, 1, "x", 1); }},
                    BrokenEdit{"append", [](tlv_cursor_t* c) { return tlv_append(c, 1, "x", 1); }},
                    BrokenEdit{"delete", [](tlv_cursor_t* c) { return tlv_delete(c); }},
                    BrokenEdit{"modify", [](tlv_cursor_t* c) { return tlv_modify(c, "x", 1); }},
                    BrokenEdit{"update",
                               [](tlv_cursor_t* c) { return tlv_update_or_append(c, 1, "x", 1); }}),
    ByName());

// The cursor is put back on END before the delete and the modify, so each refusal is about the end
// marker itself and not about the item the cursor happens to be on.
TEST(TlvBlock, EndMarkerCannotBeInsertedDeletedOrModified) {
    Buffer buf({0xA, 0, END, FF});
    const Words before = buf.words();
    tlv_cursor_t c = buf.cursor();
    EXPECT_EQ(tlv_insert(&c, END, nullptr, 0), TLV_BAD_ARG);
    ASSERT_EQ(tlv_find(&c, END), TLV_OK);
    EXPECT_EQ(tlv_delete(&c), TLV_BAD_ARG);
    ASSERT_EQ(tlv_find(&c, END), TLV_OK);
    EXPECT_EQ(tlv_modify(&c, "x", 1), TLV_BAD_ARG);
    EXPECT_EQ(tlv_update_or_append(&c, END, "x", 1), TLV_BAD_ARG);
    EXPECT_EQ(buf.words(), before);
}

// The source overlaps the item being rewritten. Keeping 3 of its 8 bytes leaves "abc" plus one
// zero pad byte, END moves from word 4 to 3, and the freed word is erased.
TEST(TlvBlock, ModifyMayTakeItsValueFromItself) {
    Buffer buf({0xA, 8, 0x64636261, 0x68676665, END, FF});
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_modify(&c, tlv_value(&c), 3), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0xA, 3, 0x00636261, END, FF, FF}));
}

// The source value lives in item 0xB, which shifts down three words when 0xC goes in front. The
// copy must still hold the bytes 0x7A797877 it pointed at before the call.
TEST(TlvBlock, InsertMayCopyAValueFromALaterItem) {
    Buffer buf({0xA, 0, 0xB, 4, 0x7A797877, END, FF, FF, FF});
    tlv_cursor_t source = buf.cursor();
    ASSERT_EQ(tlv_find(&source, 0xB), TLV_OK);
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_insert(&c, 0xC, tlv_value(&source), 4), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0xC, 4, 0x7A797877, 0xA, 0, 0xB, 4, 0x7A797877, END}));
}

// The first call rewrites only the first 0xA to 9. 0xB is absent, so the second call appends it
// before END, which moves from word 6 to 8.
TEST(TlvBlock, UpdateOrAppendChangesOnlyTheFirstMatch) {
    Buffer buf({0xA, 4, 1, 0xA, 4, 2, END, FF, FF, FF});
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_update_or_append(&c, 0xA, "\x09\x00\x00\x00", 4), TLV_OK);
    ASSERT_EQ(tlv_update_or_append(&c, 0xB, nullptr, 0), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0xA, 4, 9, 0xA, 4, 2, 0xB, 0, END, FF}));
}

// The 3-word item plus END needs 4 words, but this buffer has 2. The reporter gets the error text
// with the tag as eight hex digits, and without a reporter nothing reaches stderr.
TEST(TlvBlock, WriteItemReportsAFailureAsAnError) {
    Buffer buf({END, FF});
    tlv_cursor_t c = buf.cursor();
    const Words item{0x1234, 4, 5};
    Buffer raw(item);
    Findings findings;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_tlv_item(&c, raw.at(0), &findings.reporter), TLV_NO_SPACE);
    EXPECT_EQ(write_tlv_item(&c, raw.at(0)), TLV_NO_SPACE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the layer prints nothing";
    EXPECT_EQ(findings.error, "Unexpected error 2 updating TLV tag 0x00001234?\n");
    EXPECT_EQ(findings.report, "");

    // Five words fit the item in words 0 to 2 and END at word 3.
    Buffer roomy({END, FF, FF, FF, FF});
    tlv_cursor_t r = roomy.cursor();
    Findings none;
    EXPECT_EQ(write_tlv_item(&r, raw.at(0), &none.reporter), TLV_OK);
    EXPECT_EQ(none.error, "");
    EXPECT_EQ(roomy.words(), (Words{0x1234, 4, 5, END, FF}));
}

// A cursor whose cached end marker was moved by another cursor finds it again instead of
// shifting words from the wrong place.
TEST(TlvBlock, StaleEndMarkerIsLookedUpAgain) {
    // stale caches END at word 4, and then other's delete moves it to word 2. Inserting a
    // zero-length 0xC at the front brings END back to word 4, and the cursor's cached end must
    // follow.
    Buffer buf({0xA, 0, 0xB, 0, END, FF, FF});
    tlv_cursor_t stale = buf.cursor();
    ASSERT_EQ(tlv_require_end(&stale), TLV_OK);
    tlv_cursor_t other = buf.cursor();
    ASSERT_EQ(tlv_delete(&other), TLV_OK);

    ASSERT_EQ(tlv_rewind(&stale), TLV_OK);
    ASSERT_EQ(tlv_insert(&stale, 0xC, nullptr, 0), TLV_OK);
    EXPECT_EQ(buf.words(), (Words{0xC, 0, 0xB, 0, END, FF, FF}));
    EXPECT_EQ(stale.end, buf.at(4));
}

// The cursor is first moved to item 0x2. tlv_dump_all still lists the whole block from word 0,
// with byte offsets (word 4 is 0x10, word 6 is 0x18), and puts the cursor back. tlv_dump shows
// only the current item.
TEST(TlvDump, ListsEveryItemWithItsValue) {
    Buffer buf({0x1, 5, 0x63016261, 0x64, 0x2, 0, END, FF});
    tlv_cursor_t c = buf.cursor();
    ASSERT_EQ(tlv_advance(&c), TLV_OK);
    const tlv_cursor_t before = c;

    // Five value bytes span two rows of four. Missing bytes print as xx, and the unprintable 0x01
    // shows as a dot in the text column.
    EXPECT_EQ(tlv_dump_all(&c), "Tag 0x00000001: 5 bytes (at offset 0x0000)\n"
                                "  +0000: 61 62 01 63   ab.c\n"
                                "  +0004: 64 xx xx xx   d\n"
                                "Tag 0x00000002: 0 bytes (at offset 0x0010)\n"
                                "Tag 0xeeeeeeee: END (at offset 0x0018)\n"
                                "=====\n");
    EXPECT_EQ(c.current, before.current);
    EXPECT_EQ(c.end, before.end);

    EXPECT_EQ(tlv_dump(&c), "Tag 0x00000002: 0 bytes (at offset 0x0010)\n");
}

// The cursor is built directly, so there is no validation step that would refuse this block. With
// no end marker found, tlv_dump_all prints the failure and then all three words as raw bytes.
TEST(TlvDump, CorruptBlockIsShownAsRawBytes) {
    Buffer buf({0x7, 0x100, 0x7E20417A});
    tlv_cursor_t c{buf.at(0), buf.at(0), nullptr, buf.limit()};
    EXPECT_EQ(tlv_dump_all(&c), "*** Find end tag: rc=4 ***\n"
                                "  +0000: 07 00 00 00   ....\n"
                                "  +0004: 00 01 00 00   ....\n"
                                "  +0008: 7a 41 20 7e   zA ~\n");
}

// hex_text gives lowercase pairs with no separators. hex_dump_text prints rows of the given width
// with an offset, xx for missing bytes and a dot for unprintable ones. Empty input or a width of 0
// prints nothing.
TEST(HexText, BothFormsOfTheSameBytes) {
    const std::vector<uint8_t> bytes = {0x00, 0x7f, 0x41, 0xff, 0x20};
    EXPECT_EQ(hex_text(bytes), "007f41ff20");
    EXPECT_EQ(hex_text({}), "");
    EXPECT_EQ(hex_dump_text(bytes, 4), "  +0000: 00 7f 41 ff   ..A.\n"
                                       "  +0004: 20 xx xx xx    \n");
    EXPECT_EQ(hex_dump_text({}, 4), "");
    EXPECT_EQ(hex_dump_text(bytes, 0), "");
}

} // namespace
