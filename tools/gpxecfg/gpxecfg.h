// Network-boot settings: a checksummed block of DHCP-style options in the tagged
// block format (checksum byte, items {tag, length, value}, end tag 0xFF; an item tag
// above 255 is an inner item of an encapsulating item) converted to and from a fixed
// record of settings held in memory, and single settings to and from text.
//
// Statuses are negative errno numbers: -ENOENT for blank memory (0xFF 0xFF at the start;
// a checksum byte of 0xFF alone is a valid block) or a too short block, -EAGAIN for a
// list without an end tag, -EINVAL for a malformed item, an unknown tag, a wrong value
// length, a bad checksum or a record that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>

struct gpxe_value;

// One value type: its name, its text form and its block form.
struct gpxe_setting_type {
    const char* name;
    // Writes the text form (always terminated when `size` > 0, cut to fit) and returns
    // the room the whole text needs, terminator included: 1 for an absent value.
    int (*to_string)(const gpxe_value* value, char* buf, size_t size);
    // Parses `text` into `value`: 0, or -EINVAL with `value` unchanged. An empty text
    // marks the value absent.
    int (*from_string)(gpxe_value* value, const char* text);
    // Writes the block form into `buf` when it fits in `room` bytes; returns the bytes
    // it needs either way.
    int (*write)(const gpxe_value* value, uint8_t* buf, size_t room);
    // Takes the block form of `length` bytes: 0, or -EINVAL when the length is wrong.
    int (*read)(gpxe_value* value, const uint8_t* bytes, size_t length);
};

extern const gpxe_setting_type gpxe_setting_type_ipv4;
extern const gpxe_setting_type gpxe_setting_type_int8;
extern const gpxe_setting_type gpxe_setting_type_string;

// Static description of one setting; the descriptions form one chain from
// gpxe_setting_head. A tag above 255 is an inner tag: encapsulating tag in the high
// byte, inner tag in the low byte.
struct gpxe_setting {
    const char* name;
    const char* description;
    const gpxe_setting_type* type;
    int tag;
    const gpxe_setting* next;
};

extern const gpxe_setting gpxe_setting_ipv4;
extern const gpxe_setting gpxe_setting_netmask;
extern const gpxe_setting gpxe_setting_gateway;
extern const gpxe_setting gpxe_setting_dns;
extern const gpxe_setting gpxe_setting_hostname;
extern const gpxe_setting gpxe_setting_filename;
extern const gpxe_setting gpxe_setting_root_path;
extern const gpxe_setting gpxe_setting_username;
extern const gpxe_setting gpxe_setting_password;
extern const gpxe_setting gpxe_setting_priority;
extern const gpxe_setting gpxe_setting_iqn;
extern const gpxe_setting gpxe_setting_next_server;
extern const gpxe_setting* const gpxe_setting_head;

// Longest text a string setting holds (without terminator).
inline constexpr size_t GPXE_STRING_MAX = 255;

// One setting's value in a record.
struct gpxe_value {
    const gpxe_setting* setting;
    int present;
    gpxe_value* next;
    union {
        char string[GPXE_STRING_MAX + 1];
        uint32_t ipv4; // the four address bytes in block order
        int8_t int8;
    } u;
};

// The settings record: `head` chains the values below in declaration order.
struct gpxe_device {
    gpxe_value* head;
    gpxe_value ipv4;
    gpxe_value netmask;
    gpxe_value gateway;
    gpxe_value dns;
    gpxe_value hostname;
    gpxe_value filename;
    gpxe_value root_path;
    gpxe_value username;
    gpxe_value password;
    gpxe_value priority;
};

// Clears `dev`, chains its values, every value absent.
void gpxe_init_device(gpxe_device* dev);

// Decodes `length` bytes of `block` into `dev`: 0, or a negative status with every
// value of `dev` absent.
int gpxe_read_device(gpxe_device* dev, const uint8_t* block, size_t length);

// Encodes the present values of `dev` into `dest` (`length` bytes, the bytes after the
// end tag zeroed): the bytes used from the checksum through the end tag, or -EINVAL when
// they do not fit (or an encapsulating item would exceed 255 bytes), `dest` unchanged.
int gpxe_write_device(const gpxe_device* dev, uint8_t* dest, size_t length);
