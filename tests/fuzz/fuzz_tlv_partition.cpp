// Feeds arbitrary bytes to the TLV walker and the partition validation, and drives edits on
// valid partitions. Every buffer is a heap vector of exactly the input's size, so a read or
// write past its end stops the run; the checks below stop it when a property breaks.
#include "tlv/tlv_partition.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

void require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "property broken: %s\n", property);
        std::abort();
    }
}

// Hands out the input's bytes one by one, then zeros.
struct Reader {
    const unsigned char* next;
    size_t left;

    unsigned char byte() {
        if (left == 0)
            return 0;
        --left;
        return *next++;
    }
};

uint32_t* words_of(Bytes& buf) {
    return reinterpret_cast<uint32_t*>(buf.data());
}
uint32_t* limit_of(Bytes& buf) {
    return words_of(buf) + buf.size() / 4;
}

// The bytes after the last whole word lie beyond every limit and must never change.
bool tail_intact(const Bytes& buf, const Bytes& before) {
    size_t whole = buf.size() / 4 * 4;
    return std::memcmp(buf.data() + whole, before.data() + whole, buf.size() - whole) == 0;
}

unsigned touch(const void* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += static_cast<const unsigned char*>(bytes)[i];
    return sum;
}

void walk(Bytes& buf) {
    if (buf.size() < 4)
        return;
    tlv_cursor_t c;
    tlv_status rc = tlv_init_cursor(&c, words_of(buf), limit_of(buf));
    unsigned sum = 0;
    for (; rc == TLV_OK; rc = tlv_advance(&c)) {
        sum += tlv_tag(&c);
        if (tlv_value(&c) != nullptr)
            sum += touch(tlv_value(&c), tlv_length(&c));
    }
    require(rc != TLV_OK, "walk ends with a status");
    const uint32_t* last = tlv_last_segment_end(&c);
    require(last >= words_of(buf) && last < limit_of(buf), "last segment end inside the buffer");
    require(tlv_block_length_used(&c) <= buf.size(), "used length inside the buffer");
    (void)sum;
}

void edit_raw(Bytes& buf, Reader& in) {
    if (buf.size() < 4)
        return;
    const Bytes before = buf;
    unsigned char value[32];
    for (int step = 0; step < 4; ++step) {
        tlv_cursor_t c;
        tlv_init_cursor(&c, words_of(buf), limit_of(buf));
        size_t length = in.byte() % sizeof value;
        std::memset(value, in.byte(), sizeof value);
        switch (in.byte() % 5) {
        case 0:
            tlv_insert(&c, in.byte(), value, length);
            break;
        case 1:
            tlv_append(&c, in.byte(), value, length);
            break;
        case 2:
            tlv_delete(&c);
            break;
        case 3:
            tlv_modify(&c, value, length);
            break;
        default:
            tlv_update_or_append(&c, in.byte(), value, length);
            break;
        }
    }
    require(tail_intact(buf, before), "raw edits stay below the limit");
}

bool value_is(nvram_partition_t* view, uint32_t tag, const unsigned char* value, size_t length) {
    tlv_cursor_t* c = &view->tlv_cursor;
    return tlv_find(c, tag) == TLV_OK && tlv_length(c) == length &&
           (length == 0 || std::memcmp(tlv_value(c), value, length) == 0);
}

// Any edit, failed or not, leaves a valid partition behind.
void edit_partition(Bytes& buf, Reader& in) {
    const Bytes before = buf;
    unsigned char value[24];
    for (int step = 0; step < 8; ++step) {
        nvram_partition_t view;
        require(tlv_init_partition_from_buffer(&view, buf.data(), buf.size()) == TLV_OK,
                "partition stays valid");
        uint32_t tag = 0x10000000u + in.byte() % 6;
        size_t length = in.byte() % sizeof value;
        for (auto& b : value)
            b = in.byte();
        switch (in.byte() % 7) {
        case 0:
            if (tlv_update_or_append_to_partition(&view, tag, value, length) == TLV_OK)
                require(value_is(&view, tag, value, length), "update stores the value");
            break;
        case 1:
            tlv_append_to_partition(&view, tag, value, length);
            break;
        case 2:
            if (tlv_find(&view.tlv_cursor, tag) == TLV_OK)
                tlv_delete_from_partition(&view.tlv_cursor);
            break;
        case 3:
            if (tlv_find(&view.tlv_cursor, tag) == TLV_OK)
                tlv_modify_in_partition(&view.tlv_cursor, value, length);
            break;
        case 4: {
            uint32_t generation =
                value[0] | value[1] << 8 | value[2] << 16 | static_cast<uint32_t>(value[3]) << 24;
            require(tlv_set_partition_generation(&view, generation) == TLV_OK,
                    "generation can be set");
            require(tlv_get_partition_generation(buf.data(), buf.size()) == generation + 1,
                    "generation stored");
            break;
        }
        case 5:
            require(tlv_zero_partition_preset(&view) == TLV_OK, "preset can be cleared");
            break;
        default: {
            // The framing may be rewritten in place; the refresh puts length and checksum right.
            uint32_t framing = value[0] & 1 ? TLV_TAG_PARTITION_TRAILER : TLV_TAG_PARTITION_HEADER;
            tlv_update_or_append_to_partition(&view, framing, value,
                                              framing == TLV_TAG_PARTITION_HEADER ? 12 : 8);
            break;
        }
        }
    }
    nvram_partition_t view;
    require(tlv_init_partition_from_buffer(&view, buf.data(), buf.size()) == TLV_OK,
            "partition stays valid");
    require(tail_intact(buf, before), "partition edits stay below the limit");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Validation reports every refused input on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    Reader in{data + 1, size - 1};
    Bytes hostile(data + 1, data + size);
    const Bytes original = hostile;

    walk(hostile);
    nvram_partition_t view;
    if (tlv_init_partition_from_buffer(&view, hostile.data(), hostile.size()) == TLV_OK) {
        Reader edits{data, size};
        edit_partition(hostile, edits);
    } else {
        require(hostile == original, "validation never changes the buffer");
        require(view.data == nullptr && view.tlv_cursor.limit == nullptr, "refused view is zeroed");
    }

    Bytes raw = original;
    edit_raw(raw, in);

    // Random bytes rarely carry a right checksum: let the refresh set length, generation and
    // checksum of whatever framing the input has, then validate and edit that.
    Bytes refreshed = original;
    if (refreshed.size() >= 4) {
        tlv_cursor_t c;
        tlv_init_cursor(&c, words_of(refreshed), limit_of(refreshed));
        if (tlv_update_partition_len_and_cks(&c) != TLV_OK)
            require(refreshed == original, "a refused refresh changes nothing");
        require(tail_intact(refreshed, original), "refresh stays below the limit");
        if (tlv_init_partition_from_buffer(&view, refreshed.data(), refreshed.size()) == TLV_OK) {
            Reader edits{data, size};
            edit_partition(refreshed, edits);
        }
    }

    // A fresh partition of a size taken from the input, edited as the input says.
    Bytes fresh(40 + data[0] % 160);
    require(tlv_init_dynamic_config_buf(fresh.data(), static_cast<unsigned>(fresh.size())) ==
                TLV_OK,
            "formatting works");
    Reader edits{data + 1, size - 1};
    edit_partition(fresh, edits);
    return 0;
}
