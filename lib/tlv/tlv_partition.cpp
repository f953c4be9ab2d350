/*
 * Builds, checks and edits TLV partitions, which are TLV segments framed by a header item and a
 * trailer item whose words sum to zero. tlv_init_partition_from_buffer makes a view over a
 * caller's buffer and validates it by walking header, trailer, end marker, generations, total
 * length and checksum in that order. Every edit goes through the plain TLV edit and then
 * tlv_update_partition_len_and_cks, so the cursor's block must start with the header. The
 * generation and preset setters validate first and refresh last; tlv_init_dynamic_config_buf
 * formats an empty partition through the same path and validates the result.
 */
#include "tlv/tlv_partition.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

constexpr size_t WORD_BYTES = 4;
// Header value: the type/preset word, the generation and the total length, three words.
constexpr uint32_t HEADER_VALUE_BYTES = 12;
// Trailer value: the generation and the checksum, two words.
constexpr uint32_t TRAILER_VALUE_BYTES = 8;
constexpr size_t HEADER_BYTES = sizeof(tlv_partition_header);
constexpr size_t TRAILER_BYTES = sizeof(tlv_partition_trailer);
// Header, trailer and end marker: the smallest partition there is.
constexpr size_t MIN_PARTITION_BYTES = HEADER_BYTES + TRAILER_BYTES + WORD_BYTES;
// Lower than MIN_PARTITION_BYTES (40), so a size of 36 to 39 passes this check and the formatting
// then returns TLV_INVALID because the trailer cannot be written.
constexpr unsigned MIN_FORMAT_BYTES = 36;

// Word indexes inside the header and the trailer items.
constexpr size_t ITEM_LENGTH = 1;
// The low 16 bits of this little-endian word are type_id (offset 8) and the high 16 bits are
// preset (offset 10).
constexpr size_t HEADER_TYPE_AND_PRESET = 2;
constexpr size_t HEADER_GENERATION = 3;
constexpr size_t HEADER_TOTAL_LENGTH = 4;
constexpr size_t TRAILER_GENERATION = 2;
constexpr size_t TRAILER_CHECKSUM = 3;

struct partition_type_name {
    uint16_t type;
    const char* description;
};

constexpr partition_type_name partition_type_names[] = {
    {0x0100, "MC firmware image"},
    {0x0200, "Backup MC firmware image"},
    {0x0300, "Expansion ROM image"},
    {0x0400, "Static configuration"},
    {0x0500, "Dynamic configuration"},
    {0x0600, "Exp ROM configuration (port 0)"},
    {0x0601, "Exp ROM configuration (port 1)"},
    {0x0602, "Exp ROM configuration (port 2)"},
    {0x0603, "Exp ROM configuration (port 3)"},
    {0x0700, "Non-volatile log"},
    {0x0800, "Device state dump storage"},
    {0xFFFE, "Recovery partition map"},
    {0xFFFF, "Partition map"},
};

uint32_t word_at(const uint32_t* item, size_t index) {
    return tlv_word_read(item + index);
}

void set_word_at(uint32_t* item, size_t index, uint32_t value) {
    tlv_word_write(item + index, value);
}

// Counts whole words only, so trailing bytes of `bytes` are ignored; the sum wraps modulo 2^32,
// which is what makes a zero total reachable.
uint32_t sum_of_words(const uint32_t* first, size_t bytes) {
    uint32_t sum = 0;
    for (size_t i = 0; i < bytes / WORD_BYTES; ++i)
        sum += tlv_word_read(first + i);
    return sum;
}

// Appends refuse these tags, so a partition never gains a second header or trailer.
bool is_framing_tag(uint32_t tag) {
    return tag == TLV_TAG_PARTITION_HEADER || tag == TLV_TAG_PARTITION_TRAILER;
}

// The header and trailer are kept by this unit; a caller may rewrite them in place but never
// remove or resize them, or the refresh would take a content item for the trailer.
bool framing_edit_allowed(const tlv_cursor_t* cursor, bool deleting, size_t length) {
    // The value length is compared against the fixed size, so the header keeps 12 bytes and the
    // trailer 8; the refresh finds the trailer four words before the end marker.
    switch (tlv_tag(cursor)) {
    case TLV_TAG_PARTITION_HEADER:
        return !deleting && length == HEADER_VALUE_BYTES;
    case TLV_TAG_PARTITION_TRAILER:
        return !deleting && length == TRAILER_VALUE_BYTES;
    default:
        return true;
    }
}

// Each finding of a validation is one line of the report, in brackets.
tlv_status report_invalid(const tlv_reporter* reporter, const char* description,
                          const char* problem) {
    // Always returns TLV_INVALID, so each check can return its result directly.
    tlv_report(reporter, tlv_channel::report,
               std::string("(") + description + ": " + problem + ")\n");
    return TLV_INVALID;
}

tlv_status report_wrong_size(const tlv_reporter* reporter, const char* description,
                             const char* item, uint32_t got, uint32_t wanted) {
    const std::string problem = std::string("partition ") + item + " tag is wrong size: got " +
                                std::to_string(got) + ", but wanted " + std::to_string(wanted);
    return report_invalid(reporter, description, problem.c_str());
}

// Lowercase hex without a prefix; 16 bytes hold the 8 digits and the terminator.
std::string hex_number(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

uint16_t header_type(const uint32_t* header) {
    return static_cast<uint16_t>(word_at(header, HEADER_TYPE_AND_PRESET));
}

} // namespace

const char* partition_type_desc(uint16_t type) {
    for (const auto& entry : partition_type_names)
        if (entry.type == type)
            return entry.description;
    return "<unknown>";
}

// The view is zeroed first and again on failure, so a caller never sees half-filled fields. A
// buffer that does not start with the header tag returns without any report; sizes above
// UINT32_MAX are refused because `length` is 32-bit.
tlv_status tlv_init_partition_from_buffer(nvram_partition_t* partition, void* buffer, size_t size,
                                          const tlv_reporter* reporter) {
    *partition = {};
    if (buffer == nullptr || size < WORD_BYTES || size > UINT32_MAX)
        return TLV_INVALID;
    auto* words = static_cast<uint32_t*>(buffer);
    if (tlv_word_read(words) != TLV_TAG_PARTITION_HEADER)
        return TLV_INVALID;
    partition->data = words;
    partition->length = static_cast<uint32_t>(size);
    if (size >= HEADER_BYTES)
        partition->type = header_type(words);
    // The limit is rounded down to whole words: a size of 42 bytes puts it at word 10. The status
    // is ignored here because validation repeats the check through tlv_validate_state.
    tlv_init_cursor(&partition->tlv_cursor, words, words + size / WORD_BYTES);
    if (tlv_validate_partition(partition, reporter) != TLV_OK) {
        *partition = {};
        return TLV_INVALID;
    }
    return TLV_OK;
}

tlv_status tlv_validate_partition(nvram_partition_t* partition, const tlv_reporter* reporter) {
    const char* description = partition_type_desc(partition->type);
    tlv_cursor_t* cursor = &partition->tlv_cursor;

    if (tlv_validate_state(cursor) != TLV_OK)
        return report_invalid(reporter, description, "TLV cursor in broken state initially");
    tlv_rewind(cursor);
    uint32_t* header = cursor->current;
    uint32_t first_tag = tlv_tag(cursor);
    // Erased flash reads as all ones, so a blank partition gets its own finding.
    if (first_tag == 0xFFFFFFFFu)
        return report_invalid(reporter, description, "empty flash found at start of partition");
    if (first_tag != TLV_TAG_PARTITION_HEADER)
        return report_invalid(reporter, description,
                              ("first tag " + hex_number(first_tag) +
                               " is not the partition header magic tag " +
                               hex_number(TLV_TAG_PARTITION_HEADER))
                                  .c_str());
    if (tlv_length(cursor) != HEADER_VALUE_BYTES)
        return report_wrong_size(reporter, description, "header",
                                 static_cast<uint32_t>(tlv_length(cursor)), HEADER_VALUE_BYTES);

    // tlv_find rewinds first, so this stops on the first trailer tag in the segment.
    tlv_status rc = tlv_find(cursor, TLV_TAG_PARTITION_TRAILER);
    if (rc == TLV_NOT_FOUND)
        return report_invalid(reporter, description, "no partition trailer found");
    if (rc != TLV_OK) {
        tlv_report(reporter, tlv_channel::error,
                   "Unexpected error " + std::to_string(tlv_status_number(rc)) +
                       " stripping partition trailer?\n");
        return TLV_INVALID;
    }
    uint32_t* trailer = cursor->current;
    if (tlv_length(cursor) != TRAILER_VALUE_BYTES)
        return report_wrong_size(reporter, description, "trailer",
                                 static_cast<uint32_t>(tlv_length(cursor)), TRAILER_VALUE_BYTES);
    // The trailer must be followed directly by the end marker; any item after it is a framing
    // error.
    tlv_advance(cursor);
    if (tlv_tag(cursor) != TLV_TAG_END)
        return report_invalid(reporter, description, "partition trailer is not the final tag");
    if (word_at(trailer, TRAILER_GENERATION) != word_at(header, HEADER_GENERATION))
        return report_invalid(reporter, description,
                              "header and trailer generation counts do not match");
    // The cursor stands on the end marker here, so the length is known: bytes from the header
    // through the end marker.
    size_t used = tlv_block_length_used(cursor);
    if (word_at(header, HEADER_TOTAL_LENGTH) != used)
        return report_invalid(reporter, description,
                              "total length field in header does not match content");
    // Summed over `used` bytes only, so the erased tail beyond the end marker never counts.
    if (sum_of_words(header, used) != 0) {
        report_invalid(reporter, description, "checksum is incorrect");
        tlv_report(reporter, tlv_channel::report, tlv_dump_all(cursor));
        return TLV_INVALID;
    }
    return TLV_OK;
}

tlv_status tlv_update_partition_len_and_cks(tlv_cursor_t* cursor) {
    // Measured from the header whatever the caller's cursor stands on.
    tlv_cursor_t measure = *cursor;
    if (tlv_rewind(&measure) != TLV_OK || tlv_tag(&measure) != TLV_TAG_PARTITION_HEADER)
        return TLV_CORRUPT_BLOCK;
    size_t used = tlv_block_length_used(&measure);
    // Fewer than 40 bytes cannot hold header, trailer and end marker.
    if (used < MIN_PARTITION_BYTES || tlv_length(&measure) != HEADER_VALUE_BYTES)
        return TLV_CORRUPT_BLOCK;
    uint32_t* header = measure.block;
    // The trailer is the four words just before the end marker.
    uint32_t* trailer = measure.end - TRAILER_BYTES / WORD_BYTES;
    // Only the partition's own trailer, directly before the end marker, may take the generation
    // and checksum: anything else in that place is content and must not be overwritten.
    if (tlv_find(&measure, TLV_TAG_PARTITION_TRAILER) != TLV_OK || measure.current != trailer ||
        tlv_length(&measure) != TRAILER_VALUE_BYTES)
        return TLV_CORRUPT_BLOCK;

    // Wraps from UINT32_MAX to 0.
    uint32_t generation = word_at(header, HEADER_GENERATION) + 1;
    set_word_at(header, HEADER_TOTAL_LENGTH, static_cast<uint32_t>(used));
    set_word_at(header, HEADER_GENERATION, generation);
    set_word_at(trailer, TRAILER_GENERATION, generation);
    uint32_t checksum = word_at(trailer, TRAILER_CHECKSUM);
    // Length and generations are written before the sum, so the sum covers the final words. With a
    // sum of 5 and an old checksum of 3 the new checksum is 3 - 5 = 0xFFFFFFFE, and the new sum is
    // 5 - 3 + 0xFFFFFFFE = 0 modulo 2^32.
    set_word_at(trailer, TRAILER_CHECKSUM, checksum - sum_of_words(header, used));
    return TLV_OK;
}

// A header rewrite of the same length is allowed, but the refresh then overwrites its total length
// and raises whatever generation it carried by 1.
tlv_status tlv_modify_in_partition(tlv_cursor_t* cursor, const void* data, size_t length) {
    if (!framing_edit_allowed(cursor, false, length))
        return TLV_BAD_ARG;
    tlv_status rc = tlv_modify(cursor, data, length);
    if (rc != TLV_OK)
        return rc;
    return tlv_update_partition_len_and_cks(cursor);
}

tlv_status tlv_delete_from_partition(tlv_cursor_t* cursor) {
    if (!framing_edit_allowed(cursor, true, 0))
        return TLV_BAD_ARG;
    tlv_status rc = tlv_delete(cursor);
    if (rc != TLV_OK)
        return rc;
    return tlv_update_partition_len_and_cks(cursor);
}

tlv_status tlv_append_to_partition(nvram_partition_t* partition, uint32_t tag, const void* data,
                                   size_t length) {
    tlv_cursor_t* cursor = &partition->tlv_cursor;
    if (cursor->block == nullptr || cursor->block >= cursor->limit || is_framing_tag(tag))
        return TLV_BAD_ARG;
    if (length > UINT32_MAX)
        return TLV_BAD_ARG;
    // Refuse before touching anything: the item and the moved end marker must stay below the limit.
    const uint32_t* last_end = tlv_last_segment_end(cursor);
    // Two header words plus the value rounded up to words: a length of 5 gives 2 + 1 + 1 = 4
    // words.
    size_t item_words = 2 + length / WORD_BYTES + (length % WORD_BYTES != 0 ? 1 : 0);
    // The last end marker moves up by item_words and must stay below the limit. With the marker at
    // word 20 and the limit at 24, 4 words are refused and 3 fit, moving the marker to 23.
    if (item_words >= static_cast<size_t>(cursor->limit - last_end))
        return TLV_NO_SPACE;
    // Inserting before the trailer keeps it the last item.
    tlv_status rc = tlv_find(cursor, TLV_TAG_PARTITION_TRAILER);
    if (rc != TLV_OK)
        return rc;
    rc = tlv_insert(cursor, tag, data, length);
    if (rc != TLV_OK)
        return rc;
    return tlv_update_partition_len_and_cks(cursor);
}

tlv_status tlv_update_or_append_to_partition(nvram_partition_t* partition, uint32_t tag,
                                             const void* data, size_t length) {
    tlv_cursor_t* cursor = &partition->tlv_cursor;
    // A found framing tag goes to the modify path and its length check; a missing one goes to the
    // append path, which refuses framing tags.
    tlv_status rc = tlv_find(cursor, tag);
    if (rc == TLV_OK)
        return tlv_modify_in_partition(cursor, data, length);
    if (rc == TLV_NOT_FOUND)
        return tlv_append_to_partition(partition, tag, data, length);
    return rc;
}

uint32_t tlv_get_partition_generation(const void* buffer, size_t size) {
    if (buffer == nullptr || size < HEADER_BYTES)
        return 0;
    return word_at(static_cast<const uint32_t*>(buffer), HEADER_GENERATION);
}

tlv_status tlv_set_partition_generation(nvram_partition_t* partition, uint32_t generation) {
    // Validation leaves the cursor on the end marker, which is why the trailer is searched for
    // again below.
    if (tlv_validate_partition(partition) != TLV_OK)
        return TLV_INVALID;
    tlv_cursor_t* cursor = &partition->tlv_cursor;
    set_word_at(cursor->block, HEADER_GENERATION, generation);
    if (tlv_find(cursor, TLV_TAG_PARTITION_TRAILER) != TLV_OK)
        return TLV_INVALID;
    set_word_at(cursor->current, TRAILER_GENERATION, generation);
    return tlv_update_partition_len_and_cks(cursor) == TLV_OK ? TLV_OK : TLV_INVALID;
}

tlv_status tlv_increment_partition_generation(nvram_partition_t* partition) {
    return tlv_set_partition_generation(
        partition, tlv_get_partition_generation(partition->data, partition->length) + 1);
}

tlv_status tlv_zero_partition_preset(nvram_partition_t* partition) {
    if (tlv_validate_partition(partition) != TLV_OK)
        return TLV_INVALID;
    uint32_t* header = partition->tlv_cursor.block;
    // Rewrites the word with only the type bits, so preset becomes 0.
    set_word_at(header, HEADER_TYPE_AND_PRESET, header_type(header));
    return tlv_update_partition_len_and_cks(&partition->tlv_cursor) == TLV_OK ? TLV_OK
                                                                              : TLV_INVALID;
}

tlv_status tlv_init_dynamic_config_buf(void* buffer, unsigned size) {
    if (buffer == nullptr || size < MIN_FORMAT_BYTES)
        return TLV_BAD_ARG;
    // Filling with 0xFF first makes everything past the end marker read as erased flash.
    std::memset(buffer, 0xFF, size);
    auto* words = static_cast<uint32_t*>(buffer);
    tlv_init_block(words);
    tlv_cursor_t cursor;
    tlv_init_cursor(&cursor, words, words + size / WORD_BYTES);

    // Built word by word through set_word_at, so the items are little-endian whatever the host's
    // byte order.
    uint32_t header[HEADER_BYTES / WORD_BYTES];
    set_word_at(header, 0, TLV_TAG_PARTITION_HEADER);
    set_word_at(header, ITEM_LENGTH, HEADER_VALUE_BYTES);
    set_word_at(header, HEADER_TYPE_AND_PRESET, TLV_PARTITION_TYPE_DYNAMIC_CONFIG);
    set_word_at(header, HEADER_GENERATION, 1);
    // Total length and checksum are placeholders that the refresh fills; the refresh also raises
    // the generation, so the formatted partition carries generation 2.
    set_word_at(header, HEADER_TOTAL_LENGTH, 0);
    uint32_t trailer[TRAILER_BYTES / WORD_BYTES];
    set_word_at(trailer, 0, TLV_TAG_PARTITION_TRAILER);
    set_word_at(trailer, ITEM_LENGTH, TRAILER_VALUE_BYTES);
    set_word_at(trailer, TRAILER_GENERATION, 1);
    set_word_at(trailer, TRAILER_CHECKSUM, 0);

    if (write_tlv_item(&cursor, header) != TLV_OK || write_tlv_item(&cursor, trailer) != TLV_OK)
        return TLV_INVALID;
    if (tlv_update_partition_len_and_cks(&cursor) != TLV_OK)
        return TLV_INVALID;
    nvram_partition_t view;
    // The formatted buffer is validated through a throwaway view, which is then discarded.
    return tlv_init_partition_from_buffer(&view, buffer, size);
}
