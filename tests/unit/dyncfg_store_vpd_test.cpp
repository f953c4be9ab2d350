// VPD blocks of the dynamic configuration: validity, keyword search, writes
// and deletes with the RV checksum kept right.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formats/vpd.h"

namespace {

using bytes = std::vector<uint8_t>;

// Copies the library's vpd_dynamic_init array into a vector, so each test edits its own copy of
// the template block.
bytes template_block() {
    return bytes(std::begin(vpd_dynamic_init), std::end(vpd_dynamic_init));
}

// Builds a block from keywords; the RV checksum is computed here, independently
// of the code under test. `rv_len` is the RV data length (checksum byte first),
// `rv_fill` the bytes after the checksum.
bytes make_vpd(const std::vector<std::pair<std::string, bytes>>& keywords, uint8_t rv_len = 1,
               uint8_t rv_fill = 0) {
    // Starts with the tag 0x90 and two length bytes, which are filled in once the keywords are
    // laid out.
    bytes out = {0x90, 0, 0};
    for (const auto& [key, value] : keywords) {
        out.push_back(static_cast<uint8_t>(key[0]));
        out.push_back(static_cast<uint8_t>(key[1]));
        // The length is a single byte, so this builder only suits values of up to 255 bytes.
        out.push_back(static_cast<uint8_t>(value.size()));
        out.insert(out.end(), value.begin(), value.end());
    }
    out.push_back('R');
    out.push_back('V');
    out.push_back(rv_len);
    size_t checksum_at = out.size();
    out.resize(out.size() + rv_len, rv_fill);
    // L is stored little-endian. It counts every byte after the three header bytes up to the end
    // of RV's data, so the end tag is outside it. For the template, 11 bytes minus 3 gives an L of
    // 8.
    size_t l = out.size() - 3;
    out[1] = static_cast<uint8_t>(l);
    out[2] = static_cast<uint8_t>(l >> 8);
    // The checksum byte makes the sum of every byte from the tag through itself zero modulo 256.
    // The bytes after it (rv_fill and the end tag) are not covered.
    unsigned sum = 0;
    for (size_t i = 0; i < checksum_at; i++)
        sum += out[i];
    out[checksum_at] = static_cast<uint8_t>(-sum);
    out.push_back(0x78);
    return out;
}

// Reads the little-endian L from bytes 1 and 2.
size_t keywords_len(const bytes& b) {
    return b[1] | b[2] << 8;
}

// The template is the tag, an L of 8, VD with one zero byte, RV holding only the checksum, and the
// end tag: 3 + 4 + 4 + 1 = 12 bytes, which is what vpd_used_len reports.
TEST(VpdTemplate, IsTheBuiltEmptyBlockAndValid) {
    EXPECT_EQ(template_block(), make_vpd({{"VD", {0}}}));
    EXPECT_TRUE(vpd_is_valid(vpd_dynamic_init, sizeof vpd_dynamic_init));
    EXPECT_EQ(vpd_used_len(vpd_dynamic_init), 12u);
}

// nullptr with length 0 is accepted, while a real buffer of length 0 to 3 is refused in the next
// test.
TEST(VpdValidity, NullIsValid) {
    EXPECT_TRUE(vpd_is_valid(nullptr, 0));
}

// One way to spoil the template, with a name that is printed when the check wrongly passes.
struct damage_case {
    const char* what;
    void (*damage)(bytes&);
    size_t len_delta; // subtracted from the block length given to the check
};

// The indexes are template offsets: 6 is VD's data byte, 7 the R of RV, 10 the checksum, and the
// last byte the end tag. "L of 3" leaves an RV of length zero with no checksum byte at all.
const damage_case damage_cases[] = {
    {"wrong resource tag", [](bytes& b) { b[0] = 0x91; }, 0},
    {"L beyond the length", [](bytes& b) { b[1] = 0x20; }, 0},
    {"missing end tag", [](bytes& b) { b.back() = 0x00; }, 0},
    {"checksum off by one", [](bytes& b) { b[10]++; }, 0},
    {"data byte changed", [](bytes& b) { b[6] = 1; }, 0},
    {"length one short", [](bytes&) {}, 1},
    {"RV renamed", [](bytes& b) { b[7] = 'X'; }, 0},
    {"L of 3", [](bytes& b) { b = {0x90, 3, 0, 'R', 'V', 0, 0x78}; }, 0},
};

TEST(VpdValidity, DamagedBlocksAreRefused) {
    for (const damage_case& c : damage_cases) {
        bytes b = template_block();
        c.damage(b);
        // A len_delta of 1 hands the check 11 bytes, so the end tag falls outside the given
        // length.
        EXPECT_FALSE(vpd_is_valid(b.data(), b.size() - c.len_delta)) << c.what;
    }
}

TEST(VpdValidity, TooShortLengthsAreRefused) {
    for (size_t len = 0; len <= 3; len++)
        EXPECT_FALSE(vpd_is_valid(vpd_dynamic_init, len)) << len;
}

TEST(VpdValidity, RvMustEndAtTheEndTag) {
    // A keyword after RV leaves RV short of the end tag.
    bytes b = make_vpd({{"VD", {0}}});
    bytes tail = {'V', '1', 1, 'x'};
    b.insert(b.end() - 1, tail.begin(), tail.end());
    // Only the low length byte is updated: 8 + 4 = 12. The checksum still covers every byte up to
    // RV's checksum, so RV no longer being last is what makes the block invalid.
    b[1] = static_cast<uint8_t>(keywords_len(b) + tail.size());
    EXPECT_FALSE(vpd_is_valid(b.data(), b.size()));
}

TEST(VpdValidity, EmptyRvIsSteppedOverAndLongerRvAccepted) {
    // An empty "RV" keyword comes first and has to be stepped over. The real RV at the end holds
    // three bytes: the checksum and two zero fill bytes.
    bytes b = make_vpd({{"RV", {}}, {"VD", {0}}}, 3);
    EXPECT_TRUE(vpd_is_valid(b.data(), b.size()));
    // A room larger than the block is fine.
    b.resize(b.size() + 16, 0xFF);
    EXPECT_TRUE(vpd_is_valid(b.data(), b.size()));
}

TEST(VpdFind, FindsKeywordsByOffset) {
    bytes b = make_vpd({{"VD", {0}}, {"SN", {'1', '2'}}});
    // Offsets point at a keyword's first name byte: VD at 3, SN at 3 + 4 = 7, RV at 7 + 5 = 12.
    // Zero means not found, since offset 0 is always the tag.
    EXPECT_EQ(vpd_find(b.data(), 'V', 'D'), 3u);
    EXPECT_EQ(vpd_find(b.data(), 'S', 'N'), 7u);
    EXPECT_EQ(vpd_find(b.data(), 'R', 'V'), 12u);
    EXPECT_EQ(vpd_find(b.data(), 'P', 'N'), 0u);
    bytes none = {0x90, 0, 0, 0x78};
    // With an L of 0 there are no keywords, so even RV is reported absent.
    EXPECT_EQ(vpd_find(none.data(), 'R', 'V'), 0u);
}

TEST(VpdSet, NewKeywordGoesBeforeRv) {
    bytes b = template_block();
    // Room of 64 bytes, filled with 0xEE so that any write past the block's end would show.
    b.resize(64, 0xEE);
    const uint8_t value[5] = {'h', 'e', 'l', 'l', 'o'};
    ASSERT_EQ(vpd_set(b.data(), b.size(), 'V', '1', value, sizeof value), 0);
    // Adding V1 with five bytes costs 2 + 1 + 5 = 8, so L goes from 8 to 16 and the block from 12
    // to 20 bytes, with V1 placed between VD and RV.
    EXPECT_EQ(keywords_len(b), 16u);
    bytes expected = make_vpd({{"VD", {0}}, {"V1", bytes(value, value + 5)}});
    EXPECT_EQ(bytes(b.begin(), b.begin() + 20), expected);
    EXPECT_TRUE(vpd_is_valid(b.data(), b.size()));
    EXPECT_EQ(b[20], 0xEE) << "nothing written past the block";
}

TEST(VpdSet, ExistingKeywordIsRewrittenInPlace) {
    bytes b = make_vpd({{"SN", {'a', 'b', 'c'}}, {"VD", {0}}});
    b.resize(64, 0);
    const char* longer = "serial-42";
    // SN grows from 3 to 9 bytes, then shrinks to 1. Each time it keeps its place ahead of VD, and
    // the keywords after it shift.
    ASSERT_EQ(vpd_set(b.data(), b.size(), 'S', 'N', longer, std::strlen(longer)), 0);
    bytes expected = make_vpd({{"SN", bytes(longer, longer + 9)}, {"VD", {0}}});
    EXPECT_EQ(bytes(b.begin(), b.begin() + expected.size()), expected);
    ASSERT_EQ(vpd_set(b.data(), b.size(), 'S', 'N', "x", 1), 0);
    expected = make_vpd({{"SN", {'x'}}, {"VD", {0}}});
    EXPECT_EQ(bytes(b.begin(), b.begin() + expected.size()), expected);
}

TEST(VpdSet, RefusalsLeaveTheBlockUnchanged) {
    struct refusal {
        const char* what;
        char k1, k2;
        size_t n;
        size_t capacity;
        int err;
    };
    // The block is 12 bytes and V1 with five bytes needs 8 more, so a capacity of 19 is one byte
    // short. A capacity of 20, checked after the loop, fits exactly, and 11 is below the block's
    // own size.
    const refusal cases[] = {
        {"value of 256 bytes", 'V', '1', 256, 1024, EINVAL},
        {"RV itself", 'R', 'V', 1, 1024, EINVAL},
        {"one byte over the room", 'V', '1', 5, 19, ENOSPC},
        {"room smaller than the block", 'V', '1', 0, 11, EINVAL},
    };
    const bytes value(300, 'v');
    for (const refusal& c : cases) {
        bytes b = template_block();
        b.resize(1024, 0);
        const bytes before = b;
        // errno is reset so that a value left over from earlier cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(vpd_set(b.data(), c.capacity, c.k1, c.k2, value.data(), c.n), -1) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
        EXPECT_EQ(b, before) << c.what;
    }
    bytes b = template_block();
    b.resize(20);
    EXPECT_EQ(vpd_set(b.data(), b.size(), 'V', '1', value.data(), 5), 0) << "exact fit";
}

TEST(VpdSet, KeywordAreaIsCappedAt0xFFFF) {
    bytes b = template_block();
    b.resize(0x10004 + 512, 0);
    const bytes value(255, 'v');
    // Each 255-byte value costs 258 bytes. used is L plus 4 (three header bytes and the end tag),
    // so capping L at 0xFFFF means used ≤ 0xFFFF + 4. From 12, 253 writes reach 65286, and a 254th
    // would make 65544, past 65539; the room of 0x10004 + 512 bytes is never the limit.
    size_t used = 12;
    int rc = 0;
    for (int i = 0; rc == 0; i++) {
        // The name pairs aA..aZ, bA.. keep every keyword new, so each write adds a keyword rather
        // than rewriting one.
        char k2 = static_cast<char>('A' + i % 26);
        char k1 = static_cast<char>('a' + i / 26);
        rc = vpd_set(b.data(), b.size(), k1, k2, value.data(), value.size());
        if (rc == 0)
            used += 258;
    }
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_LE(used, 0xFFFFu + 4);
    EXPECT_GT(used + 258, 0xFFFFu + 4);
    EXPECT_EQ(vpd_used_len(b.data()), used);
    EXPECT_TRUE(vpd_is_valid(b.data(), b.size()));
}

// An empty "RV" ahead of the real one: the block is valid, and every edit
// must keep the checksum of the real one right (it once went by the first).
TEST(VpdEmptyRvFirst, EditsKeepTheRealChecksum) {
    // The block as handed out holds a zero-length RV ahead of its real RV. The next assert checks
    // that it equals what make_vpd builds from these keywords with a two-byte RV filled with 0x24.
    const bytes issued = {0x90, 0x0f, 0x00, 0x52, 0x56, 0x00, 0x90, 0x08, 0x00, 0x01,
                          0x44, 0x01, 0x00, 0x52, 0x56, 0x02, 0x31, 0x24, 0x78};
    ASSERT_TRUE(vpd_is_valid(issued.data(), issued.size()));
    ASSERT_EQ(issued, make_vpd({{"RV", {}}, {"\x90\x08", {}}, {"\x01\x44", {0}}}, 2, 0x24));
    struct edit {
        const char* what;
        void (*apply)(bytes&);
        bytes expected;
    };
    const edit edits[] = {
        {"new keyword",
         [](bytes& b) { ASSERT_EQ(vpd_set(b.data(), b.size(), 'V', '1', "ab", 2), 0); },
         make_vpd({{"RV", {}}, {"\x90\x08", {}}, {"\x01\x44", {0}}, {"V1", {'a', 'b'}}}, 2, 0x24)},
        {"existing keyword rewritten",
         [](bytes& b) { ASSERT_EQ(vpd_set(b.data(), b.size(), '\x01', 'D', "xyz", 3), 0); },
         make_vpd({{"RV", {}}, {"\x90\x08", {}}, {"\x01\x44", {'x', 'y', 'z'}}}, 2, 0x24)},
        {"keyword deleted", [](bytes& b) { vpd_delete(b.data(), '\x01', 'D'); },
         make_vpd({{"RV", {}}, {"\x90\x08", {}}}, 2, 0x24)},
    };
    // Each edit starts from a fresh copy with 64 bytes of room. The expected blocks keep the empty
    // RV first and the real RV's fill byte 0x24, with only the real checksum recomputed.
    for (const edit& e : edits) {
        bytes b = issued;
        b.resize(64, 0);
        e.apply(b);
        EXPECT_TRUE(vpd_is_valid(b.data(), b.size())) << e.what;
        EXPECT_EQ(bytes(b.begin(), b.begin() + e.expected.size()), e.expected) << e.what;
    }
}

TEST(VpdSet, BlockWithOnlyAnEmptyRvIsRefused) {
    // An L of 7 holds VD and an RV of length 0, so there is no checksum byte to update; vpd_set
    // fails with EINVAL and leaves every byte alone.
    bytes b = {0x90, 0x07, 0x00, 'V', 'D', 0x01, 0x00, 'R', 'V', 0x00, 0x78};
    b.resize(64, 0);
    const bytes before = b;
    errno = 0;
    EXPECT_EQ(vpd_set(b.data(), b.size(), 'V', '1', "a", 1), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(b, before);
}

TEST(VpdDelete, RemovesKeywordAndKeepsChecksum) {
    bytes b = make_vpd({{"VD", {0}}, {"SN", {'1', '2', '3'}}});
    // Deleting SN pulls RV and the end tag forward by 5 bytes and recomputes the checksum, so
    // validity is checked over the shorter length.
    vpd_delete(b.data(), 'S', 'N');
    bytes expected = make_vpd({{"VD", {0}}});
    EXPECT_EQ(bytes(b.begin(), b.begin() + expected.size()), expected);
    EXPECT_TRUE(vpd_is_valid(b.data(), expected.size()));
}

TEST(VpdDelete, AbsentKeywordAndRvAreLeftAlone) {
    bytes b = make_vpd({{"VD", {0}}});
    const bytes before = b;
    // Deleting an absent keyword, or RV itself, leaves every byte as it was.
    vpd_delete(b.data(), 'S', 'N');
    EXPECT_EQ(b, before);
    vpd_delete(b.data(), 'R', 'V');
    EXPECT_EQ(b, before);
}

} // namespace
