#include "formats/vpd.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/utils.h"

namespace {

constexpr size_t VPD_HEADER_LEN = 3;   // tag and L
constexpr size_t VPD_KEYWORD_HEAD = 3; // two key characters and the length byte

size_t keywords_len(const uint8_t* vpd) {
    return tw_load_le16(vpd + 1);
}

void store_keywords_len(uint8_t* vpd, size_t len) {
    tw_store_le16(vpd + 1, static_cast<uint16_t>(len));
}

uint8_t byte_sum(const uint8_t* bytes, size_t len) {
    unsigned sum = 0;
    for (size_t i = 0; i < len; i++)
        sum += bytes[i];
    return static_cast<uint8_t>(sum);
}

bool is_rv(char k1, char k2) {
    return k1 == 'R' && k2 == 'V';
}

// Offset of the "RV" keyword that carries the checksum, or 0. An "RV" without
// data carries none and is stepped over, as the validity check does; an
// edit that went by the first "RV" alone would leave the real checksum stale.
size_t checksum_keyword(const uint8_t* vpd) {
    const size_t end = keywords_len(vpd) + VPD_HEADER_LEN;
    // The checksum byte itself must lie before the end tag.
    for (size_t off = VPD_HEADER_LEN; off + VPD_KEYWORD_HEAD < end;
         off += VPD_KEYWORD_HEAD + vpd[off + 2]) {
        if (is_rv(static_cast<char>(vpd[off]), static_cast<char>(vpd[off + 1])) &&
            vpd[off + 2] != 0)
            return off;
    }
    return 0;
}

// Makes the bytes from offset 0 through RV's first data byte sum to 0.
void refresh_rv_checksum(uint8_t* vpd) {
    size_t rv = checksum_keyword(vpd);
    if (rv == 0)
        return;
    size_t checksum_at = rv + VPD_KEYWORD_HEAD;
    vpd[checksum_at] = static_cast<uint8_t>(-byte_sum(vpd, checksum_at));
}

} // namespace

size_t vpd_used_len(const uint8_t* vpd) {
    return keywords_len(vpd) + 4;
}

bool vpd_is_valid(const uint8_t* vpd, size_t len) {
    if (vpd == nullptr)
        return true;
    if (len <= 3 || vpd[0] != VPD_TAG_RO)
        return false;
    size_t l = keywords_len(vpd);
    if (l + 4 > len || vpd[l + 3] != VPD_TAG_END || l <= 3)
        return false;
    size_t off = VPD_HEADER_LEN;
    while (off < l) {
        size_t n = vpd[off + 2];
        if (is_rv(static_cast<char>(vpd[off]), static_cast<char>(vpd[off + 1])) && n != 0) {
            size_t checksum_at = off + VPD_KEYWORD_HEAD;
            return byte_sum(vpd, checksum_at + 1) == 0 && checksum_at + n == l + 3;
        }
        off += VPD_KEYWORD_HEAD + n;
    }
    return false;
}

size_t vpd_find(const uint8_t* vpd, char k1, char k2) {
    TW_REQUIRE(vpd != nullptr);
    const size_t end = keywords_len(vpd) + VPD_HEADER_LEN;
    // A keyword whose head would cross the end tag is not a keyword.
    for (size_t off = VPD_HEADER_LEN; off + VPD_KEYWORD_HEAD <= end;
         off += VPD_KEYWORD_HEAD + vpd[off + 2]) {
        if (vpd[off] == static_cast<uint8_t>(k1) && vpd[off + 1] == static_cast<uint8_t>(k2))
            return off;
    }
    return 0;
}

int vpd_set(uint8_t* vpd, size_t capacity, char k1, char k2, const void* value, size_t n) {
    TW_REQUIRE(vpd != nullptr && (value != nullptr || n == 0));
    if (n > 255 || is_rv(k1, k2)) {
        errno = EINVAL;
        return -1;
    }
    const size_t used = vpd_used_len(vpd);
    const size_t existing = vpd_find(vpd, k1, k2);
    const size_t rv = checksum_keyword(vpd);
    if (used > capacity || rv == 0) {
        errno = EINVAL;
        return -1;
    }
    const size_t old_len = existing != 0 ? VPD_KEYWORD_HEAD + vpd[existing + 2] : 0;
    // A keyword that claims to run past the end tag cannot be rewritten in place.
    if (existing != 0 && existing + old_len > used - 1) {
        errno = EINVAL;
        return -1;
    }
    const size_t new_used = used - old_len + VPD_KEYWORD_HEAD + n;
    if (new_used > std::min(capacity, VPD_MAX_USED_LEN)) {
        errno = ENOSPC;
        return -1;
    }
    // Everything from `tail` to the end of the block follows the new keyword.
    const size_t at = existing != 0 ? existing : rv;
    const size_t tail = existing != 0 ? existing + old_len : rv;
    std::memmove(vpd + at + VPD_KEYWORD_HEAD + n, vpd + tail, used - tail);
    vpd[at] = static_cast<uint8_t>(k1);
    vpd[at + 1] = static_cast<uint8_t>(k2);
    vpd[at + 2] = static_cast<uint8_t>(n);
    if (n != 0)
        std::memcpy(vpd + at + VPD_KEYWORD_HEAD, value, n);
    store_keywords_len(vpd, new_used - 4);
    refresh_rv_checksum(vpd);
    return 0;
}

void vpd_delete(uint8_t* vpd, char k1, char k2) {
    TW_REQUIRE(vpd != nullptr);
    if (is_rv(k1, k2))
        return;
    const size_t at = vpd_find(vpd, k1, k2);
    if (at == 0)
        return;
    const size_t used = vpd_used_len(vpd);
    const size_t len = VPD_KEYWORD_HEAD + vpd[at + 2];
    // A keyword that claims to run past the end tag cannot be cut out cleanly.
    if (at + len > used - 1)
        return;
    std::memmove(vpd + at, vpd + at + len, used - at - len);
    store_keywords_len(vpd, used - len - 4);
    refresh_rv_checksum(vpd);
}
