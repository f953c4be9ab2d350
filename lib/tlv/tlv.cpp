/*
 * Keeps a block of 32-bit little-endian words as a list of items: a tag word, a length word
 * counting bytes, and the value padded with zeros to whole words, closed by an end-marker word.
 * Further such lists may follow that marker up to the limit. A tlv_cursor_t holds the block, the
 * limit, the current item and the cached end marker, and most calls check the position first
 * through tlv_validate_state. Insert, delete and modify shift every word from the current item
 * through the last list's end marker, so later lists move too.
 */
#include "tlv/tlv.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "tlv/hex_text.h"

namespace {

constexpr size_t WORD_BYTES = 4;
constexpr size_t HEADER_WORDS = 2;
constexpr uint32_t NO_TAG = 0xFFFFFFFFu;

// Rounds up to whole words: 5 bytes take 2 words, 8 bytes take 2, and 0 bytes take none, so a
// whole item holding 5 bytes is 4 words.
size_t value_words(size_t length) {
    return length / WORD_BYTES + (length % WORD_BYTES != 0 ? 1 : 0);
}

size_t item_words_for_length(size_t length) {
    return HEADER_WORDS + value_words(length);
}

// Only called once the two header words are known to lie below the limit.
size_t item_words_at(const uint32_t* item) {
    return item_words_for_length(tlv_word_read(item + 1));
}

size_t words_between(const uint32_t* from, const uint32_t* to) {
    return static_cast<size_t>(to - from);
}

bool within(const tlv_cursor_t* cursor, const uint32_t* word) {
    return word != nullptr && word >= cursor->block && word < cursor->limit;
}

bool on_end_marker(const tlv_cursor_t* cursor) {
    return tlv_word_read(cursor->current) == TLV_TAG_END;
}

// A cached end marker is trusted only while it still looks like one; a cursor left stale by
// an edit through another cursor then searches again instead of moving words past the limit.
bool known_end_still_holds(const tlv_cursor_t* cursor) {
    return within(cursor, cursor->end) && tlv_word_read(cursor->end) == TLV_TAG_END;
}

// An edit moves the words from `current` through the last end marker; that range must be
// ordered and below the limit, or the cursor no longer matches its buffer.
bool edit_range_sound(const tlv_cursor_t* cursor, const uint32_t* last_end) {
    return cursor->current <= cursor->end && cursor->end <= last_end && last_end < cursor->limit;
}

void move_words(uint32_t* to, const uint32_t* from, size_t count) {
    std::memmove(to, from, count * WORD_BYTES);
}

void erase_words(uint32_t* first, size_t count) {
    std::memset(first, 0xFF, count * WORD_BYTES);
}

void write_item_at(uint32_t* item, uint32_t tag, const void* data, size_t length) {
    tlv_word_write(item, tag);
    tlv_word_write(item + 1, static_cast<uint32_t>(length));
    auto* value = reinterpret_cast<unsigned char*>(item + HEADER_WORDS);
    if (length > 0)
        std::memmove(value, data, length);
    // Pads the value's last word with zeros: a 5-byte value writes 5 bytes and zeroes 3, filling 2
    // words.
    std::memset(value + length, 0, value_words(length) * WORD_BYTES - length);
}

bool length_fits_field(size_t length) {
    return length <= UINT32_MAX;
}

bool data_usable(const void* data, size_t length) {
    return data != nullptr || length == 0;
}

// The value may come from the very buffer being edited (an item copied onto itself, or a
// value taken from a later item); the move would shift it under our feet, so take a copy.
const void* value_source(const tlv_cursor_t* cursor, const void* data, size_t length,
                         std::vector<unsigned char>& copy) {
    auto* bytes = static_cast<const unsigned char*>(data);
    auto* first = reinterpret_cast<const unsigned char*>(cursor->block);
    auto* last = reinterpret_cast<const unsigned char*>(cursor->limit);
    // Data lying wholly below the block, or at or past the limit, is used where it is. Any overlap
    // with [block, limit) is copied first.
    if (length == 0 || bytes + length <= first || bytes >= last)
        return data;
    copy.assign(bytes, bytes + length);
    return copy.data();
}

// Validates, refuses the end marker, and finds the range an edit may move.
tlv_status prepare_item_edit(tlv_cursor_t* cursor, uint32_t** last_end) {
    tlv_status rc = tlv_validate_state(cursor);
    if (rc != TLV_OK)
        return rc;
    // The end marker has no value to change or remove.
    if (on_end_marker(cursor))
        return TLV_BAD_ARG;
    rc = tlv_require_end(cursor);
    if (rc != TLV_OK)
        return rc;
    *last_end = tlv_last_segment_end(cursor);
    return edit_range_sound(cursor, *last_end) ? TLV_OK : TLV_BAD_ARG;
}

// The last end marker may move up by `words` only if it then still lies wholly below the limit.
bool room_to_grow(const tlv_cursor_t* cursor, const uint32_t* last_end, size_t words) {
    // With the last end marker at word 10 and the limit at word 16, the distance is 6. Growing by
    // 5 puts the marker at word 15 and is allowed; growing by 6 would put it on the limit.
    return words < words_between(last_end, cursor->limit);
}

std::string hex_dump(const unsigned char* bytes, size_t count) {
    return hex_dump_text({bytes, count}, WORD_BYTES);
}

std::string formatted(const char* format, auto... values) {
    char text[96];
    std::snprintf(text, sizeof text, format, values...);
    return text;
}

size_t byte_offset(const tlv_cursor_t* cursor) {
    return words_between(cursor->block, cursor->current) * WORD_BYTES;
}

} // namespace

uint32_t tlv_word_read(const void* word) {
    // Bytes are put together least significant first, so the block's layout does not depend on the
    // host's byte order or on the word's alignment.
    auto* b = static_cast<const unsigned char*>(word);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
           static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

void tlv_word_write(void* word, uint32_t value) {
    auto* b = static_cast<unsigned char*>(word);
    for (size_t i = 0; i < WORD_BYTES; ++i)
        b[i] = static_cast<unsigned char>(value >> (8 * i));
}

void tlv_init_block(uint32_t* block) {
    tlv_word_write(block, TLV_TAG_END);
}

tlv_status tlv_init_cursor(tlv_cursor_t* cursor, uint32_t* block, uint32_t* limit) {
    cursor->block = block;
    cursor->current = block;
    cursor->end = nullptr;
    cursor->limit = limit;
    return tlv_validate_state(cursor);
}

tlv_status tlv_validate_state(tlv_cursor_t* cursor) {
    // A position outside [block, limit), null included, empties the cursor. Calls that validate
    // then fail with TLV_BAD_ARG until a rewind.
    if (!within(cursor, cursor->current)) {
        cursor->current = nullptr;
        return TLV_BAD_ARG;
    }
    if (on_end_marker(cursor)) {
        // Standing on an end marker caches it as end, which is where tlv_advance stops.
        cursor->end = cursor->current;
        return TLV_OK;
    }
    // Example: an item at word 12 with the limit at word 16 has a room of 4. A length of 8 needs 2
    // + 2 = 4 words, which leaves no word for an end marker, so the block is corrupt.
    size_t room = words_between(cursor->current, cursor->limit);
    // The item must end below the limit: at least an end marker has to follow it.
    if (room < HEADER_WORDS || item_words_at(cursor->current) >= room) {
        cursor->current = nullptr;
        return TLV_CORRUPT_BLOCK;
    }
    return TLV_OK;
}

tlv_status tlv_rewind(tlv_cursor_t* cursor) {
    cursor->current = cursor->block;
    return tlv_validate_state(cursor);
}

tlv_status tlv_advance(tlv_cursor_t* cursor) {
    tlv_status rc = tlv_validate_state(cursor);
    if (rc != TLV_OK)
        return rc;
    // On the end marker the walk is over. The cursor loses its position, and TLV_NOT_FOUND ends
    // loops such as those of tlv_find and tlv_dump_all.
    if (cursor->current == cursor->end) {
        cursor->current = nullptr;
        return TLV_NOT_FOUND;
    }
    cursor->current += item_words_at(cursor->current);
    return tlv_validate_state(cursor);
}

tlv_status tlv_find(tlv_cursor_t* cursor, uint32_t tag) {
    // Searches only the first list, from its start. A search for the end tag stops on the marker
    // itself, because the tag is compared before any advance. On a miss the cursor is left with no
    // position.
    tlv_status rc = tlv_rewind(cursor);
    while (rc == TLV_OK) {
        if (tlv_word_read(cursor->current) == tag)
            return TLV_OK;
        rc = tlv_advance(cursor);
    }
    return rc;
}

tlv_status tlv_require_end(tlv_cursor_t* cursor) {
    if (known_end_still_holds(cursor))
        return TLV_OK;
    cursor->end = nullptr;
    // tlv_find moves the cursor to the start, so the position is saved and put back. On failure
    // the cursor stays emptied by the search.
    uint32_t* standing_on = cursor->current;
    tlv_status rc = tlv_find(cursor, TLV_TAG_END);
    if (rc != TLV_OK)
        return rc;
    cursor->current = standing_on;
    return TLV_OK;
}

size_t tlv_block_length_used(tlv_cursor_t* cursor) {
    if (tlv_validate_state(cursor) != TLV_OK || tlv_require_end(cursor) != TLV_OK)
        return 0;
    // Counts the end marker too: with the end marker at word 6 the block uses 7 words, which is 28
    // bytes. Returns 0 when the block does not hold.
    return (words_between(cursor->block, cursor->end) + 1) * WORD_BYTES;
}

uint32_t* tlv_last_segment_end(const tlv_cursor_t* cursor) {
    // Walks list after list. Each scratch cursor searches from the word after the previous end
    // marker and keeps the last marker found. The walk stops at the limit or at a list with no end
    // marker.
    uint32_t* result = cursor->block;
    uint32_t* segment = cursor->block;
    while (segment != nullptr && segment < cursor->limit) {
        tlv_cursor_t scratch{segment, segment, nullptr, cursor->limit};
        if (tlv_find(&scratch, TLV_TAG_END) != TLV_OK)
            break;
        result = scratch.end;
        segment = scratch.end + 1;
    }
    return result;
}

uint32_t tlv_tag(const tlv_cursor_t* cursor) {
    return within(cursor, cursor->current) ? tlv_word_read(cursor->current) : NO_TAG;
}

size_t tlv_length(const tlv_cursor_t* cursor) {
    // Checks a copy, so the caller's cursor keeps its position even when the check fails. The end
    // marker and a broken position both give 0.
    tlv_cursor_t probe = *cursor;
    if (tlv_validate_state(&probe) != TLV_OK || on_end_marker(&probe))
        return 0;
    return tlv_word_read(probe.current + 1);
}

void* tlv_value(const tlv_cursor_t* cursor) {
    void* item = tlv_item(cursor);
    return item ? static_cast<uint32_t*>(item) + HEADER_WORDS : nullptr;
}

void* tlv_item(const tlv_cursor_t* cursor) {
    tlv_cursor_t probe = *cursor;
    if (tlv_validate_state(&probe) != TLV_OK || on_end_marker(&probe))
        return nullptr;
    return probe.current;
}

tlv_status tlv_insert(tlv_cursor_t* cursor, uint32_t tag, const void* data, size_t length) {
    tlv_status rc = tlv_validate_state(cursor);
    if (rc != TLV_OK)
        return rc;
    if (tag == TLV_TAG_END || !length_fits_field(length) || !data_usable(data, length))
        return TLV_BAD_ARG;
    rc = tlv_require_end(cursor);
    if (rc != TLV_OK)
        return rc;
    uint32_t* last_end = tlv_last_segment_end(cursor);
    if (!edit_range_sound(cursor, last_end))
        return TLV_BAD_ARG;
    size_t words = item_words_for_length(length);
    if (!room_to_grow(cursor, last_end, words))
        return TLV_NO_SPACE;

    std::vector<unsigned char> copy;
    const void* source = value_source(cursor, data, length, copy);
    // Example: inserting 5 bytes needs 4 words. The words from the current item through the last
    // end marker move up by 4, and the new item fills the gap.
    move_words(cursor->current + words, cursor->current,
               words_between(cursor->current, last_end) + 1);
    // The first list's end marker is among the words moved, so the cached end moves with it.
    cursor->end += words;
    write_item_at(cursor->current, tag, source, length);
    return TLV_OK;
}

tlv_status tlv_append(tlv_cursor_t* cursor, uint32_t tag, const void* data, size_t length) {
    tlv_status rc = tlv_find(cursor, TLV_TAG_END);
    if (rc != TLV_OK)
        return rc;
    return tlv_insert(cursor, tag, data, length);
}

tlv_status tlv_delete(tlv_cursor_t* cursor) {
    uint32_t* last_end = nullptr;
    tlv_status rc = prepare_item_edit(cursor, &last_end);
    if (rc != TLV_OK)
        return rc;
    size_t words = item_words_at(cursor->current);
    uint32_t* next = cursor->current + words;
    move_words(cursor->current, next, words_between(next, last_end) + 1);
    // The words left behind by the move, from just past the last end marker's new place through
    // its old one, are filled with 0xFF bytes.
    erase_words(last_end + 1 - words, words);
    cursor->end -= words;
    return TLV_OK;
}

tlv_status tlv_modify(tlv_cursor_t* cursor, const void* data, size_t length) {
    uint32_t* last_end = nullptr;
    tlv_status rc = prepare_item_edit(cursor, &last_end);
    if (rc != TLV_OK)
        return rc;
    if (!length_fits_field(length) || !data_usable(data, length))
        return TLV_BAD_ARG;
    size_t old_words = item_words_at(cursor->current);
    size_t new_words = item_words_for_length(length);
    uint32_t* next = cursor->current + old_words;
    size_t tail_words = words_between(next, last_end) + 1;

    // Room is checked before anything moves, so TLV_NO_SPACE leaves the block as it was.
    if (new_words > old_words && !room_to_grow(cursor, last_end, new_words - old_words))
        return TLV_NO_SPACE;
    std::vector<unsigned char> copy;
    const void* source = value_source(cursor, data, length, copy);
    // Only the words after the item move, and only by the difference. An equal word count, as when
    // 5 bytes are replaced by 8, moves nothing and just rewrites the item.
    if (new_words > old_words) {
        size_t grow = new_words - old_words;
        move_words(next + grow, next, tail_words);
        cursor->end += grow;
    } else if (new_words < old_words) {
        size_t shrink = old_words - new_words;
        move_words(next - shrink, next, tail_words);
        erase_words(last_end + 1 - shrink, shrink);
        cursor->end -= shrink;
    }
    // The tag is read before write_item_at overwrites the header, so the item keeps its tag.
    write_item_at(cursor->current, tlv_word_read(cursor->current), source, length);
    return TLV_OK;
}

tlv_status tlv_update_or_append(tlv_cursor_t* cursor, uint32_t tag, const void* data,
                                size_t length) {
    // Only the first list is searched, and the first item with the tag is the one changed. Other
    // failures of the search are returned as they are.
    tlv_status rc = tlv_find(cursor, tag);
    if (rc == TLV_OK)
        return tlv_modify(cursor, data, length);
    if (rc == TLV_NOT_FOUND)
        return tlv_append(cursor, tag, data, length);
    return rc;
}

tlv_status write_tlv_item(tlv_cursor_t* cursor, const void* item, const tlv_reporter* reporter) {
    // `item` is a whole item as laid out in a block, header words first. Its value is passed on
    // from just after the header.
    auto* words = static_cast<const uint32_t*>(item);
    uint32_t tag = tlv_word_read(words);
    tlv_status rc =
        tlv_update_or_append(cursor, tag, words + HEADER_WORDS, tlv_word_read(words + 1));
    if (rc != TLV_OK)
        tlv_report(reporter, tlv_channel::error,
                   formatted("Unexpected error %d updating TLV tag 0x%08x?\n", rc, tag));
    return rc;
}

void tlv_report(const tlv_reporter* reporter, tlv_channel channel, const std::string& text) {
    // A null reporter, or one without show, drops the text silently.
    if (reporter != nullptr && reporter->show != nullptr)
        reporter->show(reporter->target, channel, text);
}

std::string tlv_dump(const tlv_cursor_t* cursor) {
    tlv_cursor_t probe = *cursor;
    if (tlv_validate_state(&probe) != TLV_OK)
        return {};
    uint32_t tag = tlv_word_read(probe.current);
    auto offset = static_cast<unsigned>(byte_offset(&probe));
    if (tag == TLV_TAG_END)
        return formatted("Tag 0x%08x: END (at offset 0x%04x)\n", tag, offset);
    uint32_t length = tlv_word_read(probe.current + 1);
    return formatted("Tag 0x%08x: %u bytes (at offset 0x%04x)\n", tag, length, offset) +
           hex_dump(reinterpret_cast<const unsigned char*>(probe.current + HEADER_WORDS), length);
}

std::string tlv_dump_all(const tlv_cursor_t* cursor) {
    tlv_cursor_t walker = *cursor;
    // Without an end marker in the first list, the walk cannot be relied on. The block from its
    // start to the limit is then shown as raw words instead.
    tlv_status rc = tlv_find(&walker, TLV_TAG_END);
    if (rc != TLV_OK) {
        std::string text = formatted("*** Find end tag: rc=%d ***\n", rc);
        if (cursor->block != nullptr && cursor->block < cursor->limit)
            text += hex_dump(reinterpret_cast<const unsigned char*>(cursor->block),
                             words_between(cursor->block, cursor->limit) * WORD_BYTES);
        return text;
    }
    std::string text;
    for (rc = tlv_rewind(&walker); rc == TLV_OK; rc = tlv_advance(&walker))
        text += tlv_dump(&walker);
    // A walk that ends normally stops with TLV_NOT_FOUND after the end marker. Any other status
    // means a broken item was met partway through.
    if (rc != TLV_NOT_FOUND)
        text += formatted("*** WARNING: rc=%d\n", rc);
    return text + "=====\n";
}
