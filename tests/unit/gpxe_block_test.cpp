// The tagged boot-ROM configuration block: byte layout after changes, search statuses
// on damaged blocks, refused changes that leave the block untouched, validation and its
// messages, and random damage that must never make a walk leave its buffer.
#include "twgpxe/gpxe_utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The block library prints through the engine's printer; this program links the block
// library alone and collects what it prints.
static std::string g_printed;
static std::vector<twgpxe_log_type> g_printed_types;

void twgpxe_log_if(const twgpxe_log_sink&, twgpxe_log_type type, const char* text) {
    g_printed_types.push_back(type);
    g_printed += text;
}

void twgpxe_log_if(const twgpxe_context*, twgpxe_log_type type, const char* text) {
    g_printed_types.push_back(type);
    g_printed += text;
}

// Where the block's own messages are asked to go; the functions above collect them.
static const twgpxe_log_sink g_messages{};

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kBlockSize = TWGPXE_EXPCFG_SIZE;

// A block of `size` bytes in a heap buffer of exactly that size, so that the address
// sanitizer sees any access past its end.
struct Block {
    Bytes bytes;
    twgpxe_buffer handle{};

    // The buffer starts all zero. A zero block has no end tag, so the library treats it as
    // damaged, not as empty.
    explicit Block(int size = kBlockSize) : bytes(static_cast<size_t>(size), 0) {}

    // The handle over the bytes as they are now (copies and resizes move them); the
    // block's last status stays.
    twgpxe_buffer* h() {
        // A copied Block still points at the source's bytes until this line runs. Rebuilding only
        // the pointer and length keeps the status the library last stored in the handle.
        handle.buffer = bytes.data();
        handle.length = static_cast<int>(bytes.size());
        return &handle;
    }

    // The bytes from offset 0, the rest of the block zero.
    static Block with_prefix(std::initializer_list<uint8_t> prefix, int size = kBlockSize) {
        Block b(size);
        // std::copy does not check bounds, so the prefix must be no longer than `size`.
        std::copy(prefix.begin(), prefix.end(), b.bytes.begin());
        return b;
    }

    // Checksum byte 0x01 followed by the end tag 0xFF; 0x01 + 0xFF = 0x100, so the block sums to 0
    // modulo 256.
    static Block empty(int size = kBlockSize) { return with_prefix({0x01, 0xFF}, size); }

    // Sets byte 0 so that the block sums to 0.
    Block& fix_checksum() {
        // Byte 0 is cleared first so its old value is not counted. For the empty block the other
        // bytes sum to 0xFF, so byte 0 becomes 0x100 - 0xFF = 0x01. A sum already ending in 0x00
        // gives 0x100, which the cast turns into 0.
        bytes[0] = 0;
        unsigned sum = 0;
        for (uint8_t v : bytes)
            sum += v;
        bytes[0] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
        return *this;
    }

    int set(uint16_t tag, const Bytes& value) {
        // Returns the library's status for the change; the handle also keeps it as the last error.
        return _gpxe_expcfg_set(h(), tag, value.data(), value.size());
    }

    // Only the status of the search is kept; the position it found is dropped.
    int find(uint16_t tag) { return _gpxe_find_tag(h(), tag).status; }
};

// Checks the prefix and that every later byte is zero.
::testing::AssertionResult HasBytes(const Block& b, const Bytes& prefix) {
    // The whole buffer is compared, not just the prefix, so bytes a change leaves behind the end
    // tag are caught too.
    for (size_t i = 0; i < b.bytes.size(); ++i) {
        uint8_t want = i < prefix.size() ? prefix[i] : 0;
        if (b.bytes[i] != want)
            return ::testing::AssertionFailure()
                   << "byte " << i << " is " << int(b.bytes[i]) << ", expected " << int(want);
    }
    return ::testing::AssertionSuccess();
}

// Whether `tag` reads back with exactly `value`: a change reported as done must be there.
::testing::AssertionResult ReadsBack(Block& b, uint16_t tag, const Bytes& value) {
    Bytes back(value.size());
    // The default is filled with the complement of value[0], so it differs from `value` at least
    // in byte 0. Falling back to the default therefore always fails the comparison. `value` must
    // not be empty. The exact flag makes a stored value of another length yield the default.
    const Bytes dflt(value.size(), static_cast<uint8_t>(~value[0]));
    _gpxe_expcfg_get(b.h(), tag, back.data(), back.size(), dflt.data(), 1);
    // An absent tag shows up only through the last error, because the destination then holds the
    // default.
    if (_gpxe_get_last_error(b.h()) != 0)
        return ::testing::AssertionFailure()
               << "tag " << tag << " not found: " << _gpxe_get_last_error(b.h());
    if (back != value)
        return ::testing::AssertionFailure() << "tag " << tag << " reads back other bytes";
    return ::testing::AssertionSuccess();
}

class BlockTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Clears what earlier tests printed, so every test starts with nothing collected.
        g_printed.clear();
        g_printed_types.clear();
    }
};

// The steps run in order on one block, and each expected list is the whole block after that step.
// Step one wraps 0xAFD7 as encapsulating item AF, length 3, holding inner D7 01 02. Its checksum
// is 0x75 because AF+03+D7+01+02+FF = 0x28B and 0x100 - 0x8B = 0x75. New inner items go in front
// of the existing ones, and AF grows 3 → 6 → 10. The last step rewrites D7 in place, so only its
// value and the checksum (0x85 → 0x84) change.
TEST_F(BlockTest, SuccessiveChangesProduceTheReferenceBytes) {
    struct Step {
        uint16_t tag;
        Bytes value;
        Bytes expected;
    };
    const Step steps[] = {
        {0xAFD7, {0x02}, {0x75, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}},
        {0xAFCD, {0x01}, {0xA3, 0xAF, 0x06, 0xCD, 0x01, 0x01, 0xD7, 0x01, 0x02, 0xFF}},
        {0xAFD8,
         {0x00, 0x40},
         {0x85, 0xAF, 0x0A, 0xD8, 0x02, 0x00, 0x40, 0xCD, 0x01, 0x01, 0xD7, 0x01, 0x02, 0xFF}},
        {0xAFD7,
         {0x03},
         {0x84, 0xAF, 0x0A, 0xD8, 0x02, 0x00, 0x40, 0xCD, 0x01, 0x01, 0xD7, 0x01, 0x03, 0xFF}},
    };
    Block b = Block::empty();
    ASSERT_TRUE(HasBytes(b, {0x01, 0xFF}));
    for (const Step& s : steps) {
        SCOPED_TRACE(s.tag);
        // Presetting 99 shows that a successful change stores 0 as the last status rather than
        // leaving the old one.
        _gpxe_set_last_error(b.h(), 99);
        ASSERT_EQ(b.set(s.tag, s.value), 0);
        EXPECT_EQ(_gpxe_get_last_error(b.h()), 0);
        EXPECT_TRUE(HasBytes(b, s.expected));
        EXPECT_EQ(_gpxe_sum_block(b.h()), 0);
    }
}

// One-byte tags stand at top level, and each new one goes right before the end tag. That is the
// reverse of the inner items above, which are put first.
TEST_F(BlockTest, TopLevelItemsGoBeforeTheEndTag) {
    Block b = Block::empty();
    ASSERT_EQ(b.set(0x10, {0xAA, 0xBB}), 0);
    ASSERT_EQ(b.set(0x11, {0xCC}), 0);
    EXPECT_TRUE(HasBytes(b, {0xAC, 0x10, 0x02, 0xAA, 0xBB, 0x11, 0x01, 0xCC, 0xFF}));
    EXPECT_EQ(_gpxe_sum_block(b.h()), 0);
}

TEST_F(BlockTest, UpdatesMoveTheTailAndKeepTheRestZero) {
    Block b = Block::empty();
    ASSERT_EQ(b.set(0x10, {1, 2, 3, 4}), 0);
    ASSERT_EQ(b.set(0xAF01, {9}), 0);

    ASSERT_EQ(b.set(0x10, {7}), 0); // shorter: the tail moves down
    // The checksum byte is taken from the block itself rather than predicted; the sum check below
    // proves it right.
    EXPECT_EQ(b.bytes[1], 0x10);
    EXPECT_TRUE(HasBytes(b, {b.bytes[0], 0x10, 0x01, 0x07, 0xAF, 0x03, 0x01, 0x01, 0x09, 0xFF}));
    EXPECT_EQ(_gpxe_sum_block(b.h()), 0);

    // The inner value grows 1 → 3, so the AF item's length goes 3 → 5 and everything after it
    // moves up by two.
    ASSERT_EQ(b.set(0xAF01, {5, 6, 7}), 0); // longer inner item: its encapsulating item grows
    EXPECT_TRUE(HasBytes(b, {b.bytes[0], 0x10, 0x01, 0x07, 0xAF, 0x05, 0x01, 0x03, 5, 6, 7, 0xFF}));
    EXPECT_EQ(_gpxe_sum_block(b.h()), 0);
}

TEST_F(BlockTest, DeleteRemovesTheItemAndShrinksItsEncapsulatingItem) {
    Block b = Block::empty();
    ASSERT_EQ(b.set(0xAFD7, {0x02}), 0);
    ASSERT_EQ(b.set(0xAFCD, {0x01}), 0);
    ASSERT_EQ(b.set(0x20, {0x05, 0x06}), 0);

    // Removing inner CD shrinks AF from 6 back to 3, and the top-level 0x20 item moves down behind
    // it.
    ASSERT_EQ(_gpxe_expcfg_del(b.h(), 0xAFCD), 0);
    EXPECT_TRUE(
        HasBytes(b, {b.bytes[0], 0xAF, 0x03, 0xD7, 0x01, 0x02, 0x20, 0x02, 0x05, 0x06, 0xFF}));
    EXPECT_EQ(_gpxe_sum_block(b.h()), 0);

    ASSERT_EQ(_gpxe_expcfg_del(b.h(), 0x20), 0);
    // After both deletes the bytes, checksum included, equal step one of the reference sequence.
    // The freed bytes are zero again.
    EXPECT_TRUE(HasBytes(b, {0x75, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}));

    // A delete of an absent tag returns ESRCH, stores it as the last error and changes no byte.
    EXPECT_EQ(_gpxe_expcfg_del(b.h(), 0x20), ESRCH);
    EXPECT_EQ(_gpxe_get_last_error(b.h()), ESRCH);
    EXPECT_TRUE(HasBytes(b, {0x75, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}));
}

TEST_F(BlockTest, ReadsDeliverTheStoredValueOrTheDefault) {
    Block b = Block::empty();
    ASSERT_EQ(b.set(0xAFD8, {0x12, 0x34}), 0);
    ASSERT_EQ(b.set(0x30, {0x56}), 0);

    struct Case {
        const char* what;
        uint16_t tag;
        size_t length;
        int exact;
        Bytes expected;
        int last_error;
    };
    // Each destination is prefilled with 0x77, so any byte left unwritten would show. A length
    // mismatch under the exact flag, or a value longer than the destination, gives the default
    // with status 0. Absent tags give the default with ESRCH. Tag 0x00FF has the end-tag byte as
    // its low byte and is refused with EINVAL.
    const Case cases[] = {
        {"exact length", 0xAFD8, 2, 1, {0x12, 0x34}, 0},
        {"shorter value is zero-padded", 0x30, 4, 0, {0x56, 0, 0, 0}, 0},
        {"exact flag refuses another length", 0x30, 2, 1, {0xEE, 0xEE}, 0},
        {"longer value than the destination", 0xAFD8, 1, 0, {0xEE}, 0},
        {"absent inner tag", 0xAFD9, 2, 0, {0xEE, 0xEE}, ESRCH},
        {"absent encapsulating tag", 0xB001, 1, 1, {0xEE}, ESRCH},
        {"absent top-level tag", 0x31, 1, 0, {0xEE}, ESRCH},
        {"tag no item can carry", 0x00FF, 1, 0, {0xEE}, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes dest(c.length, 0x77);
        const Bytes dflt(c.length, 0xEE);
        _gpxe_expcfg_get(b.h(), c.tag, dest.data(), c.length, dflt.data(), c.exact);
        EXPECT_EQ(dest, c.expected);
        EXPECT_EQ(_gpxe_get_last_error(b.h()), c.last_error);
    }
}

// Searches on hand-made blocks, damaged ones included. Statuses come from the walk.
TEST_F(BlockTest, SearchStatusesOnDamagedBlocks) {
    struct Case {
        const char* what;
        Bytes prefix;
        int size;
        uint16_t tag;
        int status;
    };
    // These statuses come from the table below. ESRCH means the end tag was reached without a
    // match. ENOENT means filler ran to the block end with no end tag. EBADF means a header or
    // value passes the block or its encapsulating value. A matching tag whose value does not fit
    // still gives EBADF. A search for an absent tag reports EBADF when the end tag is the block's
    // last byte, although _gpxe_find_end_tag finds that end tag.
    const Case cases[] = {
        {"found after filler", {0x00, 0x00, 0x00, 0x10, 0x01, 0x05, 0xFF}, kBlockSize, 0x10, 0},
        {"absent before the end tag", {0x00, 0x10, 0x01, 0x05, 0xFF}, kBlockSize, 0x11, ESRCH},
        {"all zero: no end tag", {}, kBlockSize, 0x10, ENOENT},
        {"end tag is the last byte", {0x00, 0x10, 0x01, 0x05, 0xFF}, 5, 0x11, EBADF},
        {"item runs past the block", {0x00, 0x10, 0x09, 0x05, 0x06}, 5, 0x11, EBADF},
        {"item found but runs past the block", {0x00, 0x10, 0x09, 0x05}, 4, 0x10, EBADF},
        {"header cut by the block end", {0x00, 0x00, 0x10}, 3, 0x10, EBADF},
        {"block of one byte", {0x00}, 1, 0x10, EBADF},
        {"filler to the end", {0x00, 0x10, 0x01, 0x05}, kBlockSize, 0x11, ENOENT},
        {"inner found", {0x00, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}, kBlockSize, 0xAFD7, 0},
        {"inner absent", {0x00, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}, kBlockSize, 0xAFD8, ESRCH},
        {"inner list with trailing filler",
         {0x00, 0xAF, 0x05, 0xD7, 0x01, 0x02, 0x00, 0x00, 0xFF},
         kBlockSize,
         0xAFD8,
         ESRCH},
        {"empty encapsulating value", {0x00, 0xAF, 0x00, 0xFF}, kBlockSize, 0xAFD7, ESRCH},
        {"empty encapsulating value at the block end", {0x00, 0xAF, 0x00}, 3, 0xAFD7, ESRCH},
        {"inner item runs past its value",
         {0x00, 0xAF, 0x03, 0xC0, 0x05, 0x01, 0xD7, 0x01, 0x02, 0xFF},
         kBlockSize,
         0xAFD7,
         EBADF},
        {"inner item found but runs past its value",
         {0x00, 0xAF, 0x03, 0xD7, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF},
         kBlockSize,
         0xAFD7,
         EBADF},
        {"single byte left in the value",
         {0x00, 0xAF, 0x04, 0xC0, 0x01, 0x01, 0xD7, 0xFF},
         kBlockSize,
         0xAFD7,
         EBADF},
        {"encapsulating item runs past the block",
         {0x00, 0xAF, 0x09, 0xD7, 0x01},
         5,
         0xAFD7,
         EBADF},
        {"end tag inside a value is data",
         {0x00, 0x10, 0x01, 0xFF, 0x11, 0x00, 0xFF},
         kBlockSize,
         0x11,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh buffer of exactly c.size bytes for each case, so a walk past its end reads
        // outside the allocation.
        Block b(c.size);
        std::copy(c.prefix.begin(), c.prefix.end(), b.bytes.begin());
        EXPECT_EQ(b.find(c.tag), c.status);
    }
}

TEST_F(BlockTest, EndTagSearch) {
    struct Case {
        const char* what;
        Bytes prefix;
        int size;
        int status;
        int at;
    };
    // `at` is the offset of the 0xFF end-tag byte and is checked only when the status is 0.
    const Case cases[] = {
        {"empty block", {0x01, 0xFF}, kBlockSize, 0, 1},
        {"after items and filler", {0x00, 0x10, 0x01, 0x05, 0x00, 0xFF}, kBlockSize, 0, 5},
        {"as the very last byte", {0x00, 0x10, 0x01, 0x05, 0xFF}, 5, 0, 4},
        {"all zero", {}, kBlockSize, ENOENT, -1},
        {"item past the end", {0x00, 0x10, 0x07, 0x05}, 4, EBADF, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block b(c.size);
        std::copy(c.prefix.begin(), c.prefix.end(), b.bytes.begin());
        gpxe_tag_position end = _gpxe_find_end_tag(b.h());
        EXPECT_EQ(end.status, c.status);
        if (c.status == 0) {
            EXPECT_EQ(end.item, c.at);
        }
    }
}

// A refused change must leave every byte as it was: the caller writes the block back
// to the adapter whatever happened to it.
TEST_F(BlockTest, RefusedChangesLeaveTheBlockUnchanged) {
    // With inner_bytes 250, bytes[2] makes AF's value 250 bytes: inner C0 has a 248-byte value,
    // and the end tag lands at 3 + 250 = 253.
    auto encapsulating_holding = [](int inner_bytes) {
        // One inner item of `inner_bytes` in total (header included).
        Block b(kBlockSize);
        b.bytes[1] = 0xAF;
        b.bytes[2] = static_cast<uint8_t>(inner_bytes);
        b.bytes[3] = 0xC0;
        b.bytes[4] = static_cast<uint8_t>(inner_bytes - 2);
        b.bytes[3 + static_cast<size_t>(inner_bytes)] = 0xFF;
        return b.fix_checksum();
    };
    // The header sits at 1–2, the value at 3–62 and the end tag at 63, so no byte is free.
    auto full_block = [] {
        // One item filling everything up to the end tag in the last byte.
        Block b(64);
        b.bytes[1] = 0x10;
        b.bytes[2] = 60;
        b.bytes[63] = 0xFF;
        return b.fix_checksum();
    };
    // A 58-byte value ends at 60 and the end tag sits at 61, leaving bytes 62 and 63 free. A new
    // two-byte-tag item needs 2 + 2 + 1 = 5 bytes.
    auto nearly_full_block = [] {
        Block b(64);
        b.bytes[1] = 0x10;
        b.bytes[2] = 58;
        b.bytes[61] = 0xFF;
        return b.fix_checksum();
    };

    struct Case {
        const char* what;
        Block block;
        uint16_t tag;
        size_t length;
        int status;
    };
    // The 255 limit is traced as follows. Adding D7 with 4 bytes to a 250-byte AF value needs 250
    // + 2 + 4 = 256. Updating C0 to 254 bytes makes its item 256 on its own. A new 254-byte inner
    // value makes AF's value 256. All of these give ENOENT. Tag 0x0010 << 8 is 0x1000, whose low
    // byte is filler. Growing the full block's item to 61 bytes needs one byte that is not there.
    const Case cases[] = {
        {"value longer than 255 bytes", Block::empty(), 0x10, 256, EINVAL},
        {"update longer than 255 bytes",
         Block::with_prefix({0x00, 0x10, 0x01, 0x05, 0xFF}).fix_checksum(), 0x10, 300, EINVAL},
        {"tag with a filler byte", Block::empty(), 0x0010 << 8, 1, EINVAL},
        {"tag with an end byte", Block::empty(), 0xAFFF, 1, EINVAL},
        {"tag zero", Block::empty(), 0x0000, 1, EINVAL},
        {"encapsulating value would pass 255", encapsulating_holding(250), 0xAFD7, 4, ENOENT},
        {"inner update would pass 255", encapsulating_holding(250), 0xAFC0, 254, ENOENT},
        {"new encapsulating value of 256 bytes", Block::empty(), 0xAF01, 254, ENOENT},
        {"new encapsulating value of 257 bytes", Block::empty(), 0xAF01, 255, ENOENT},
        {"no room for a new item", full_block(), 0x11, 1, ENOMEM},
        {"no room to grow an item", full_block(), 0x10, 61, ENOMEM},
        {"new encapsulating item needs its header too", nearly_full_block(), 0xAF01, 1, ENOMEM},
        {"list without an end tag", Block(kBlockSize), 0x10, 1, ENOENT},
        {"item past the block end", Block::with_prefix({0x00, 0x10, 0x09}, 3), 0x11, 1, EBADF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, so the const case stays as built; h() then points the handle at the copy's
        // bytes.
        Block b = c.block;
        const Bytes before = b.bytes;
        const Bytes value(c.length, 0x42);
        EXPECT_EQ(_gpxe_expcfg_set(b.h(), c.tag, value.data(), value.size()), c.status);
        // A refused change also stores its status as the last error.
        EXPECT_EQ(_gpxe_get_last_error(b.h()), c.status);
        EXPECT_EQ(b.bytes, before);
    }
}

TEST_F(BlockTest, ChangesThatJustFitSucceed) {
    struct Case {
        const char* what;
        // Before the change, an 0xAFC0 item with a value of inner_bytes_before − 2 bytes is set.
        // Its AF value is then exactly inner_bytes_before.
        int inner_bytes_before; // 0: empty block
        uint16_t tag;
        size_t length;
    };
    const Case cases[] = {
        {"inner value filling the encapsulating item to 255", 250, 0xAFD7, 3},
        {"one value of 255 bytes at top level", 0, 0x10, 255},
        {"new encapsulating item with a 253-byte inner value", 0, 0xAF01, 253},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block b = Block::empty();
        if (c.inner_bytes_before > 0) {
            ASSERT_EQ(b.set(0xAFC0, Bytes(static_cast<size_t>(c.inner_bytes_before - 2), 1)), 0);
        }
        ASSERT_EQ(b.set(c.tag, Bytes(c.length, 0x42)), 0);
        EXPECT_EQ(_gpxe_validate_expcfg_buffer(b.h(), nullptr), 1);
        Bytes back(c.length);
        const Bytes dflt(c.length, 0);
        _gpxe_expcfg_get(b.h(), c.tag, back.data(), back.size(), dflt.data(), 1);
        EXPECT_EQ(back, Bytes(c.length, 0x42));
    }

    // The last free bytes of a block: the end tag ends up in the last byte.
    Block small = Block::empty(16);
    ASSERT_EQ(small.set(0x10, Bytes(12, 0x42)), 0);
    EXPECT_EQ(small.bytes[15], 0xFF);
    EXPECT_EQ(_gpxe_sum_block(small.h()), 0);
}

// A search that ended on a damaged item does not stop an addition: the end tag may
// still be found, and the addition then fails only for want of space.
TEST_F(BlockTest, AdditionAfterAFailedSearchNeedsTheEndTag) {
    // The end tag is byte 4, the last byte. The search reports EBADF, yet the change finds the end
    // tag and fails only because three more bytes are needed.
    Block b = Block::with_prefix({0x00, 0x10, 0x01, 0x05, 0xFF}, 5);
    ASSERT_EQ(b.find(0x11), EBADF);
    EXPECT_EQ(b.set(0x11, {1}), ENOMEM);
}

TEST_F(BlockTest, ValidationAnswersAndMessages) {
    struct Case {
        const char* what;
        Block block;
        int valid;
        const char* message;
    };
    // The bytes 0x02 and 0xFF sum to 0x101, one off.
    Block off_by_one = Block::empty();
    off_by_one.bytes[0] = 0x02;
    Block bad_item = Block::with_prefix({0x00, 0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}, 7);
    // An AF length of 9 in a 7-byte block; the checksum is fixed so that only the walk can fail.
    bad_item.bytes[2] = 0x09; // now runs past the block
    bad_item.fix_checksum();
    Block trailing_garbage = Block::empty();
    // The stray byte sits after the end tag at offset 1. With the checksum fixed the block still
    // validates, so nothing past the end tag counts.
    trailing_garbage.bytes[100] = 0x55;
    trailing_garbage.fix_checksum();

    const Case cases[] = {
        {"empty block", Block::empty(), 1, ""},
        {"checksum off by one", off_by_one, 0,
         "Error: the adapter's boot configuration has a bad checksum.\n"},
        {"all zero", Block(kBlockSize), 0,
         "Error: the adapter's boot configuration is mal-formed (2).\n"},
        {"item past the block end", bad_item, 0,
         "Error: the adapter's boot configuration is mal-formed (9).\n"},
        {"bytes after the end tag are not looked at", trailing_garbage, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Block b = c.block;
        g_printed.clear();
        g_printed_types.clear();
        // A null sink gives the same answer and prints nothing. With a sink, each message is
        // printed and every print is of the error type.
        EXPECT_EQ(_gpxe_validate_expcfg_buffer(b.h(), nullptr), c.valid);
        EXPECT_EQ(g_printed, "");
        EXPECT_EQ(_gpxe_validate_expcfg_buffer(b.h(), &g_messages), c.valid);
        EXPECT_EQ(g_printed, c.message);
        for (twgpxe_log_type t : g_printed_types)
            EXPECT_EQ(t, twgpxe_lt_error);
    }
}

TEST_F(BlockTest, ValidationOfAContextLooksAtItsBlock) {
    Block b = Block::empty();
    twgpxe_context ctxt{};
    // The context gets a copy of the handle that points at b's bytes. The vector is not resized,
    // so the later change to b.bytes[0] is what the context sees.
    ctxt.expcfg = *b.h();
    EXPECT_EQ(_gpxe_validate_expcfg_config_block(&ctxt, 0), 1);
    b.bytes[0] = 0;
    // The zeroed checksum byte breaks the sum, yet nothing is printed here.
    EXPECT_EQ(_gpxe_validate_expcfg_config_block(&ctxt, 1), 0);
    EXPECT_EQ(g_printed, "");
}

TEST_F(BlockTest, CorruptionAdviceOnlyForCorruptStatuses) {
    const std::string advice = "Error: The boot configuration is corrupted.\n"
                               "       Please clear the configuration and then re-enter "
                               "your settings.\n";
    const struct {
        int status;
        bool advised;
    } cases[] = {{0, false},    {ENOENT, true},  {ESRCH, false},
                 {EBADF, true}, {ENOMEM, false}, {EINVAL, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        g_printed.clear();
        _gpxe_report_error(nullptr, c.status);
        EXPECT_EQ(g_printed, c.advised ? advice : "");
    }
}

TEST_F(BlockTest, LastErrorSetterReturnsItsArgument) {
    Block b = Block::empty();
    // The setter returns its argument, so a caller can store a status and return it in one
    // statement.
    EXPECT_EQ(_gpxe_set_last_error(b.h(), EBADF), EBADF);
    EXPECT_EQ(_gpxe_get_last_error(b.h()), EBADF);
}

// Each block keeps its own status: a failed search in one is not seen in another.
TEST_F(BlockTest, LastStatusBelongsToItsBlock) {
    Block one = Block::empty();
    Block two = Block::empty();
    ASSERT_EQ(two.set(0x10, {1}), 0);
    uint8_t byte = 0;
    const uint8_t dflt = 0xEE;
    // `one` has no 0x10 item, `two` has one; each handle keeps only the status of its own last
    // read.
    _gpxe_expcfg_get(one.h(), 0x10, &byte, 1, &dflt, 1);
    _gpxe_expcfg_get(two.h(), 0x10, &byte, 1, &dflt, 1);
    EXPECT_EQ(_gpxe_get_last_error(one.h()), ESRCH);
    EXPECT_EQ(_gpxe_get_last_error(two.h()), 0);
}

TEST(BlockDeathTest, BrokenPreconditionsStopTheProgram) {
    Block b = Block::empty();
    uint8_t byte = 0;
    twgpxe_buffer no_bytes{nullptr, kBlockSize};
    // The calls that abort are: a null handle, a null buffer, a null value, a zero value length, a
    // zero destination length and a null default. Each must end the program with a message
    // containing "precondition".
    EXPECT_DEATH(_gpxe_expcfg_set(nullptr, 0x10, &byte, 1), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_set(&no_bytes, 0x10, &byte, 1), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_set(b.h(), 0x10, nullptr, 1), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_set(b.h(), 0x10, &byte, 0), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_get(b.h(), 0x10, &byte, 0, &byte, 0), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_get(b.h(), 0x10, &byte, 1, nullptr, 0), "precondition");
    EXPECT_DEATH(_gpxe_expcfg_del(nullptr, 0x10), "precondition");

    twgpxe_context ctxt{};
    // A context whose block length is 2048 aborts validation, as does a null context.
    ctxt.expcfg = {b.bytes.data(), 2048};
    EXPECT_DEATH(_gpxe_validate_expcfg_config_block(&ctxt, 1), "precondition");
    EXPECT_DEATH(_gpxe_validate_expcfg_config_block(nullptr, 1), "precondition");
}

// Random damage to blocks of several sizes, followed by reads, writes and deletes.
// Whatever the damage, nothing is read or written outside the buffer (the sanitizer
// build checks), a successful change leaves a block that validates, and a failed change
// leaves the block as it was.
TEST_F(BlockTest, RandomDamageNeverEscapesTheBuffer) {
    // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 rng(20240611);
    // The first five tags build valid items. 0xFF, 0x00 and 0xAF00 are refused or unusual tags,
    // which are mixed in only for the operations below.
    const uint16_t tags[] = {0x10, 0x11, 0xAF01, 0xAFD7, 0xAFD8, 0xB002, 0xFF, 0x00, 0xAF00};
    const int sizes[] = {1, 2, 3, 8, 40, 300, kBlockSize};
    auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };

    for (int size : sizes) {
        for (int round = 0; round < 400; ++round) {
            // Blocks of 1 byte cannot hold the empty prefix, so they are built with 2 bytes and
            // then cut to `size`.
            Block b = Block::empty(size < 2 ? 2 : size);
            b.bytes.resize(static_cast<size_t>(size));
            // A few valid items, then damage.
            for (int i = 0; i < 3; ++i)
                b.set(tags[pick(5)], Bytes(pick(20) + 1, static_cast<uint8_t>(rng())));
            int damage = 1 + static_cast<int>(pick(6));
            for (int i = 0; i < damage && size > 0; ++i)
                b.bytes[pick(static_cast<size_t>(size))] = static_cast<uint8_t>(rng());
            // Fixing the checksum in half the rounds lets damage reach the walk, while the other
            // rounds keep a bad sum.
            if (round % 2 == 0 && size > 0)
                b.fix_checksum();

            for (int op = 0; op < 6; ++op) {
                const uint16_t tag = tags[pick(std::size(tags))];
                const Bytes before = b.bytes;
                int status = 0;
                switch (pick(3)) {
                case 0: {
                    Bytes dest(pick(8) + 1);
                    const Bytes dflt(dest.size(), 0x5A);
                    _gpxe_expcfg_get(b.h(), tag, dest.data(), dest.size(), dflt.data(),
                                     static_cast<int>(pick(2)));
                    EXPECT_EQ(b.bytes, before);
                    // `continue` skips the status check below, since a read must never change the
                    // bytes.
                    continue;
                }
                case 1: {
                    const Bytes value(pick(270) + 1, static_cast<uint8_t>(rng()));
                    status = b.set(tag, value);
                    if (status == 0) {
                        // ReadsBack reads with the exact flag, so a value stored under another
                        // length fails as well.
                        EXPECT_TRUE(ReadsBack(b, tag, value))
                            << "size " << size << " round " << round;
                    }
                    break;
                }
                default:
                    status = _gpxe_expcfg_del(b.h(), tag);
                    break;
                }
                if (status != 0) {
                    EXPECT_EQ(b.bytes, before) << "size " << size << " round " << round;
                } else {
                    EXPECT_EQ(_gpxe_sum_block(b.h()), 0);
                }
            }
            // The result is ignored; the call is there to walk the damaged block once more.
            _gpxe_validate_expcfg_buffer(b.h(), nullptr);
        }
    }
}

// Writes on a healthy block keep it valid and readable in every combination.
TEST_F(BlockTest, RandomChangesOnAHealthyBlockStayValid) {
    std::mt19937 rng(7);
    const uint16_t tags[] = {0x10, 0x11, 0x12, 0xAF01, 0xAFD7, 0xAFD8, 0xB002};
    Block b = Block::empty();
    // model[i] holds the value expected for tags[i], and empty means the tag is absent. Values are
    // 1–40 bytes, so every one fits a 64-byte read.
    std::vector<Bytes> model(std::size(tags));
    for (int op = 0; op < 3000; ++op) {
        const size_t i = rng() % std::size(tags);
        if (rng() % 3 == 0) {
            int status = _gpxe_expcfg_del(b.h(), tags[i]);
            // A delete of an absent tag must report ESRCH, and the model is cleared either way.
            EXPECT_EQ(status, model[i].empty() ? ESRCH : 0);
            model[i].clear();
        } else {
            Bytes value(rng() % 40 + 1, static_cast<uint8_t>(op));
            ASSERT_EQ(b.set(tags[i], value), 0) << "op " << op;
            model[i] = value;
        }
        ASSERT_EQ(_gpxe_validate_expcfg_buffer(b.h(), nullptr), 1);
        for (size_t j = 0; j < std::size(tags); ++j) {
            Bytes back(64);
            const Bytes dflt(64, 0xEE);
            // The exact flag is 0, so a stored value comes back zero-padded to 64 bytes, as `want`
            // is built below.
            _gpxe_expcfg_get(b.h(), tags[j], back.data(), back.size(), dflt.data(), 0);
            if (model[j].empty()) {
                EXPECT_EQ(_gpxe_get_last_error(b.h()), ESRCH);
            } else {
                Bytes want = model[j];
                want.resize(64, 0);
                EXPECT_EQ(back, want);
            }
        }
    }
}

} // namespace
