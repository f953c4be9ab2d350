// Network-boot settings: decoding a settings block into a record, encoding a record
// back into a block, and the text form of each value type.
//
// A settings block comes from adapter memory and may be blank, truncated or hostile:
// every item is checked against the bytes that remain before its value is touched. The
// encoder builds the block in a scratch copy so that a record that does not fit leaves
// the destination as it was.
#include "gpxecfg/gpxecfg.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "base/utils.h"
#include "tlv/tag_walk.h"

static_assert(sizeof(gpxe_value::u) == 256, "a value holds a 255-character text and its end");

namespace {

constexpr uint8_t TAG_END = TAG_ITEM_END;
constexpr size_t HEADER_SIZE = TAG_ITEM_HEADER_SIZE;
constexpr size_t MAX_ITEM_VALUE = 255;
constexpr size_t IPV4_SIZE = 4;

bool is_inner_setting_tag(int tag) {
    return tag > 0xFF;
}
int encapsulating_tag_of(int tag) {
    return tag >> 8;
}
int inner_tag_of(int tag) {
    return tag & 0xFF;
}

// The size to report for a text of `length` characters: its room with the terminator.
int text_result(size_t length) {
    return static_cast<int>(length + 1);
}

// Copies `text` cut to fit `size` bytes, always terminated when there is room at all.
int put_text(const char* text, size_t length, char* buf, size_t size) {
    if (size > 0) {
        size_t n = std::min(length, size - 1);
        std::memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return text_result(length);
}

int absent_text(char* buf, size_t size) {
    return put_text("", 0, buf, size);
}

// Parses 1 to 3 decimal digits at `*p`, advancing it.
bool parse_small_decimal(const char*& p, int& out) {
    int digits = 0;
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (++digits > 3)
            return false;
        value = value * 10 + (*p - '0');
        ++p;
    }
    out = value;
    return digits > 0;
}

bool is_empty_text(const char* text) {
    return text[0] == '\0';
}

void mark_absent(gpxe_value* value) {
    value->present = 0;
    std::memset(&value->u, 0, sizeof value->u);
}

// --- ipv4 -------------------------------------------------------------------------

int ipv4_to_string(const gpxe_value* value, char* buf, size_t size) {
    if (!value->present)
        return absent_text(buf, size);
    uint8_t b[IPV4_SIZE];
    std::memcpy(b, &value->u.ipv4, IPV4_SIZE);
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return put_text(text, static_cast<size_t>(n), buf, size);
}

int ipv4_from_string(gpxe_value* value, const char* text) {
    if (is_empty_text(text)) {
        mark_absent(value);
        return 0;
    }
    uint8_t b[IPV4_SIZE];
    const char* p = text;
    for (size_t i = 0; i < IPV4_SIZE; ++i) {
        if (i > 0 && *p++ != '.')
            return -EINVAL;
        int part = 0;
        if (!parse_small_decimal(p, part) || part > 255)
            return -EINVAL;
        b[i] = static_cast<uint8_t>(part);
    }
    if (*p != '\0')
        return -EINVAL;
    std::memcpy(&value->u.ipv4, b, IPV4_SIZE);
    value->present = 1;
    return 0;
}

int ipv4_write(const gpxe_value* value, uint8_t* buf, size_t room) {
    if (room >= IPV4_SIZE)
        std::memcpy(buf, &value->u.ipv4, IPV4_SIZE);
    return static_cast<int>(IPV4_SIZE);
}

int ipv4_read(gpxe_value* value, const uint8_t* bytes, size_t length) {
    if (length != IPV4_SIZE)
        return -EINVAL;
    std::memcpy(&value->u.ipv4, bytes, IPV4_SIZE);
    return 0;
}

// --- int8 -------------------------------------------------------------------------

int int8_to_string(const gpxe_value* value, char* buf, size_t size) {
    if (!value->present)
        return absent_text(buf, size);
    char text[8];
    int n = std::snprintf(text, sizeof text, "%d", value->u.int8);
    return put_text(text, static_cast<size_t>(n), buf, size);
}

int int8_from_string(gpxe_value* value, const char* text) {
    if (is_empty_text(text)) {
        mark_absent(value);
        return 0;
    }
    const char* p = text;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    int magnitude = 0;
    if (!parse_small_decimal(p, magnitude) || *p != '\0')
        return -EINVAL;
    const int number = negative ? -magnitude : magnitude;
    if (number < INT8_MIN || number > INT8_MAX)
        return -EINVAL;
    value->u.int8 = static_cast<int8_t>(number);
    value->present = 1;
    return 0;
}

int int8_write(const gpxe_value* value, uint8_t* buf, size_t room) {
    if (room >= 1)
        buf[0] = static_cast<uint8_t>(value->u.int8);
    return 1;
}

int int8_read(gpxe_value* value, const uint8_t* bytes, size_t length) {
    if (length != 1)
        return -EINVAL;
    value->u.int8 = static_cast<int8_t>(bytes[0]);
    return 0;
}

// --- string -----------------------------------------------------------------------

size_t stored_length(const gpxe_value* value) {
    return strnlen(value->u.string, GPXE_STRING_MAX);
}

void store_string(gpxe_value* value, const char* text, size_t length) {
    length = std::min(length, GPXE_STRING_MAX);
    std::memset(value->u.string, 0, sizeof value->u.string);
    std::memcpy(value->u.string, text, length);
}

int string_to_string(const gpxe_value* value, char* buf, size_t size) {
    if (!value->present)
        return absent_text(buf, size);
    return put_text(value->u.string, stored_length(value), buf, size);
}

int string_from_string(gpxe_value* value, const char* text) {
    if (is_empty_text(text)) {
        mark_absent(value);
        return 0;
    }
    store_string(value, text, strnlen(text, GPXE_STRING_MAX));
    value->present = 1;
    return 0;
}

int string_write(const gpxe_value* value, uint8_t* buf, size_t room) {
    const size_t length = stored_length(value);
    if (room >= length)
        std::memcpy(buf, value->u.string, length);
    return static_cast<int>(length);
}

int string_read(gpxe_value* value, const uint8_t* bytes, size_t length) {
    store_string(value, reinterpret_cast<const char*>(bytes), length);
    return 0;
}

} // namespace

const gpxe_setting_type gpxe_setting_type_ipv4 = {"ipv4", ipv4_to_string, ipv4_from_string,
                                                  ipv4_write, ipv4_read};
const gpxe_setting_type gpxe_setting_type_int8 = {"int8", int8_to_string, int8_from_string,
                                                  int8_write, int8_read};
const gpxe_setting_type gpxe_setting_type_string = {"str", string_to_string, string_from_string,
                                                    string_write, string_read};

const gpxe_setting gpxe_setting_ipv4 = {"ip", "IPv4 address", &gpxe_setting_type_ipv4, 0xAF02,
                                        &gpxe_setting_netmask};
const gpxe_setting gpxe_setting_netmask = {"netmask", "IPv4 subnet mask", &gpxe_setting_type_ipv4,
                                           1, &gpxe_setting_gateway};
const gpxe_setting gpxe_setting_gateway = {"gateway", "Default gateway", &gpxe_setting_type_ipv4, 3,
                                           &gpxe_setting_dns};
const gpxe_setting gpxe_setting_dns = {"dns", "DNS server", &gpxe_setting_type_ipv4, 6,
                                       &gpxe_setting_hostname};
const gpxe_setting gpxe_setting_hostname = {"hostname", "Host name", &gpxe_setting_type_string, 12,
                                            &gpxe_setting_filename};
const gpxe_setting gpxe_setting_filename = {"filename", "Boot filename", &gpxe_setting_type_string,
                                            67, &gpxe_setting_root_path};
const gpxe_setting gpxe_setting_root_path = {"root-path", "NFS/iSCSI root path",
                                             &gpxe_setting_type_string, 17, &gpxe_setting_username};
const gpxe_setting gpxe_setting_username = {"username", "User name", &gpxe_setting_type_string,
                                            0xAFBE, &gpxe_setting_password};
const gpxe_setting gpxe_setting_password = {"password", "Password", &gpxe_setting_type_string,
                                            0xAFBF, &gpxe_setting_priority};
const gpxe_setting gpxe_setting_priority = {"priority", "Priority of these settings",
                                            &gpxe_setting_type_int8, 0xAF01, &gpxe_setting_iqn};
const gpxe_setting gpxe_setting_iqn = {"initiator-iqn", "iSCSI initiator name",
                                       &gpxe_setting_type_string, 203, &gpxe_setting_next_server};
const gpxe_setting gpxe_setting_next_server = {"next-server", "TFTP server",
                                               &gpxe_setting_type_string, 0xAF03, nullptr};
const gpxe_setting* const gpxe_setting_head = &gpxe_setting_ipv4;

namespace {

// The record's values in chain order, each with its setting.
struct record_slot {
    gpxe_value gpxe_device::*member;
    const gpxe_setting* setting;
};

constexpr record_slot record_layout[] = {
    {&gpxe_device::ipv4, &gpxe_setting_ipv4},
    {&gpxe_device::netmask, &gpxe_setting_netmask},
    {&gpxe_device::gateway, &gpxe_setting_gateway},
    {&gpxe_device::dns, &gpxe_setting_dns},
    {&gpxe_device::hostname, &gpxe_setting_hostname},
    {&gpxe_device::filename, &gpxe_setting_filename},
    {&gpxe_device::root_path, &gpxe_setting_root_path},
    {&gpxe_device::username, &gpxe_setting_username},
    {&gpxe_device::password, &gpxe_setting_password},
    {&gpxe_device::priority, &gpxe_setting_priority},
};

// The value whose setting carries `tag` (a top-level tag, or encapsulating and inner
// tag combined), or null.
gpxe_value* value_for_tag(gpxe_device* dev, int tag) {
    for (gpxe_value* v = dev->head; v != nullptr; v = v->next)
        if (v->setting->tag == tag)
            return v;
    return nullptr;
}

bool has_inner_values(const gpxe_device* dev, int encapsulating) {
    for (const gpxe_value* v = dev->head; v != nullptr; v = v->next)
        if (is_inner_setting_tag(v->setting->tag) &&
            encapsulating_tag_of(v->setting->tag) == encapsulating)
            return true;
    return false;
}

// Reads the items of one list: the top level when `encapsulating` is 0, else the value
// of that encapsulating item. Returns 0 at an end tag (its offset in `end_tag`),
// -EAGAIN when the bytes run out first, or the failure.
int read_items(gpxe_device* dev, tag_walk w, int encapsulating, size_t& end_tag) {
    for (;;) {
        if (!tag_walk_skip_filler(w))
            return -EAGAIN;
        if (tag_walk_at_end_tag(w)) {
            end_tag = w.at;
            return 0;
        }
        if (!tag_walk_item_fits(w))
            return -EINVAL;
        const int tag = tag_walk_tag(w);
        const std::span<const uint8_t> value = tag_walk_value(w);

        gpxe_value* v = value_for_tag(dev, encapsulating ? (encapsulating << 8) | tag : tag);
        if (v != nullptr) {
            int rc = v->setting->type->read(v, value.data(), value.size());
            if (rc < 0)
                return rc;
            v->present = 1;
        } else if (encapsulating == 0 && has_inner_values(dev, tag)) {
            int rc = read_items(dev, tag_walk_inner(w), tag, end_tag);
            if (rc != -EAGAIN)
                return rc; // a failure, or an end tag inside that ends the whole list
        } else {
            return -EINVAL;
        }
        tag_walk_step(w);
    }
}

// Erased memory reads 0xFF. A checksum byte of 0xFF alone does not make a block blank:
// the encoder writes it whenever the items happen to sum to 1 (a lone netmask
// 255.255.255.0 does). A checksum of 0xFF followed by the end tag cannot sum to 0, so
// two leading 0xFF bytes are never a valid block.
bool is_blank(const uint8_t* block) {
    return block[0] == TAG_END && block[1] == TAG_END;
}

uint8_t sum_bytes(const uint8_t* bytes, size_t count) {
    unsigned sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

// Builds a block in `out`: the position of the next item and the room left for it.
struct block_writer {
    std::vector<uint8_t>& out;
    size_t pos;
    size_t room;

    uint8_t* at(size_t offset) { return out.data() + std::min(offset, out.size()); }

    void take(size_t n) {
        pos += n;
        room = room > n ? room - n : 0;
    }

    // Writes {tag, n, value} when it fits; advances by n + 2 either way. Returns n + 2.
    size_t put_item(uint8_t tag, const gpxe_value* v) {
        const size_t avail = room >= HEADER_SIZE ? room - HEADER_SIZE : 0;
        const size_t n =
            static_cast<size_t>(v->setting->type->write(v, at(pos + HEADER_SIZE), avail));
        if (room >= HEADER_SIZE && n <= avail) {
            out[pos] = tag;
            out[pos + 1] = static_cast<uint8_t>(n);
        }
        take(n + HEADER_SIZE);
        return n + HEADER_SIZE;
    }
};

// Encapsulating tags named by the settings chain, in increasing order.
std::vector<int> encapsulating_tags() {
    std::vector<int> tags;
    for (const gpxe_setting* s = gpxe_setting_head; s != nullptr; s = s->next)
        if (is_inner_setting_tag(s->tag))
            tags.push_back(encapsulating_tag_of(s->tag));
    std::sort(tags.begin(), tags.end());
    tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
    return tags;
}

// Writes the present inner values of `encapsulating` as one encapsulating item.
int put_encapsulated(const gpxe_device* dev, block_writer& w, int encapsulating) {
    const size_t header_at = w.pos;
    const size_t room_before = w.room;
    w.take(HEADER_SIZE);
    size_t total = 0;
    for (const gpxe_value* v = dev->head; v != nullptr; v = v->next) {
        const int tag = v->setting->tag;
        if (v->present && is_inner_setting_tag(tag) && encapsulating_tag_of(tag) == encapsulating)
            total += w.put_item(static_cast<uint8_t>(inner_tag_of(tag)), v);
    }
    if (total == 0) {
        // Nothing to encapsulate: the header's two bytes stay free.
        w.pos = header_at;
        w.room = room_before;
        return 0;
    }
    if (total > MAX_ITEM_VALUE)
        return -EINVAL;
    if (room_before >= HEADER_SIZE) {
        w.out[header_at] = static_cast<uint8_t>(encapsulating);
        w.out[header_at + 1] = static_cast<uint8_t>(total);
    }
    return 0;
}

} // namespace

void gpxe_init_device(gpxe_device* dev) {
    TW_REQUIRE(dev != nullptr);
    *dev = gpxe_device{};
    gpxe_value* previous = nullptr;
    for (const record_slot& slot : record_layout) {
        gpxe_value* v = &(dev->*slot.member);
        v->setting = slot.setting;
        if (previous != nullptr)
            previous->next = v;
        else
            dev->head = v;
        previous = v;
    }
}

int gpxe_read_device(gpxe_device* dev, const uint8_t* block, size_t length) {
    TW_REQUIRE(dev != nullptr);
    gpxe_init_device(dev);
    if (block == nullptr || length < HEADER_SIZE || is_blank(block))
        return -ENOENT;
    size_t end_tag = 0;
    int rc = read_items(dev, tag_walk_over({block, length}, 1, length), 0, end_tag);
    if (rc == 0 && sum_bytes(block, end_tag + 1) != 0)
        rc = -EINVAL;
    if (rc != 0)
        gpxe_init_device(dev);
    return rc;
}

int gpxe_write_device(const gpxe_device* dev, uint8_t* dest, size_t length) {
    TW_REQUIRE(dev != nullptr);
    TW_REQUIRE(dest != nullptr);
    if (length < HEADER_SIZE)
        return -EINVAL;
    std::vector<uint8_t> out(length, 0);
    block_writer w{out, 1, length - 1};

    for (const gpxe_value* v = dev->head; v != nullptr; v = v->next)
        if (v->present && !is_inner_setting_tag(v->setting->tag))
            w.put_item(static_cast<uint8_t>(v->setting->tag), v);
    for (int encapsulating : encapsulating_tags()) {
        int rc = put_encapsulated(dev, w, encapsulating);
        if (rc != 0)
            return rc;
    }
    if (w.room == 0)
        return -EINVAL;

    out[w.pos] = TAG_END;
    out[0] = static_cast<uint8_t>(0x100 - sum_bytes(out.data(), w.pos + 1));
    std::memcpy(dest, out.data(), length);
    return static_cast<int>(w.pos + 1);
}
