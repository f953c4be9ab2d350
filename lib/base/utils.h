// Small helpers shared by every library: byte order, MAC address texts and the
// check that stops the program when a caller breaks a function's contract.
#pragma once

#include <cstddef>
#include <cstdint>

// Stops the program with a message naming the broken condition. Broken
// preconditions (a null record, a wrong buffer length) are programming errors,
// not run-time failures, and must stop the program in every build type.
[[noreturn]] void tw_precondition_failed(const char* condition, const char* file, int line);

#define TW_REQUIRE(cond)                                                                           \
    ((cond) ? static_cast<void>(0) : tw_precondition_failed(#cond, __FILE__, __LINE__))

// --- Conversions between host order and little-endian ----------------------
// On a little-endian host these change nothing.

uint16_t host_to_le16(uint16_t value);
uint32_t host_to_le32(uint32_t value);
uint16_t le16_to_host(uint16_t value);
uint32_t le32_to_host(uint32_t value);

// In-place conversion of an array of `count` values.
void byteorder_native_to_le_16(uint16_t* values, size_t count);
void byteorder_le_to_native_16(uint16_t* values, size_t count);
void byteorder_native_to_le_32(uint32_t* values, size_t count);
void byteorder_le_to_native_32(uint32_t* values, size_t count);

// --- Loads and stores of numbers at byte positions --------------------------
// The on-adapter formats fix their byte order (boot-ROM block numbers are
// big-endian, dynamic-configuration words little-endian) whatever the host is.
// The pointer needs no alignment; the caller guarantees the bytes exist.

uint16_t tw_load_le16(const void* bytes);
uint32_t tw_load_le32(const void* bytes);
uint64_t tw_load_le64(const void* bytes);
uint16_t tw_load_be16(const void* bytes);
uint32_t tw_load_be32(const void* bytes);
uint64_t tw_load_be64(const void* bytes);

void tw_store_le16(void* bytes, uint16_t value);
void tw_store_le32(void* bytes, uint32_t value);
void tw_store_le64(void* bytes, uint64_t value);
void tw_store_be16(void* bytes, uint16_t value);
void tw_store_be32(void* bytes, uint32_t value);
void tw_store_be64(void* bytes, uint64_t value);

// --- MAC addresses ----------------------------------------------------------

// Length of a normalised MAC address text with its terminating NUL.
inline constexpr size_t TW_MAC_ADDR_TEXT_SIZE = 18;

// Writes the normalised form of `mac_addr` ("00-0F-53-01-02-03": six upper-case
// two-digit hexadecimal octets joined by '-') into `out`, which must hold at
// least TW_MAC_ADDR_TEXT_SIZE bytes, and returns `out`. Octets of one or two
// digits, separated by '-', ':' or nothing, are accepted, as is one trailing
// separator. Returns null with errno EINVAL when the text is not a MAC address;
// `out` is then left as it was.
char* normalise_mac_addr(const char* mac_addr, char* out);
