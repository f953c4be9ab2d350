// Lists of items with a one-byte tag and a one-byte length, {tag, length, value...},
// as the boot-ROM configuration block and network-boot settings blocks hold them.
// Zero bytes between items are filler; the byte 0xFF is the end tag, with no length
// of its own. An item's value may itself be such a list (an encapsulating item), with
// no end tag of its own.
//
// A walk reads one list: it stands on the current item and knows the first byte past
// the space it may read (the block, or one encapsulating value). Each step says what
// it found and the caller decides what that means for its format; no step reads a
// byte outside the space, and an item's value is handed out only when all of it lies
// inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr uint8_t TAG_ITEM_FILLER = 0x00;
inline constexpr uint8_t TAG_ITEM_END = 0xFF;
inline constexpr size_t TAG_ITEM_HEADER_SIZE = 2;

struct tag_walk {
    std::span<const uint8_t> bytes; // the whole buffer; offsets below count from its start
    size_t at;                      // the current item
    size_t end;                     // first byte past the space walked
};

// A walk over bytes [from, end) of `bytes` (both cut to its size), standing at `from`.
tag_walk tag_walk_over(std::span<const uint8_t> bytes, size_t from, size_t end);

// Bytes from the current item to the end of the space.
size_t tag_walk_remaining(const tag_walk& w);

// Skips filler bytes. false when the space runs out first.
bool tag_walk_skip_filler(tag_walk& w);

// Whether the byte at the position is the end tag; false when no byte is left.
bool tag_walk_at_end_tag(const tag_walk& w);

// Whether the current item's length byte lies inside the space.
bool tag_walk_has_header(const tag_walk& w);

// Whether the current item, header and value, lies entirely inside the space.
bool tag_walk_item_fits(const tag_walk& w);

// The current item's tag and length bytes; the item must have its header.
uint8_t tag_walk_tag(const tag_walk& w);
uint8_t tag_walk_length(const tag_walk& w);
size_t tag_walk_item_size(const tag_walk& w);

// The current item's value; the item must fit.
std::span<const uint8_t> tag_walk_value(const tag_walk& w);

// A walk over the current item's value, standing at its first byte; the item must fit.
tag_walk tag_walk_inner(const tag_walk& w);

// Steps over the current item, which must have its header. The position may then lie
// past the end of the space when the item did not fit; the walk is over.
void tag_walk_step(tag_walk& w);
