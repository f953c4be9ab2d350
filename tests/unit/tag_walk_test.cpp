// The walk over lists of one-byte tag and length items: what each step finds on
// well-formed, padded, truncated and overrunning lists, and that nothing outside the
// walked space is read.
#include "tlv/tag_walk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Walks a list the way its readers do and writes down what each step finds:
// "tag/length" per item, then how the list ended: "end@N" at an end tag at offset N,
// "out" when only filler was left, "short@N" for a tag without its length byte,
// "overrun@N" for an item whose value runs past the space.
std::string trace(tag_walk w) {
    std::string out;
    for (;;) {
        if (!out.empty())
            out += ' ';
        if (!tag_walk_skip_filler(w))
            return out + "out";
        if (tag_walk_at_end_tag(w))
            return out + "end@" + std::to_string(w.at);
        if (!tag_walk_has_header(w))
            return out + "short@" + std::to_string(w.at);
        if (!tag_walk_item_fits(w))
            return out + "overrun@" + std::to_string(w.at);
        out += std::to_string(tag_walk_tag(w)) + "/" + std::to_string(tag_walk_length(w));
        tag_walk_step(w);
    }
}

struct walk_case {
    const char* name;
    bytes list;
    std::string expected;
};

class TagWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(TagWalk, FindsTheItemsAndHowTheListEnds) {
    const walk_case& c = GetParam();
    // The list is exactly as long as its bytes, so a read past it is caught by the
    // address sanitizer.
    EXPECT_EQ(trace(tag_walk_over(c.list, 0, c.list.size())), c.expected);
}

const walk_case walk_cases[] = {
    {"empty_space", {}, "out"},
    {"end_tag_only", {0xFF}, "end@0"},
    {"items_then_end", {0x01, 0x01, 0xAA, 0x02, 0x00, 0xFF, 0x33}, "1/1 2/0 end@5"},
    {"filler_between_and_before", {0x00, 0x00, 0x07, 0x01, 0x09, 0x00, 0xFF}, "7/1 end@6"},
    {"filler_to_the_end", {0x07, 0x00, 0x00, 0x00}, "7/0 out"},
    {"tag_without_length", {0x07, 0x00, 0x05}, "7/0 short@2"},
    {"value_past_the_space", {0x07, 0x03, 0x01, 0x02}, "overrun@0"},
    {"value_ends_at_the_space", {0x07, 0x02, 0x01, 0x02}, "7/2 out"},
    {"end_tag_as_last_byte", {0x07, 0x00, 0xFF}, "7/0 end@2"},
};

INSTANTIATE_TEST_SUITE_P(Lists, TagWalk, ::testing::ValuesIn(walk_cases),
                         [](const ::testing::TestParamInfo<walk_case>& param_info) {
                             return std::string(param_info.param.name);
                         });

TEST(TagWalkSpace, AWalkReadsOnlyItsSpace) {
    // The space ends before the second item's value; the bytes after it are not looked at.
    const bytes list = {0x01, 0x00, 0x02, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0xFF};
    EXPECT_EQ(trace(tag_walk_over(list, 0, 5)), "1/0 overrun@2");
    // Bounds beyond the buffer are cut to it.
    EXPECT_EQ(trace(tag_walk_over(list, 0, 1000)), "1/0 2/4 end@8");
    EXPECT_EQ(trace(tag_walk_over(list, 1000, 2000)), "out");
}

TEST(TagWalkSpace, InnerWalkCoversTheValueAlone) {
    // An encapsulating item 0xAF holding two inner items, then a top-level item.
    const bytes list = {0xAF, 0x05, 0xD7, 0x01, 0x02, 0xCD, 0x00, 0x10, 0x00, 0xFF};
    tag_walk top = tag_walk_over(list, 0, list.size());
    ASSERT_TRUE(tag_walk_item_fits(top));
    const tag_walk inner = tag_walk_inner(top);
    EXPECT_EQ(inner.at, 2u);
    EXPECT_EQ(inner.end, 7u);
    EXPECT_EQ(trace(inner), "215/1 205/0 out");
    const std::span<const uint8_t> value = tag_walk_value(top);
    EXPECT_EQ(bytes(value.begin(), value.end()), bytes({0xD7, 0x01, 0x02, 0xCD, 0x00}));
    EXPECT_EQ(trace(top), "175/5 16/0 end@9");
}

TEST(TagWalkSpaceDeathTest, AValueThatDoesNotFitIsNeverHandedOut) {
    const bytes list = {0x07, 0x05, 0x01};
    const tag_walk w = tag_walk_over(list, 0, list.size());
    EXPECT_DEATH(tag_walk_value(w), "runs past");
    EXPECT_DEATH(tag_walk_inner(w), "runs past");
    const tag_walk past = tag_walk_over(list, 3, list.size());
    EXPECT_DEATH(tag_walk_tag(past), "no item");
}

} // namespace
