// Tag-length-value blocks as the adapter keeps them in its structured NVRAM partitions.
//
// A block is a run of items in 32-bit little-endian words: tag, length in bytes, then the
// value padded with zero bytes to a word boundary. One TLV_TAG_END word closes a segment;
// a block may hold several segments back to back. Words freed by an edit read 0xFF, like
// erased flash.
//
// A cursor works on one segment of a caller's buffer and never reads or writes at or beyond
// its `limit`. It caches the segment's end marker; an edit made through another cursor over
// the same buffer leaves this one stale, so rebuild it after such an edit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t TLV_TAG_END = 0xEEEEEEEEu;

// Status of every TLV operation that can fail. It is a type of its own, so that a status is
// never read as an errno value or a count (TLV_NOT_FOUND and EPERM share the number 1):
// tlv_rc_to_errno (nvstore/dynamic_cfg.h) turns it into an errno value where that convention
// starts.
enum class tlv_status : int {
    ok = 0,
    not_found = 1,     // search or step reached the end marker
    no_space = 2,      // the last end marker would reach `limit`
    bad_arg = 3,       // cursor out of range, null `current`, END misuse
    corrupt_block = 4, // the current item's header or value crosses `limit`
    invalid = 5,       // a partition's framing or checksum does not validate
};
inline constexpr tlv_status TLV_OK = tlv_status::ok;
inline constexpr tlv_status TLV_NOT_FOUND = tlv_status::not_found;
inline constexpr tlv_status TLV_NO_SPACE = tlv_status::no_space;
inline constexpr tlv_status TLV_BAD_ARG = tlv_status::bad_arg;
inline constexpr tlv_status TLV_CORRUPT_BLOCK = tlv_status::corrupt_block;
inline constexpr tlv_status TLV_INVALID = tlv_status::invalid;

// The number of a status, for a message.
constexpr int tlv_status_number(tlv_status status) {
    return static_cast<int>(status);
}

// Where the layer's findings go: it prints nothing itself. A program that shows them
// passes a reporter; `show` gets each finding's text and whether it belongs with the
// report (twboot: standard output) or with the errors (standard error). Without a
// reporter the findings are dropped; the results say all the caller needs.
enum class tlv_channel : unsigned char { report, error };
struct tlv_reporter {
    void (*show)(void* target, tlv_channel channel, const std::string& text);
    void* target;
};
void tlv_report(const tlv_reporter* reporter, tlv_channel channel, const std::string& text);

struct tlv_cursor_t {
    uint32_t* block;   // first word of the segment
    uint32_t* current; // item the cursor stands on; null after a failed step
    uint32_t* end;     // the segment's end marker once seen, else null
    uint32_t* limit;   // first word beyond the usable space
};

// Little-endian word access, whatever the host's byte order and the pointer's alignment.
uint32_t tlv_word_read(const void* word);
void tlv_word_write(void* word, uint32_t value);

// Writes a lone TLV_TAG_END at `block`: an empty block.
void tlv_init_block(uint32_t* block);

// Cursor over the segment at `block`, standing on its first item; returns the validation status.
tlv_status tlv_init_cursor(tlv_cursor_t* cursor, uint32_t* block, uint32_t* limit);

// Checks that `current` stands on an item that fits below `limit`; clears `current` on failure
// and records `end` when standing on the end marker.
tlv_status tlv_validate_state(tlv_cursor_t* cursor);
tlv_status tlv_rewind(tlv_cursor_t* cursor);
tlv_status tlv_advance(tlv_cursor_t* cursor);
// Rewinds, then stops on the first item with `tag` (TLV_TAG_END may be searched for).
tlv_status tlv_find(tlv_cursor_t* cursor, uint32_t tag);
// Makes `end` known without moving `current`.
tlv_status tlv_require_end(tlv_cursor_t* cursor);
// Bytes from `block` through the end marker inclusive; 0 on any error.
size_t tlv_block_length_used(tlv_cursor_t* cursor);
// End marker of the last segment that follows this one in the buffer (`block` if none is found).
uint32_t* tlv_last_segment_end(const tlv_cursor_t* cursor);

// The current item. The tag is the word at `current`, whatever follows it, and 0xFFFFFFFF when
// `current` lies outside the buffer. Without a sound item: length 0 and null pointers; on the
// end marker: TLV_TAG_END, length 0, null pointers.
uint32_t tlv_tag(const tlv_cursor_t* cursor);
size_t tlv_length(const tlv_cursor_t* cursor);
void* tlv_value(const tlv_cursor_t* cursor);
void* tlv_item(const tlv_cursor_t* cursor);

// Edits. Each copies exactly `length` bytes from `data` (which may lie inside the same buffer),
// moves the rest of the buffer up to the last segment's end marker, and keeps `end` right.
// TLV_NO_SPACE leaves the buffer untouched. A length that does not fit the 32-bit length
// field, or null data with a non-zero length, is TLV_BAD_ARG.
tlv_status tlv_insert(tlv_cursor_t* cursor, uint32_t tag, const void* data,
                      size_t length); // before current
tlv_status tlv_append(tlv_cursor_t* cursor, uint32_t tag, const void* data,
                      size_t length);        // before END
tlv_status tlv_delete(tlv_cursor_t* cursor); // `current` then stands on what followed
tlv_status tlv_modify(tlv_cursor_t* cursor, const void* data, size_t length); // keeps the tag
tlv_status tlv_update_or_append(tlv_cursor_t* cursor, uint32_t tag, const void* data,
                                size_t length);
// `item` is a complete item in memory (tag, length, value); a failure is also reported
// as an error.
tlv_status write_tlv_item(tlv_cursor_t* cursor, const void* item,
                          const tlv_reporter* reporter = nullptr);

// Listings: the current item, and every item of the segment.
std::string tlv_dump(const tlv_cursor_t* cursor);
std::string tlv_dump_all(const tlv_cursor_t* cursor);
