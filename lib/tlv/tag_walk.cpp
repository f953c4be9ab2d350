/*
 * Reads one tag-length list by small checks on a tag_walk. The caller skips filler, tests for the
 * end tag and for an item that fits, then reads its tag, length or value, descends into a value
 * with tag_walk_inner, and steps on. A read that the walk's contract forbids aborts the process
 * through require instead of returning.
 */
#include "tlv/tag_walk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// A step the walk's contract does not allow is a programming error of its caller.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "tag_walk: %s\n", what);
        std::abort();
    }
}

} // namespace

tag_walk tag_walk_over(std::span<const uint8_t> bytes, size_t from, size_t end) {
    // Both bounds are cut so that from ≤ end ≤ bytes.size(). A request for [10, 50) over 20 bytes
    // walks [10, 20), and one for [30, 50) gives an empty space at 20.
    end = std::min(end, bytes.size());
    return {bytes, std::min(from, end), end};
}

size_t tag_walk_remaining(const tag_walk& w) {
    // After a step over an item that did not fit, at lies past end; this yields 0 instead of
    // wrapping around.
    return w.at < w.end ? w.end - w.at : 0;
}

bool tag_walk_skip_filler(tag_walk& w) {
    while (w.at < w.end && w.bytes[w.at] == TAG_ITEM_FILLER)
        ++w.at;
    return w.at < w.end;
}

bool tag_walk_at_end_tag(const tag_walk& w) {
    return w.at < w.end && w.bytes[w.at] == TAG_ITEM_END;
}

bool tag_walk_has_header(const tag_walk& w) {
    return tag_walk_remaining(w) >= TAG_ITEM_HEADER_SIZE;
}

bool tag_walk_item_fits(const tag_walk& w) {
    return tag_walk_has_header(w) && tag_walk_item_size(w) <= tag_walk_remaining(w);
}

uint8_t tag_walk_tag(const tag_walk& w) {
    require(w.at < w.end, "no item at the position");
    return w.bytes[w.at];
}

uint8_t tag_walk_length(const tag_walk& w) {
    require(tag_walk_has_header(w), "item without its length byte");
    return w.bytes[w.at + 1];
}

size_t tag_walk_item_size(const tag_walk& w) {
    return TAG_ITEM_HEADER_SIZE + tag_walk_length(w);
}

std::span<const uint8_t> tag_walk_value(const tag_walk& w) {
    require(tag_walk_item_fits(w), "item runs past its space");
    return w.bytes.subspan(w.at + TAG_ITEM_HEADER_SIZE, tag_walk_length(w));
}

tag_walk tag_walk_inner(const tag_walk& w) {
    require(tag_walk_item_fits(w), "item runs past its space");
    const size_t from = w.at + TAG_ITEM_HEADER_SIZE;
    return {w.bytes, from, from + tag_walk_length(w)};
}

void tag_walk_step(tag_walk& w) {
    w.at += tag_walk_item_size(w);
}
