// The tagged boot-ROM configuration block.
//
// The adapter's option ROM reads this 4096-byte block at boot. Byte 0 is a checksum
// chosen so that all bytes of the block add up to 0 modulo 256; from byte 1 on comes a
// list of items {tag, length, value...}, ended by the end tag 0xFF. Zero bytes between
// items are filler. Multi-byte numbers in values are stored most significant byte first;
// this library moves value bytes as they are and leaves their meaning to its callers.
//
// A 16-bit tag T of 256 or more names the inner item T & 0xFF inside the value of the
// encapsulating item T >> 8. An encapsulating value is a list of inner items without an
// end tag of its own, at most 255 bytes long.
//
// Statuses are errno numbers:
//   0       success
//   ENOENT  the list ran out of bytes without an end tag, or an encapsulating value
//           would grow past 255 bytes
//   ESRCH   the tag is not in the block
//   EBADF   an item runs past the end of its space, or fewer than two bytes remain
//           where an item should start
//   ENOMEM  not enough free bytes after the end tag for the change
//   EINVAL  a value longer than 255 bytes, or a tag number no item can carry
//
// Every successful change leaves the block normalised (all bytes after the end tag 0)
// with a correct checksum; a failed change leaves the block untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tlv/tag_walk.h"
#include "twgpxe/twgpxe_types.h"

// Item bytes with a meaning of their own.
inline constexpr uint8_t GPXE_TAG_FILLER = TAG_ITEM_FILLER;
inline constexpr uint8_t GPXE_TAG_END = TAG_ITEM_END;
// Largest value one item can carry (its length is one byte).
inline constexpr int GPXE_MAX_VALUE_LENGTH = 255;

// Header of one item; the value bytes follow it.
struct GPXE_TAG_HDR {
    uint8_t tag;
    uint8_t length;
};

// Status of the block's last read, write or delete (kept in the block's record).
int _gpxe_get_last_error(const twgpxe_buffer* buf);
int _gpxe_set_last_error(twgpxe_buffer* buf, int status); // returns `status`

// Copies the value of `tag` into `dest` (`length` bytes). When the item is found and its
// length fits (with `exact`: equals `length`; without: at most `length`), `dest` is
// zeroed and the stored bytes are copied to its start; otherwise `dflt` (also `length`
// bytes) is copied. The last error receives the search status.
void _gpxe_expcfg_get(twgpxe_buffer* buf, uint16_t tag, void* dest, size_t length, const void* dflt,
                      int exact);

// Stores `length` bytes of `value` under `tag`: in place when the item exists, else as a
// new item (new inner items go in front of the existing ones; a missing encapsulating
// item is created before the end tag). Returns the status, which also becomes the last
// error.
int _gpxe_expcfg_set(twgpxe_buffer* buf, uint16_t tag, const void* value, size_t length);

// Removes the item of `tag`. Returns the search status (also the last error) or 0.
int _gpxe_expcfg_del(twgpxe_buffer* buf, uint16_t tag);

// 1 when the context's block has a correct checksum and an end tag that a walk from
// the start reaches; 0 otherwise, after printing why at class error unless `silent`.
// The context's block must be 4096 bytes long.
int _gpxe_validate_expcfg_config_block(twgpxe_context* ctxt, int silent);

// The same check on a bare block of any length; why it fails is printed to
// `messages` unless that is null.
int _gpxe_validate_expcfg_buffer(const twgpxe_buffer* buf, const twgpxe_log_sink* messages);

// Prints the corrupted-configuration advice for ENOENT and EBADF, nothing otherwise.
void _gpxe_report_error(const twgpxe_context* ctxt, int status);

// Result of a search: the item found (or where the walk stopped) and, for an inner tag,
// the encapsulating item around it. Offsets are from the start of the block; -1 when
// there is none.
struct gpxe_tag_position {
    int status;
    int item;
    int encapsulating;
};

// Finds `tag` (inner tags inside their encapsulating item). A found item lies entirely
// inside the block (and inside its encapsulating value).
gpxe_tag_position _gpxe_find_tag(const twgpxe_buffer* buf, uint16_t tag);

// Finds the end tag of the top-level list.
gpxe_tag_position _gpxe_find_end_tag(const twgpxe_buffer* buf);

// Sum of all bytes of the block modulo 256 (0 for a block with a correct checksum).
uint8_t _gpxe_sum_block(const twgpxe_buffer* buf);

// Clears every byte after the end tag (when a walk finds it) and sets the checksum.
void _gpxe_normalise_block(twgpxe_buffer* buf);
