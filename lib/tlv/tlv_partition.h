// TLV partitions: one TLV segment framed by a header item and a trailer item.
//
//   offset 0                 header  (tag, 12, type_id:16 preset:16, generation, total_length)
//   offset 20                content items, in any order
//   total_length - 20        trailer (tag, 8, generation, checksum); always the last item
//   total_length - 4         TLV_TAG_END
//   total_length ..          unused, 0xFF like erased flash
//
// The 32-bit sum of all words from the header through the end marker is 0. Every edit made
// through this unit refreshes total_length, generation and checksum, so the buffer can be
// written back to the adapter as it stands.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tlv/tlv.h"

inline constexpr uint32_t TLV_TAG_PARTITION_HEADER = 0x7A3CDA7Au;
inline constexpr uint32_t TLV_TAG_PARTITION_TRAILER = 0x7A3C1A57u;

inline constexpr uint16_t TLV_PARTITION_TYPE_DYNAMIC_CONFIG = 0x0500;

// On-adapter layouts; every field is little-endian in the buffer, so read and write them
// with tlv_word_read/tlv_word_write at these offsets rather than through the struct.
struct tlv_partition_header {
    uint32_t tag;
    uint32_t length;
    uint16_t type_id;
    uint16_t preset;
    uint32_t generation;
    uint32_t total_length;
};
static_assert(sizeof(tlv_partition_header) == 20);

struct tlv_partition_trailer {
    uint32_t tag;
    uint32_t length;
    uint32_t generation;
    uint32_t checksum;
};
static_assert(sizeof(tlv_partition_trailer) == 16);

// View of one partition inside a caller's buffer (not owned).
struct nvram_partition_t {
    uint16_t type;           // the header's type_id
    uint8_t chip_select;     // not used here
    uint8_t flags;           // not used here
    uint32_t length;         // buffer size in bytes
    uint32_t erase_size;     // not used here
    uint32_t* data;          // start of the buffer (the header)
    tlv_cursor_t tlv_cursor; // block = data, limit = data + length bytes (whole words)
};

// TLV_OK and a ready view when the buffer holds a valid partition; otherwise the view is
// zeroed and the result is TLV_INVALID (with the validation finding reported, if the buffer starts
// with a header tag).
tlv_status tlv_init_partition_from_buffer(nvram_partition_t* partition, void* buffer, size_t size,
                                          const tlv_reporter* reporter = nullptr);
// TLV_OK if valid; else TLV_INVALID after reporting one finding: a line of the report,
// "(description: problem)\n", followed by a listing of the items when the checksum is wrong; an
// error when the walk itself fails. Leaves the cursor on the end marker.
tlv_status tlv_validate_partition(nvram_partition_t* partition,
                                  const tlv_reporter* reporter = nullptr);

// Rewrites total_length, raises the generation by 1 and recomputes the checksum.
tlv_status tlv_update_partition_len_and_cks(tlv_cursor_t* cursor);

// Edits that end with the refresh above; TLV status codes.
tlv_status tlv_modify_in_partition(tlv_cursor_t* cursor, const void* data, size_t length);
tlv_status tlv_delete_from_partition(tlv_cursor_t* cursor);
tlv_status tlv_append_to_partition(nvram_partition_t* partition, uint32_t tag, const void* data,
                                   size_t length); // lands just before the trailer
tlv_status tlv_update_or_append_to_partition(nvram_partition_t* partition, uint32_t tag,
                                             const void* data, size_t length);

// The header's generation word, unchecked; 0 when `size` cannot hold a header.
uint32_t tlv_get_partition_generation(const void* buffer, size_t size);
// Stores g, then refreshes: the partition ends with generation g + 1. TLV_OK, or TLV_INVALID.
tlv_status tlv_set_partition_generation(nvram_partition_t* partition, uint32_t generation);
// tlv_set_partition_generation(current + 1): the stored value grows by 2.
tlv_status tlv_increment_partition_generation(nvram_partition_t* partition);
// Clears the preset indicator and refreshes. TLV_OK, or TLV_INVALID.
tlv_status tlv_zero_partition_preset(nvram_partition_t* partition);

// Formats an empty dynamic configuration (40 bytes, then 0xFF up to `size`). TLV_OK,
// TLV_BAD_ARG below 36 bytes (buffer untouched), TLV_INVALID when the framing does not fit.
tlv_status tlv_init_dynamic_config_buf(void* buffer, unsigned size);

// Description of a partition type, "<unknown>" for types not in the table.
const char* partition_type_desc(uint16_t type);
