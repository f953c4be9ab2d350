// VPD blocks as the dynamic configuration keeps them: one PCI VPD read-only
// resource followed by the end tag.
//
//   offset 0      0x90 (read-only resource tag)
//   offset 1      L, 16-bit little-endian: bytes of keywords that follow
//   offset 3      keywords: 2 key characters, 1 length byte n, n data bytes
//   offset 3 + L  0x78 (end tag)
//
// The last keyword is "RV"; its first data byte makes the byte sum from
// offset 0 through that byte 0 modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint8_t VPD_TAG_RO = 0x90;
inline constexpr uint8_t VPD_TAG_END = 0x78;
inline constexpr size_t VPD_MAX_KEYWORDS_LEN = 0xFFFF;
// Room of the largest block: header, keywords and end tag.
inline constexpr size_t VPD_MAX_USED_LEN = VPD_MAX_KEYWORDS_LEN + 4;

// The empty block: keyword "VD" holding one 0 byte, then "RV" with its checksum.
inline constexpr uint8_t vpd_dynamic_init[12] = {0x90, 0x08, 0x00, 0x56, 0x44, 0x01,
                                                 0x00, 0x52, 0x56, 0x01, 0x24, 0x78};

// L + 4: the bytes the block occupies.
size_t vpd_used_len(const uint8_t* vpd);

// Whether `len` bytes at `vpd` hold a sound block: the tags, L within `len`,
// an "RV" keyword with data whose checksum holds and that ends at the end
// tag. A null pointer counts as valid (there is nothing to check).
bool vpd_is_valid(const uint8_t* vpd, size_t len);

// Offset of the keyword k1 k2, or 0 when the block does not hold it.
size_t vpd_find(const uint8_t* vpd, char k1, char k2);

// Stores `n` bytes under k1 k2: rewritten where it stands, or added just
// before the "RV" that carries the checksum (the first one with data; an
// empty "RV" ahead of it is an ordinary keyword here). `capacity` is the room
// at `vpd`. Refreshes L and the RV checksum. 0, or -1 with errno EINVAL (n
// above 255, "RV" itself, a block without an "RV" holding data, or larger
// than its room) or ENOSPC (the result does not fit).
int vpd_set(uint8_t* vpd, size_t capacity, char k1, char k2, const void* value, size_t n);

// Removes k1 k2 when present and refreshes L and the RV checksum. "RV"
// itself is never removed.
void vpd_delete(uint8_t* vpd, char k1, char k2);
