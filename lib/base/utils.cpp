/*
 * Implements the precondition stop, host byte-order conversion, unaligned loads and stores in a
 * fixed byte order, and MAC address normalisation. The host conversions choose at compile time
 * between returning the value unchanged and swapping it, so each reverse conversion simply calls
 * the forward one. Loads and stores use byte loops that build or split a value one byte at a time.
 * Such a loop needs no alignment and gives the same result on any host.
 */
#include "base/utils.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void tw_precondition_failed(const char* condition, const char* file, int line) {
    // Example message: "lib/base/x.cpp:15: broken precondition: node != nullptr". abort follows in
    // every build, unlike assert, which NDEBUG removes.
    std::fprintf(stderr, "%s:%d: broken precondition: %s\n", file, line, condition);
    std::abort();
}

namespace {

constexpr bool host_is_little_endian = std::endian::native == std::endian::little;

constexpr uint16_t swap16(uint16_t v) {
    // Example: 0x1234 becomes 0x3412. The shifts happen in int, and the cast drops the bits above
    // 16.
    return static_cast<uint16_t>(v << 8 | v >> 8);
}

constexpr uint32_t swap32(uint32_t v) {
    // Each byte is masked and moved to its mirror position, so 0x11223344 becomes 0x44332211.
    return (v & 0x000000FFu) << 24 | (v & 0x0000FF00u) << 8 | (v & 0x00FF0000u) >> 8 |
           (v & 0xFF000000u) >> 24;
}

// Assembles `n` bytes, the first one most significant when `big_endian`.
uint64_t load_bytes(const void* bytes, unsigned n, bool big_endian) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i) {
        // Example with bytes 12 34: big-endian uses shifts 8 then 0 and gives 0x1234, while
        // little-endian uses shifts 0 then 8 and gives 0x3412.
        unsigned shift = 8 * (big_endian ? n - 1 - i : i);
        value |= static_cast<uint64_t>(p[i]) << shift;
    }
    return value;
}

void store_bytes(void* bytes, unsigned n, bool big_endian, uint64_t value) {
    auto* p = static_cast<unsigned char*>(bytes);
    for (unsigned i = 0; i < n; ++i) {
        unsigned shift = 8 * (big_endian ? n - 1 - i : i);
        // Each byte is taken from the same shift the matching load reads it into, so a store
        // followed by the same load returns the value.
        p[i] = static_cast<unsigned char>(value >> shift);
    }
}

} // namespace

uint16_t host_to_le16(uint16_t value) {
    return host_is_little_endian ? value : swap16(value);
}
uint32_t host_to_le32(uint32_t value) {
    return host_is_little_endian ? value : swap32(value);
}
uint16_t le16_to_host(uint16_t value) {
    // A byte swap is its own inverse, so converting back is the same operation as converting
    // forward.
    return host_to_le16(value);
}
uint32_t le32_to_host(uint32_t value) {
    return host_to_le32(value);
}

void byteorder_native_to_le_16(uint16_t* values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        values[i] = host_to_le16(values[i]);
}
void byteorder_le_to_native_16(uint16_t* values, size_t count) {
    byteorder_native_to_le_16(values, count);
}
void byteorder_native_to_le_32(uint32_t* values, size_t count) {
    for (size_t i = 0; i < count; ++i)
        values[i] = host_to_le32(values[i]);
}
void byteorder_le_to_native_32(uint32_t* values, size_t count) {
    byteorder_native_to_le_32(values, count);
}

uint16_t tw_load_le16(const void* bytes) {
    return static_cast<uint16_t>(load_bytes(bytes, 2, false));
}
uint32_t tw_load_le32(const void* bytes) {
    return static_cast<uint32_t>(load_bytes(bytes, 4, false));
}
uint64_t tw_load_le64(const void* bytes) {
    return load_bytes(bytes, 8, false);
}
uint16_t tw_load_be16(const void* bytes) {
    return static_cast<uint16_t>(load_bytes(bytes, 2, true));
}
uint32_t tw_load_be32(const void* bytes) {
    return static_cast<uint32_t>(load_bytes(bytes, 4, true));
}
uint64_t tw_load_be64(const void* bytes) {
    return load_bytes(bytes, 8, true);
}

void tw_store_le16(void* bytes, uint16_t value) {
    store_bytes(bytes, 2, false, value);
}
void tw_store_le32(void* bytes, uint32_t value) {
    store_bytes(bytes, 4, false, value);
}
void tw_store_le64(void* bytes, uint64_t value) {
    store_bytes(bytes, 8, false, value);
}
void tw_store_be16(void* bytes, uint16_t value) {
    store_bytes(bytes, 2, true, value);
}
void tw_store_be32(void* bytes, uint32_t value) {
    store_bytes(bytes, 4, true, value);
}
void tw_store_be64(void* bytes, uint64_t value) {
    store_bytes(bytes, 8, true, value);
}

namespace {

bool is_hex_digit(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}
bool is_mac_separator(char c) {
    return c == '-' || c == ':';
}
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

} // namespace

char* normalise_mac_addr(const char* mac_addr, char* out) {
    constexpr int octets = 6;
    // The text is built in this local buffer and copied only at the end, so `out` is unchanged on
    // any failure. Six digit pairs, five dashes and the NUL fill the 18 bytes exactly.
    char text[TW_MAC_ADDR_TEXT_SIZE];
    char* w = text;
    const char* r = mac_addr;

    if (r == nullptr || out == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    // Example: "0:f:53:1:2:3" reads its one-digit octets as 00, 0F, 01 and so on, giving
    // "00-0F-53-01-02-03". "000f53010203" takes two digits each time and gives the same text.
    for (int octet = 0; octet < octets; ++octet) {
        if (!is_hex_digit(*r)) {
            errno = EINVAL;
            return nullptr;
        }
        // One digit stands for the octet's low half; the terminator is never a
        // hexadecimal digit, so this never reads past the end of the text.
        if (is_hex_digit(r[1])) {
            *w++ = upper(r[0]);
            *w++ = upper(r[1]);
            r += 2;
        } else {
            *w++ = '0';
            *w++ = upper(r[0]);
            r += 1;
        }
        // At most one separator is skipped, so in "00--0F" the second '-' stands where a digit is
        // expected and the text fails. After the last octet this step skips a trailing separator.
        if (is_mac_separator(*r))
            ++r;
        if (octet < octets - 1)
            *w++ = '-';
    }
    *w = '\0';
    // Anything left over, such as a seventh octet or a trailing blank, makes the whole text
    // invalid.
    if (*r != '\0') {
        errno = EINVAL;
        return nullptr;
    }
    std::memcpy(out, text, sizeof text);
    return out;
}
