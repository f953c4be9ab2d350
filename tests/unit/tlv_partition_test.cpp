// TLV partitions: formatting, validation, and edits that keep length, generation and checksum.
#include "tlv/tlv_partition.h"

#include <gtest/gtest.h>

#include "unit/tlv_test_rows.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace tlv_rows;

using Bytes = std::vector<unsigned char>;
constexpr uint32_t HDR = TLV_TAG_PARTITION_HEADER;
constexpr uint32_t TRL = TLV_TAG_PARTITION_TRAILER;

// Byte offsets of the framing fields in a partition whose trailer sits at `trailer`.
constexpr size_t GENERATION = 12;
// The header item is the tag at 0 and the length 12 at 4, followed by the type word at 8, the
// generation at 12 and the total length at 16.
constexpr size_t TOTAL_LENGTH = 16;
// The trailer item is the tag at +0 and the length 8 at +4, followed by the generation at +8 and
// the checksum at +12, with the end marker at +16. In the 40-byte empty partition these fall at
// 20, 24, 28, 32 and 36.
constexpr size_t TRAILER = 20; // in an empty partition

// A partition image held in a vector of exactly its size, so overruns reach the sanitizer.
struct Image {
    Bytes bytes;

    // Filled with 0xFF, the same value the formatter leaves in unused space, so the space after a
    // partition can be compared against 0xFF.
    explicit Image(size_t size) : bytes(size, 0xFF) {}
    // The image is exactly 4 bytes per word. Each word goes through tlv_word_write, so it has the
    // layer's byte order.
    explicit Image(const Words& words) : bytes(words.size() * 4) {
        for (size_t i = 0; i < words.size(); ++i)
            set_word(4 * i, words[i]);
    }
    // The offset must leave four bytes inside the vector; nothing here checks that.
    uint32_t word(size_t offset) const { return tlv_word_read(&bytes[offset]); }
    void set_word(size_t offset, uint32_t value) { tlv_word_write(&bytes[offset], value); }
    // Sets the word at `offset` so that the words of the first `used` bytes sum to 0.
    void balance(size_t offset, size_t used) {
        // Zeroing the slot first keeps its old value out of the sum. Storing the negated sum then
        // makes the total wrap to 0. For example, if the other words add up to 5, the slot gets
        // 0xFFFFFFFB.
        set_word(offset, 0);
        uint32_t sum = 0;
        for (size_t i = 0; i < used; i += 4)
            sum += word(i);
        set_word(offset, 0u - sum);
    }
    // The sum is taken modulo 2^32 over whole words. A consistent partition sums to 0 over its
    // total length.
    uint32_t sum(size_t used) const {
        uint32_t total = 0;
        for (size_t i = 0; i < used; i += 4)
            total += word(i);
        return total;
    }
};

Image formatted(size_t size) {
    Image img(size);
    // A failed format is recorded as a test failure but does not stop the test, so the image is
    // returned either way.
    EXPECT_EQ(tlv_init_dynamic_config_buf(img.bytes.data(), static_cast<unsigned>(size)), TLV_OK);
    return img;
}

// After a failed init, every field of the view must be cleared, including all four cursor
// pointers.
bool zeroed(const nvram_partition_t& v) {
    return v.type == 0 && v.length == 0 && v.data == nullptr && v.tlv_cursor.block == nullptr &&
           v.tlv_cursor.current == nullptr && v.tlv_cursor.end == nullptr &&
           v.tlv_cursor.limit == nullptr;
}

// The view's pointers point into img.bytes, so img must outlive the view and must not be resized
// while the view is in use.
nvram_partition_t view_of(Image& img) {
    nvram_partition_t view;
    EXPECT_EQ(tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size()), TLV_OK);
    return view;
}

bool valid(Image& img) {
    nvram_partition_t view;
    return tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size()) == TLV_OK;
}

// Checks the framing of a partition of `total` bytes. For total 40, the trailer tag is at 20, its
// generation at 28 and the end marker at 36. Both generations must match `generation`, and the
// words must sum to 0.
void expect_consistent(const Image& img, uint32_t total, uint32_t generation) {
    EXPECT_EQ(img.word(TOTAL_LENGTH), total);
    EXPECT_EQ(img.word(GENERATION), generation);
    EXPECT_EQ(img.word(total - 20), TRL);
    EXPECT_EQ(img.word(total - 12), generation);
    EXPECT_EQ(img.word(total - 4), END);
    EXPECT_EQ(img.sum(total), 0u);
}

TEST(TlvPartitionFormat, EmptyDynamicConfigurationIsByteExact) {
    Image img(100);
    ASSERT_EQ(tlv_init_dynamic_config_buf(img.bytes.data(), 100), TLV_OK);
    const Bytes expected = {
        0x7A, 0xDA, 0x3C, 0x7A, 0x0C, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0x00,
        0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x57, 0x1A, 0x3C, 0x7A, 0x08, 0x00, 0x00, 0x00,
        0x02, 0x00, 0x00, 0x00, 0x01, 0x17, 0x98, 0x1C, 0xEE, 0xEE, 0xEE, 0xEE,
    };
    // Only the 40-byte framing is written into the 100-byte buffer. The checksum word at 32 makes
    // the ten words sum to 0.
    EXPECT_EQ(Bytes(img.bytes.begin(), img.bytes.begin() + 40), expected);
    EXPECT_EQ(Bytes(img.bytes.begin() + 40, img.bytes.end()), Bytes(60, 0xFF));
    EXPECT_EQ(tlv_get_partition_generation(img.bytes.data(), img.bytes.size()), 2u);
}

struct FormatSize {
    unsigned size;
    tlv_status result;
};

class TlvPartitionFormatSize : public testing::TestWithParam<FormatSize> {};

// The 0x5A fill is used instead of 0xFF so it shows which bytes the formatter rewrote.
TEST_P(TlvPartitionFormatSize, NeedsRoomForTheWholeFraming) {
    const FormatSize& fs = GetParam();
    Image img(fs.size);
    std::memset(img.bytes.data(), 0x5A, img.bytes.size());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(tlv_init_dynamic_config_buf(img.bytes.data(), fs.size), fs.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the layer prints nothing";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the layer prints nothing";
    // Below 36 bytes the call is a bad argument and leaves the buffer as it was. From 36 to 39
    // bytes it returns TLV_INVALID, and the buffer contents are not checked.
    if (fs.result == TLV_BAD_ARG) {
        EXPECT_EQ(img.bytes, Bytes(fs.size, 0x5A));
    }
    if (fs.result == TLV_OK) {
        expect_consistent(img, 40, 2);
        // On success, the bytes after the 40-byte partition are also rewritten to 0xFF: 3 bytes
        // for a size of 43.
        EXPECT_EQ(Bytes(img.bytes.begin() + 40, img.bytes.end()), Bytes(fs.size - 40, 0xFF));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TlvPartitionFormatSize,
                         testing::Values(FormatSize{35, TLV_BAD_ARG}, FormatSize{36, TLV_INVALID},
                                         FormatSize{39, TLV_INVALID}, FormatSize{40, TLV_OK},
                                         FormatSize{43, TLV_OK}));

TEST(TlvPartitionView, ErasedFlashIsRefusedSilently) {
    // An all-0xFF image stands for erased flash. The view is prefilled with 0xAB so that zeroed()
    // proves init cleared every field.
    Image img(64);
    nvram_partition_t view;
    std::memset(&view, 0xAB, sizeof view);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size()),
              TLV_INVALID);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(zeroed(view));

    // Three bytes are too few for even one tag word.
    unsigned char tiny[3] = {0x7A, 0xDA, 0x3C};
    EXPECT_EQ(tlv_init_partition_from_buffer(&view, tiny, sizeof tiny), TLV_INVALID);
    EXPECT_TRUE(zeroed(view));
}

TEST(TlvPartitionView, ValidPartitionGivesAReadyView) {
    Image img = formatted(64);
    nvram_partition_t view = view_of(img);
    EXPECT_EQ(view.type, 0x0500);
    // length is the 64-byte buffer, not the 40-byte partition. limit is the buffer end (16 words),
    // and current and end sit on word 9, the end marker at byte 36.
    EXPECT_EQ(view.length, 64u);
    EXPECT_EQ(view.data, reinterpret_cast<uint32_t*>(img.bytes.data()));
    EXPECT_EQ(view.tlv_cursor.limit, view.data + 16);
    EXPECT_EQ(view.tlv_cursor.current, view.data + 9); // left on the end marker
    EXPECT_EQ(view.tlv_cursor.end, view.data + 9);
}

// Partitions that fail validation, and the one finding each reports: a line of the
// report, or an error.
struct Invalid {
    const char* name;
    // A fresh image is built for each test. The expected text goes to either the report or the
    // error channel, and the other channel stays empty.
    Image (*build)();
    const char* report_text;
    const char* error_text;
};

const Invalid invalid_partitions[] = {
    {"header_wrong_size",
     [] {
         // The header length is 8 instead of 12, with no checksum work needed because this is the
         // first finding.
         return Image(Words{HDR, 8, 0x0500, 2, TRL, 8, 2, 0, END});
     },
     "(Dynamic configuration: partition header tag is wrong size: got 8, but wanted 12)\n", ""},
    {"trailer_wrong_size",
     [] {
         // With a 12-byte trailer the partition is 44 bytes, so the total length is 44. The
         // checksum slot at byte 32 is balanced over those 44 bytes, which leaves only the trailer
         // size wrong.
         Image img(Words{HDR, 12, 0x0500, 2, 44, TRL, 12, 2, 0, 0, END});
         img.balance(32, 44);
         return img;
     },
     "(Dynamic configuration: partition trailer tag is wrong size: got 12, but wanted 8)\n", ""},
    {"item_after_trailer",
     [] {
         // An empty item 0xA sits between the trailer and the end marker inside the stated 48
         // bytes. The final FF word lies past the partition.
         Image img(Words{HDR, 12, 0x0500, 2, 48, TRL, 8, 2, 0, 0xA, 0, END, FF});
         img.balance(32, 48);
         return img;
     },
     "(Dynamic configuration: partition trailer is not the final tag)\n", ""},
    {"generation_mismatch",
     [] {
         Image img = formatted(48);
         // The trailer generation becomes 3 while the header keeps 2. The checksum is rebalanced
         // so only the generations disagree.
         img.set_word(TRAILER + 8, 3);
         img.balance(TRAILER + 12, 40);
         return img;
     },
     "(Dynamic configuration: header and trailer generation counts do not match)\n", ""},
    {"total_length_mismatch",
     [] {
         Image img = formatted(48);
         // The header claims 44 bytes while the framing occupies 40. The rebalanced checksum keeps
         // the mismatch as the only finding.
         img.set_word(TOTAL_LENGTH, 44);
         img.balance(TRAILER + 12, 40);
         return img;
     },
     "(Dynamic configuration: total length field in header does not match content)\n", ""},
    {"no_trailer",
     [] {
         // Type 0x0601 is reported as port 1. The end marker follows the header directly, with no
         // trailer.
         return Image(Words{HDR, 12, 0x0601, 2, 24, END, FF});
     },
     "(Exp ROM configuration (port 1): no partition trailer found)\n", ""},
    {"runs_into_erased_flash",
     [] {
         // No end marker ever comes before the erased words, and this case is reported through the
         // error channel instead of the report.
         return Image(Words{HDR, 12, 0x0500, 2, 40, FF, FF, FF});
     },
     "", "Unexpected error 4 stripping partition trailer?\n"},
    {"checksum_off_by_one",
     [] {
         Image img = formatted(40);
         // Adding 1 to the checksum makes the words sum to 1. This finding is followed by a dump
         // of every item with its offset, and the end marker sits at 0x24 = 36.
         img.set_word(TRAILER + 12, img.word(TRAILER + 12) + 1);
         return img;
     },
     "(Dynamic configuration: checksum is incorrect)\n"
     "Tag 0x7a3cda7a: 12 bytes (at offset 0x0000)\n"
     "  +0000: 00 05 00 00   ....\n"
     "  +0004: 02 00 00 00   ....\n"
     "  +0008: 28 00 00 00   (...\n"
     "Tag 0x7a3c1a57: 8 bytes (at offset 0x0014)\n"
     "  +0000: 02 00 00 00   ....\n"
     "  +0004: 02 17 98 1c   ....\n"
     "Tag 0xeeeeeeee: END (at offset 0x0024)\n"
     "=====\n",
     ""},
};

class TlvPartitionInvalid : public testing::TestWithParam<Invalid> {};

TEST_P(TlvPartitionInvalid, IsRefusedWithItsMessage) {
    const Invalid& inv = GetParam();
    Image img = inv.build();
    // Kept for comparison: failed validation must leave the buffer untouched.
    const Bytes before = img.bytes;
    nvram_partition_t view;
    // The reporter gathers report lines and error lines into separate strings, so each expected
    // text can be checked on its own channel.
    Findings findings;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tlv_status rc = tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size(),
                                                   &findings.reporter);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "the layer prints nothing";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the layer prints nothing";
    EXPECT_EQ(rc, TLV_INVALID);
    EXPECT_EQ(findings.report, inv.report_text);
    EXPECT_EQ(findings.error, inv.error_text);
    EXPECT_TRUE(zeroed(view));
    // Without a reporter the result alone tells.
    EXPECT_EQ(tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size()),
              TLV_INVALID);
    EXPECT_EQ(img.bytes, before); // never repaired here
}

INSTANTIATE_TEST_SUITE_P(Partitions, TlvPartitionInvalid, testing::ValuesIn(invalid_partitions),
                         ByName());

TEST(TlvPartitionView, ValidationNamesTheProblemOfAHandBuiltView) {
    Image img(Words{0x1234, 0, END, FF});
    nvram_partition_t view{};
    view.type = 0x0400;
    // The cursor covers four words and has no header item, so validation finds the first tag
    // 0x1234. Type 0x0400 gives the report its "Static configuration" name.
    tlv_init_cursor(&view.tlv_cursor, reinterpret_cast<uint32_t*>(img.bytes.data()),
                    reinterpret_cast<uint32_t*>(img.bytes.data()) + 4);
    Findings findings;
    EXPECT_EQ(tlv_validate_partition(&view, &findings.reporter), TLV_INVALID);
    EXPECT_EQ(findings.report,
              "(Static configuration: first tag 1234 is not the partition header magic tag "
              "7a3cda7a)\n");

    // A value-initialised view has null cursor pointers, which validation reports as a broken
    // cursor.
    nvram_partition_t empty{};
    Findings broken;
    EXPECT_EQ(tlv_validate_partition(&empty, &broken.reporter), TLV_INVALID);
    EXPECT_EQ(broken.report, "(<unknown>: TLV cursor in broken state initially)\n");
}

// Any truncation of a valid partition is refused without reading past the end of the buffer.
TEST(TlvPartitionView, TruncatedPartitionsAreRefused) {
    Image whole = formatted(64);
    nvram_partition_t view = view_of(whole);
    // An item is added first so the cut sizes also fall inside a value, not only inside the
    // framing.
    ASSERT_EQ(tlv_append_to_partition(&view, 0x10, "abcdef", 6), TLV_OK);
    const size_t total = whole.word(TOTAL_LENGTH);
    // Every prefix length from 0 to the full total is tried, and only the full length is accepted.
    // Each prefix is copied into a vector of exactly that size, so a read past it is caught by the
    // sanitizer. Any printed output is captured and thrown away.
    for (size_t size = 0; size <= total; ++size) {
        Bytes cut(whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(size));
        nvram_partition_t v;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tlv_status rc = tlv_init_partition_from_buffer(&v, cut.data(), cut.size());
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(rc, size == total ? TLV_OK : TLV_INVALID) << "size " << size;
    }
}

// A 96-byte dynamic configuration holding two 4-byte items, `first` = 1 and then `second` = 2.
Image with_two_items(uint32_t first, uint32_t second) {
    // Each 4-byte item takes 12 bytes (tag, length, value), so the partition grows from 40 to 64
    // bytes. Each append raises the generation, from 2 to 4. The first item lands at byte 20 and
    // the second at 32.
    Image img = formatted(96);
    nvram_partition_t view = view_of(img);
    EXPECT_EQ(tlv_append_to_partition(&view, first, "\x01\x00\x00\x00", 4), TLV_OK);
    EXPECT_EQ(tlv_append_to_partition(&view, second, "\x02\x00\x00\x00", 4), TLV_OK);
    expect_consistent(img, 64, 4);
    return img;
}

TEST(TlvPartitionEdit, AppendLandsBeforeTheTrailer) {
    Image img = formatted(64);
    nvram_partition_t view = view_of(img);
    // Five value bytes are padded to 8, so the partition grows by 4 + 4 + 8 = 16 bytes, from 40 to
    // 56, and the generation goes from 2 to 3.
    ASSERT_EQ(tlv_append_to_partition(&view, 0x10, "abcde", 5), TLV_OK);

    expect_consistent(img, 56, 3);
    EXPECT_EQ(img.word(20), 0x10u);
    EXPECT_EQ(img.word(24), 5u);
    // The value bytes are stored in order: "abcd" reads as 0x64636261, and 'e' is followed by
    // three zero pad bytes.
    EXPECT_EQ(img.word(28), 0x64636261u);
    EXPECT_EQ(img.word(32), 0x65u);
    EXPECT_EQ(img.word(36), TRL);
    EXPECT_EQ(Bytes(img.bytes.begin() + 56, img.bytes.end()), Bytes(8, 0xFF));
    EXPECT_TRUE(valid(img));
}

TEST(TlvPartitionEdit, LongerValueKeepsItsPlace) {
    Image img = with_two_items(0xA, 0xB);
    nvram_partition_t view = view_of(img);

    const unsigned char longer[12] = {7, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0};
    // The value of 0xA grows from 4 to 12 bytes, so the total rises from 64 to 72. Its last value
    // word sits at 36, and item 0xB moves from 32 to 40.
    ASSERT_EQ(tlv_update_or_append_to_partition(&view, 0xA, longer, sizeof longer), TLV_OK);
    expect_consistent(img, 72, 5);
    EXPECT_EQ(img.word(20), 0xAu);
    EXPECT_EQ(img.word(24), 12u);
    EXPECT_EQ(img.word(36), 9u);
    EXPECT_EQ(img.word(40), 0xBu);
    EXPECT_TRUE(valid(img));
}

TEST(TlvPartitionEdit, DeleteShrinksAndErasesTheFreedWords) {
    Image img = with_two_items(0xA, 0xB);
    nvram_partition_t view = view_of(img);

    ASSERT_EQ(tlv_find(&view.tlv_cursor, 0xA), TLV_OK);
    // Removing the 12-byte item 0xA shrinks 64 to 52 and moves 0xB to byte 20. The 44 bytes freed
    // at the tail of the 96-byte buffer are set to 0xFF.
    ASSERT_EQ(tlv_delete_from_partition(&view.tlv_cursor), TLV_OK);
    expect_consistent(img, 52, 5);
    EXPECT_EQ(img.word(20), 0xBu);
    EXPECT_EQ(Bytes(img.bytes.begin() + 52, img.bytes.end()), Bytes(44, 0xFF));
    EXPECT_TRUE(valid(img));
}

TEST(TlvPartitionEdit, UpdateChangesOnlyTheFirstItemWithTheTag) {
    Image img = with_two_items(0xA, 0xA);
    nvram_partition_t view = view_of(img);
    // The size is unchanged, so the total stays 64. Only the first value (at 28) changes, the
    // second value at 40 stays 2, and the generation goes from 4 to 5.
    ASSERT_EQ(tlv_update_or_append_to_partition(&view, 0xA, "\x09\x00\x00\x00", 4), TLV_OK);
    EXPECT_EQ(img.word(28), 9u);
    EXPECT_EQ(img.word(40), 2u);
    expect_consistent(img, 64, 5);
}

TEST(TlvPartitionEdit, ZeroLengthFlagIsAppendedOnce) {
    Image img = formatted(64);
    nvram_partition_t view = view_of(img);
    // The first call appends an 8-byte empty item, making 48 bytes. The second call finds it and
    // rewrites it in place, so no copy is added, though the generation still rises each time: 2 to
    // 3 to 4.
    ASSERT_EQ(tlv_update_or_append_to_partition(&view, 0x102D0000, nullptr, 0), TLV_OK);
    ASSERT_EQ(tlv_update_or_append_to_partition(&view, 0x102D0000, nullptr, 0), TLV_OK);
    expect_consistent(img, 48, 4);
    EXPECT_EQ(img.word(20), 0x102D0000u);
    EXPECT_EQ(img.word(24), 0u);
}

struct SpaceCase {
    size_t buffer;
    size_t length;
    tlv_status status;
};

class TlvPartitionSpace : public testing::TestWithParam<SpaceCase> {};

TEST_P(TlvPartitionSpace, AppendNeedsRoomBelowTheLimit) {
    const SpaceCase& sc = GetParam();
    Image img = formatted(sc.buffer);
    nvram_partition_t view = view_of(img);
    const Bytes before = img.bytes;
    const Bytes value(sc.length, 0x33);
    EXPECT_EQ(tlv_append_to_partition(&view, 0x10, value.data(), value.size()), sc.status);
    if (sc.status == TLV_OK) {
        EXPECT_TRUE(valid(img));
    } else {
        EXPECT_EQ(img.bytes, before);
    }
}

// A 40-byte buffer has no room even for an 8-byte empty item. Forty-eight bytes fit that item
// exactly. A 4-byte value needs 12 bytes, so it needs 52. A refused append leaves every byte as it
// was.
INSTANTIATE_TEST_SUITE_P(Sizes, TlvPartitionSpace,
                         testing::Values(SpaceCase{40, 0, TLV_NO_SPACE}, SpaceCase{48, 0, TLV_OK},
                                         SpaceCase{48, 4, TLV_NO_SPACE}, SpaceCase{52, 4, TLV_OK}));

// The header and trailer belong to the framing: they may be rewritten in place, never removed
// or resized, and never added a second time.
struct FramingEdit {
    const char* name;
    tlv_status (*edit)(nvram_partition_t*);
};

class TlvPartitionFraming : public testing::TestWithParam<FramingEdit> {};

TEST_P(TlvPartitionFraming, IsRefusedWithoutAChange) {
    Image img = formatted(96);
    nvram_partition_t view = view_of(img);
    // An ordinary item is present, so refusals on the framing tags are not an artifact of an
    // otherwise empty partition.
    ASSERT_EQ(tlv_append_to_partition(&view, 0xA, "\x01\x00\x00\x00", 4), TLV_OK);
    const Bytes before = img.bytes;
    EXPECT_EQ(GetParam().edit(&view), TLV_BAD_ARG);
    EXPECT_EQ(img.bytes, before);
}

tlv_status delete_item(nvram_partition_t* v, uint32_t tag) {
    tlv_status rc = tlv_find(&v->tlv_cursor, tag);
    // A failed find is returned as is, so the delete is attempted only on a located item.
    return rc != TLV_OK ? rc : tlv_delete_from_partition(&v->tlv_cursor);
}

tlv_status resize_item(nvram_partition_t* v, uint32_t tag, size_t length) {
    // The zero-filled 16-byte source lets any length up to 16 be passed. Here the header is
    // resized to 8 and the trailer to 12, each different from its fixed size.
    const unsigned char value[16] = {};
    tlv_status rc = tlv_find(&v->tlv_cursor, tag);
    return rc != TLV_OK ? rc : tlv_modify_in_partition(&v->tlv_cursor, value, length);
}

INSTANTIATE_TEST_SUITE_P(
    Edits, TlvPartitionFraming,
    testing::Values(
        FramingEdit{"delete_header", [](nvram_partition_t* v) { return delete_item(v, HDR); }},
        FramingEdit{"delete_trailer", [](nvram_partition_t* v) { return delete_item(v, TRL); }},
        FramingEdit{"resize_header", [](nvram_partition_t* v) { return resize_item(v, HDR, 8); }},
        FramingEdit{"resize_trailer", [](nvram_partition_t* v) { return resize_item(v, TRL, 12); }},
        FramingEdit{"append_header",
                    [](nvram_partition_t* v) {
                        return tlv_append_to_partition(v, HDR, "123456789012", 12);
                    }},
        FramingEdit{
            "append_trailer",
            [](nvram_partition_t* v) { return tlv_append_to_partition(v, TRL, "12345678", 8); }}),
    ByName());

TEST(TlvPartitionEdit, HeaderMayBeRewrittenInPlace) {
    Image img = formatted(64);
    nvram_partition_t view = view_of(img);
    ASSERT_EQ(tlv_find(&view.tlv_cursor, HDR), TLV_OK);
    unsigned char value[12];
    std::memcpy(value, tlv_value(&view.tlv_cursor), sizeof value);
    // Byte 2 of the type word is set. The length stays 12, so the in-place rewrite is allowed:
    // word 8 becomes 0x00010500, the generation goes from 2 to 3, and the checksum is recomputed.
    value[2] = 0x01; // preset indicator
    ASSERT_EQ(tlv_modify_in_partition(&view.tlv_cursor, value, sizeof value), TLV_OK);
    expect_consistent(img, 40, 3);
    EXPECT_EQ(img.word(8), 0x00010500u);
    EXPECT_TRUE(valid(img));
}

// A refresh writes only into a real partition; anything else is left as it was.
struct NotAPartition {
    const char* name;
    Words words;
};

class TlvPartitionRefresh : public testing::TestWithParam<NotAPartition> {};

TEST_P(TlvPartitionRefresh, RefusesWhatIsNotAPartition) {
    Image img(GetParam().words);
    const Bytes before = img.bytes;
    auto* words = reinterpret_cast<uint32_t*>(img.bytes.data());
    tlv_cursor_t c;
    // The cursor spans the whole image, and every row must come back as TLV_CORRUPT_BLOCK with no
    // byte written.
    tlv_init_cursor(&c, words, words + img.bytes.size() / 4);
    EXPECT_EQ(tlv_update_partition_len_and_cks(&c), TLV_CORRUPT_BLOCK);
    EXPECT_EQ(img.bytes, before);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, TlvPartitionRefresh,
    testing::Values(
        NotAPartition{"no_header", {0xA, 0, END, FF}},
        NotAPartition{"no_end_marker", {HDR, 12, 0x0500, 2, 40, TRL, 8, 2, 0, FF}},
        NotAPartition{"no_room_for_a_trailer", {HDR, 12, 0x0500, 2, 24, END}},
        NotAPartition{"header_wrong_size", {HDR, 16, 0x0500, 2, 0, 0, TRL, 8, 2, 0, END}},
        NotAPartition{"trailer_not_last", {HDR, 12, 0x0500, 2, 48, TRL, 8, 2, 0, 0xA, 0, END}},
        NotAPartition{"trailer_inside_a_value",
                      {HDR, 12, 0x0500, 2, 48, 0xA, 16, TRL, 8, 2, 0, END}}),
    ByName());

TEST(TlvPartitionEdit, PartitionsBehindMoveAlong) {
    Image img(128);
    // Only the first 40 bytes are formatted. The other 88 bytes keep the constructor's 0xFF.
    ASSERT_EQ(tlv_init_dynamic_config_buf(img.bytes.data(), 40), TLV_OK);
    Image second = formatted(40);
    // Type 0x0400 marks the second partition. Its checksum is rebalanced before it is copied in at
    // byte 40.
    second.set_word(8, 0x0400);
    second.balance(TRAILER + 12, 40);
    std::memcpy(img.bytes.data() + 40, second.bytes.data(), 40);

    nvram_partition_t view = view_of(img);
    // The first partition grows by 16 bytes, from 40 to 56. The partition behind it must shift
    // from 40 to 56 intact and end at 96, leaving 32 bytes of 0xFF.
    ASSERT_EQ(tlv_append_to_partition(&view, 0x10, "abcdefgh", 8), TLV_OK);
    expect_consistent(img, 56, 3);

    nvram_partition_t behind;
    ASSERT_EQ(tlv_init_partition_from_buffer(&behind, img.bytes.data() + 56, 72), TLV_OK);
    EXPECT_EQ(behind.type, 0x0400);
    EXPECT_EQ(Bytes(img.bytes.begin() + 96, img.bytes.end()), Bytes(32, 0xFF));
}

TEST(TlvPartitionGeneration, SetStoresOneMoreThanAsked) {
    Image img = formatted(64);
    nvram_partition_t view = view_of(img);
    // Setting 7 stores 8. Incrementing then moves 8 to 10, and setting 0xFFFFFFFF wraps to 0.
    ASSERT_EQ(tlv_set_partition_generation(&view, 7), TLV_OK);
    expect_consistent(img, 40, 8);

    ASSERT_EQ(tlv_increment_partition_generation(&view), TLV_OK);
    expect_consistent(img, 40, 10);

    ASSERT_EQ(tlv_set_partition_generation(&view, 0xFFFFFFFFu), TLV_OK);
    expect_consistent(img, 40, 0);
}

TEST(TlvPartitionGeneration, ZeroingThePresetRaisesItByOne) {
    Image img = formatted(64);
    // Puts preset byte 0x07 into byte 2 of the type word, then rebalances so the image stays
    // valid.
    img.set_word(8, 0x00070500);
    img.balance(TRAILER + 12, 40);
    nvram_partition_t view = view_of(img);
    ASSERT_EQ(tlv_zero_partition_preset(&view), TLV_OK);
    EXPECT_EQ(img.word(8), 0x00000500u);
    expect_consistent(img, 40, 3);
}

TEST(TlvPartitionGeneration, InvalidViewIsRefused) {
    // Init fails on erased flash and zeroes the view. Each editing call then returns TLV_INVALID
    // and writes nothing, and any printed output is discarded.
    Image img(64);
    nvram_partition_t view;
    ASSERT_EQ(tlv_init_partition_from_buffer(&view, img.bytes.data(), img.bytes.size()),
              TLV_INVALID);
    testing::internal::CaptureStdout();
    EXPECT_EQ(tlv_set_partition_generation(&view, 5), TLV_INVALID);
    EXPECT_EQ(tlv_increment_partition_generation(&view), TLV_INVALID);
    EXPECT_EQ(tlv_zero_partition_preset(&view), TLV_INVALID);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(img.bytes, Bytes(64, 0xFF));
}

TEST(TlvPartitionGeneration, ReadNeedsAWholeHeader) {
    Image img = formatted(40);
    // The header ends at byte 20: 20 bytes are enough to read generation 2. With 19 bytes, or a
    // null buffer, the result is 0.
    EXPECT_EQ(tlv_get_partition_generation(img.bytes.data(), 20), 2u);
    EXPECT_EQ(tlv_get_partition_generation(img.bytes.data(), 19), 0u);
    EXPECT_EQ(tlv_get_partition_generation(nullptr, 40), 0u);
}

TEST(TlvPartitionTypes, DescriptionsByType) {
    const struct {
        uint16_t type;
        const char* text;
    } rows[] = {
        {0x0100, "MC firmware image"},
        {0x0200, "Backup MC firmware image"},
        {0x0300, "Expansion ROM image"},
        {0x0400, "Static configuration"},
        {0x0500, "Dynamic configuration"},
        {0x0600, "Exp ROM configuration (port 0)"},
        {0x0603, "Exp ROM configuration (port 3)"},
        {0x0700, "Non-volatile log"},
        {0x0800, "Device state dump storage"},
        {0xFFFE, "Recovery partition map"},
        {0xFFFF, "Partition map"},
        {0x0604, "<unknown>"},
        {0x0000, "<unknown>"},
    };
    // Types 0x06xx carry a port number in the low byte. Port 3 is named, but 0x0604 is unknown, as
    // is 0x0000.
    for (const auto& row : rows)
        EXPECT_STREQ(partition_type_desc(row.type), row.text) << std::hex << row.type;
}

} // namespace
