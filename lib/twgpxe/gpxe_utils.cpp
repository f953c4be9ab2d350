// The tagged boot-ROM configuration block: walking, reading, writing, deleting,
// checksumming and validating.
//
// Blocks come from adapters and may be corrupt or hostile. Every walk keeps a position
// and the end of the space it walks (the block, or one encapsulating value) and reads
// no byte outside that space; an item is used only after its whole value is known to
// lie inside it.
#include "twgpxe/gpxe_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>

#include "base/utils.h"
#include "twgpxe/twgpxe_log.h"

static_assert(ENOENT == 2 && ESRCH == 3 && EBADF == 9 && ENOMEM == 12 && EINVAL == 22,
              "the block's statuses are the Linux errno numbers callers check for");

int _gpxe_get_last_error(const twgpxe_buffer* buf) {
    return buf->last_status;
}

int _gpxe_set_last_error(twgpxe_buffer* buf, int status) {
    buf->last_status = status;
    return status;
}

namespace {

constexpr int HEADER_SIZE = static_cast<int>(TAG_ITEM_HEADER_SIZE);

bool is_item_tag(unsigned tag_byte) {
    return tag_byte != GPXE_TAG_FILLER && tag_byte != GPXE_TAG_END;
}

bool is_inner_tag(uint16_t tag) {
    return tag > 0xFF;
}

// A tag number that an item can carry: a filler or end byte would be read back as
// something else.
bool is_valid_tag(uint16_t tag) {
    if (is_inner_tag(tag))
        return is_item_tag(tag >> 8) && is_item_tag(tag & 0xFF);
    return is_item_tag(tag);
}

void require_block(const twgpxe_buffer* buf) {
    TW_REQUIRE(buf != nullptr);
    TW_REQUIRE(buf->buffer != nullptr);
    TW_REQUIRE(buf->length >= 0);
}

std::span<const uint8_t> bytes_of(const twgpxe_buffer* buf) {
    return {buf->buffer, static_cast<size_t>(buf->length)};
}

int position_of(const tag_walk& w) {
    return static_cast<int>(w.at);
}

} // namespace

// Skips filler bytes; ENOENT when the space runs out first.
static int _gpxe_move_to_next_tag(tag_walk& w) {
    return tag_walk_skip_filler(w) ? 0 : ENOENT;
}

// Positions a walk of the top-level list on its first item (after the checksum byte).
static int _gpxe_first_tag(tag_walk& w) {
    if (tag_walk_remaining(w) < TAG_ITEM_HEADER_SIZE)
        return EBADF;
    ++w.at;
    return _gpxe_move_to_next_tag(w);
}

// Steps from the item at the position to the next one. An end tag with a single byte
// left after it is a corrupt block, not the end of the list.
static int _gpxe_next_tag(tag_walk& w) {
    if (!tag_walk_has_header(w))
        return EBADF;
    if (tag_walk_at_end_tag(w))
        return ESRCH;
    if (!tag_walk_item_fits(w))
        return EBADF;
    tag_walk_step(w);
    return _gpxe_move_to_next_tag(w);
}

// An item found by a walk is handed out only when all of it lies inside the space, so
// that callers may read and move its value without further checks.
static int _gpxe_check_found_item(const tag_walk& w) {
    if (tag_walk_at_end_tag(w))
        return 0;
    return tag_walk_item_fits(w) ? 0 : EBADF;
}

// Compares each item from the position on with `tag_byte`; stops on a match or on the
// first failed step.
static int _gpxe_walk_tags(tag_walk& w, uint8_t tag_byte) {
    for (;;) {
        if (tag_walk_tag(w) == tag_byte)
            return _gpxe_check_found_item(w);
        int status = _gpxe_next_tag(w);
        if (status != 0)
            return status;
    }
}

static gpxe_tag_position _gpxe_find_top_level(const twgpxe_buffer* buf, uint8_t tag_byte) {
    tag_walk w = tag_walk_over(bytes_of(buf), 0, static_cast<size_t>(buf->length));
    int status = _gpxe_first_tag(w);
    if (status == 0)
        status = _gpxe_walk_tags(w, tag_byte);
    return {status, position_of(w), -1};
}

// Searches the value of the encapsulating item at `outer` for the inner tag byte.
static gpxe_tag_position _gpxe_find_inner(const twgpxe_buffer* buf, int outer, uint8_t tag_byte) {
    tag_walk w =
        tag_walk_over(bytes_of(buf), static_cast<size_t>(outer), static_cast<size_t>(buf->length));
    w = tag_walk_inner(w);
    // Running out of the value is the end of the inner list, not a corrupt block.
    int status = tag_walk_remaining(w) == 0 ? ESRCH : _gpxe_walk_tags(w, tag_byte);
    if (status == ENOENT)
        status = ESRCH;
    return {status, position_of(w), outer};
}

gpxe_tag_position _gpxe_find_tag(const twgpxe_buffer* buf, uint16_t tag) {
    require_block(buf);
    if (!is_valid_tag(tag))
        return {EINVAL, -1, -1};
    if (!is_inner_tag(tag))
        return _gpxe_find_top_level(buf, static_cast<uint8_t>(tag));
    gpxe_tag_position outer = _gpxe_find_top_level(buf, static_cast<uint8_t>(tag >> 8));
    if (outer.status != 0)
        return {outer.status, outer.item, -1};
    return _gpxe_find_inner(buf, outer.item, static_cast<uint8_t>(tag & 0xFF));
}

gpxe_tag_position _gpxe_find_end_tag(const twgpxe_buffer* buf) {
    require_block(buf);
    return _gpxe_find_top_level(buf, GPXE_TAG_END);
}

uint8_t _gpxe_sum_block(const twgpxe_buffer* buf) {
    require_block(buf);
    unsigned sum = 0;
    for (int i = 0; i < buf->length; ++i)
        sum += buf->buffer[i];
    return static_cast<uint8_t>(sum);
}

void _gpxe_normalise_block(twgpxe_buffer* buf) {
    require_block(buf);
    if (buf->length == 0)
        return;
    uint8_t* b = buf->buffer;
    gpxe_tag_position end = _gpxe_find_end_tag(buf);
    if (end.status == 0)
        std::memset(b + end.item + 1, 0, static_cast<size_t>(buf->length - end.item - 1));
    b[0] = 0;
    b[0] = static_cast<uint8_t>(0x100 - _gpxe_sum_block(buf));
}

namespace {

// Free bytes after the end tag, or a negative status when the end tag is not found.
struct gpxe_free_space {
    int status;
    int end_tag;
    int free_bytes;
};

gpxe_free_space free_space(const twgpxe_buffer* buf) {
    gpxe_tag_position end = _gpxe_find_end_tag(buf);
    if (end.status != 0)
        return {end.status, -1, 0};
    return {0, end.item, buf->length - end.item - 1};
}

void write_item(uint8_t* at, uint8_t tag_byte, const void* value, int length) {
    at[0] = tag_byte;
    at[1] = static_cast<uint8_t>(length);
    std::memcpy(at + HEADER_SIZE, value, static_cast<size_t>(length));
}

} // namespace

// Writes `length` bytes over the value of the item found at `found`, moving the rest
// of the block when the length changes.
static int _gpxe_update_tag(twgpxe_buffer* buf, const gpxe_tag_position& found, const void* value,
                            int length) {
    uint8_t* b = buf->buffer;
    const int old_length = b[found.item + 1];
    const int growth = length - old_length;
    if (growth > 0) {
        gpxe_free_space space = free_space(buf);
        if (space.status != 0)
            return space.status;
        if (growth > space.free_bytes)
            return ENOMEM;
    }
    int encapsulating_length = 0;
    if (found.encapsulating >= 0) {
        encapsulating_length = b[found.encapsulating + 1] + growth;
        if (encapsulating_length > GPXE_MAX_VALUE_LENGTH)
            return ENOENT;
    }

    // Checks are done; from here on the block changes.
    const int tail_from = found.item + HEADER_SIZE + old_length;
    const int tail_to = found.item + HEADER_SIZE + length;
    if (growth > 0) {
        // The bytes pushed off the end lie after the end tag: free space, not items.
        std::memmove(b + tail_to, b + tail_from, static_cast<size_t>(buf->length - tail_to));
    } else if (growth < 0) {
        std::memmove(b + tail_to, b + tail_from, static_cast<size_t>(buf->length - tail_from));
        std::memset(b + buf->length + growth, 0, static_cast<size_t>(-growth));
    }
    write_item(b + found.item, b[found.item], value, length);
    if (found.encapsulating >= 0)
        b[found.encapsulating + 1] = static_cast<uint8_t>(encapsulating_length);
    return 0;
}

// Makes room for `size` bytes at `at` by moving everything from there through the end
// tag up; the caller has checked that the free space holds them.
static void _gpxe_insert_tag(twgpxe_buffer* buf, int at, int end_tag, int size) {
    uint8_t* b = buf->buffer;
    std::memmove(b + at + size, b + at, static_cast<size_t>(end_tag + 1 - at));
}

// Adds a new item for `tag`: a top-level item or a new encapsulating item before the
// end tag, or an inner item in front of the existing ones of its encapsulating item.
static int _gpxe_add_tag(twgpxe_buffer* buf, uint16_t tag, const void* value, int length) {
    const bool inner = is_inner_tag(tag);
    int encapsulating = -1;
    if (inner) {
        gpxe_tag_position outer = _gpxe_find_top_level(buf, static_cast<uint8_t>(tag >> 8));
        if (outer.status == ENOENT)
            return ENOENT;
        // The encapsulating item's one-byte length covers all its inner items, a new
        // encapsulating item's single one included: past 255 it would wrap and cut the
        // value off.
        const int held = outer.status == 0 ? buf->buffer[outer.item + 1] : 0;
        if (held + length + HEADER_SIZE > GPXE_MAX_VALUE_LENGTH)
            return ENOENT;
        if (outer.status == 0)
            encapsulating = outer.item;
    }
    gpxe_free_space space = free_space(buf);
    if (space.status != 0)
        return space.status;

    const bool new_encapsulating = inner && encapsulating < 0;
    const int size = length + HEADER_SIZE + (new_encapsulating ? HEADER_SIZE : 0);
    if (size > space.free_bytes)
        return ENOMEM;
    const int at = encapsulating >= 0 ? encapsulating + HEADER_SIZE : space.end_tag;

    _gpxe_insert_tag(buf, at, space.end_tag, size);
    uint8_t* b = buf->buffer;
    const uint8_t tag_byte = static_cast<uint8_t>(tag & 0xFF);
    if (new_encapsulating) {
        b[at] = static_cast<uint8_t>(tag >> 8);
        b[at + 1] = static_cast<uint8_t>(length + HEADER_SIZE);
        write_item(b + at + HEADER_SIZE, tag_byte, value, length);
    } else {
        write_item(b + at, tag_byte, value, length);
        if (encapsulating >= 0)
            b[encapsulating + 1] =
                static_cast<uint8_t>(b[encapsulating + 1] + length + HEADER_SIZE);
    }
    return 0;
}

static int _gpxe_write_tag(twgpxe_buffer* buf, uint16_t tag, const void* value, size_t length) {
    if (!is_valid_tag(tag))
        return EINVAL;
    gpxe_tag_position found = _gpxe_find_tag(buf, tag);
    if (found.status == ENOENT)
        return ENOENT;
    if (length > static_cast<size_t>(GPXE_MAX_VALUE_LENGTH))
        return EINVAL;
    const int n = static_cast<int>(length);
    int status = found.status == 0 ? _gpxe_update_tag(buf, found, value, n)
                                   : _gpxe_add_tag(buf, tag, value, n);
    if (status == 0)
        _gpxe_normalise_block(buf);
    return status;
}

static int _gpxe_delete_tag(twgpxe_buffer* buf, const gpxe_tag_position& found) {
    uint8_t* b = buf->buffer;
    const int size = HEADER_SIZE + b[found.item + 1];
    std::memmove(b + found.item, b + found.item + size,
                 static_cast<size_t>(buf->length - found.item - size));
    std::memset(b + buf->length - size, 0, static_cast<size_t>(size));
    if (found.encapsulating >= 0)
        b[found.encapsulating + 1] = static_cast<uint8_t>(b[found.encapsulating + 1] - size);
    _gpxe_normalise_block(buf);
    return 0;
}

void _gpxe_expcfg_get(twgpxe_buffer* buf, uint16_t tag, void* dest, size_t length, const void* dflt,
                      int exact) {
    require_block(buf);
    TW_REQUIRE(dest != nullptr);
    TW_REQUIRE(dflt != nullptr);
    TW_REQUIRE(length > 0);

    gpxe_tag_position found = _gpxe_find_tag(buf, tag);
    _gpxe_set_last_error(buf, found.status);
    if (found.status == 0) {
        const uint8_t* item = buf->buffer + found.item;
        const size_t stored = item[1];
        if (exact ? stored == length : stored <= length) {
            std::memset(dest, 0, length);
            std::memcpy(dest, item + HEADER_SIZE, stored);
            return;
        }
    }
    std::memcpy(dest, dflt, length);
}

int _gpxe_expcfg_set(twgpxe_buffer* buf, uint16_t tag, const void* value, size_t length) {
    require_block(buf);
    TW_REQUIRE(value != nullptr);
    TW_REQUIRE(length > 0);
    return _gpxe_set_last_error(buf, _gpxe_write_tag(buf, tag, value, length));
}

int _gpxe_expcfg_del(twgpxe_buffer* buf, uint16_t tag) {
    require_block(buf);
    gpxe_tag_position found = _gpxe_find_tag(buf, tag);
    _gpxe_set_last_error(buf, found.status);
    if (found.status != 0)
        return found.status;
    return _gpxe_delete_tag(buf, found);
}

int _gpxe_validate_expcfg_buffer(const twgpxe_buffer* buf, const twgpxe_log_sink* messages) {
    require_block(buf);
    if (_gpxe_sum_block(buf) != 0) {
        if (messages != nullptr)
            twgpxe_log_if(*messages, twgpxe_lt_error,
                          "Error: the adapter's boot configuration has a bad checksum.\n");
        return 0;
    }
    gpxe_tag_position end = _gpxe_find_end_tag(buf);
    if (end.status != 0) {
        if (messages != nullptr) {
            char text[80];
            std::snprintf(text, sizeof text,
                          "Error: the adapter's boot configuration is mal-formed (%d).\n",
                          end.status);
            twgpxe_log_if(*messages, twgpxe_lt_error, text);
        }
        return 0;
    }
    return 1;
}

int _gpxe_validate_expcfg_config_block(twgpxe_context* ctxt, int silent) {
    TW_REQUIRE(ctxt != nullptr);
    TW_REQUIRE(ctxt->expcfg.length == TWGPXE_EXPCFG_SIZE);
    return _gpxe_validate_expcfg_buffer(&ctxt->expcfg, silent ? nullptr : &ctxt->log);
}

void _gpxe_report_error(const twgpxe_context* ctxt, int status) {
    if (status == ENOENT || status == EBADF)
        twgpxe_log_if(ctxt, twgpxe_lt_error,
                      "Error: The boot configuration is corrupted.\n"
                      "       Please clear the configuration and then re-enter your "
                      "settings.\n");
}
