// VPD blocks as a damaged or hostile dynamic configuration may hold them: the first bytes
// choose a room and a sequence of keyword writes and deletes, the rest is the block. Every
// access stays inside the room; a refused write leaves the block as it was; and edits of a
// block that was valid leave it valid, with what was written reading back.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/vpd.h"

namespace {

constexpr size_t kControlBytes = 8;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Keys near the ones the store uses, or any two bytes of the input.
void pick_key(uint8_t a, uint8_t b, char& k1, char& k2) {
    static const char common[][2] = {{'V', 'D'}, {'S', 'N'}, {'P', 'N'},
                                     {'V', '1'}, {'R', 'V'}, {'E', 'C'}};
    if (a < 0xC0) {
        const auto& key = common[a % (sizeof common / sizeof common[0])];
        k1 = key[0];
        k2 = key[1];
    } else {
        k1 = static_cast<char>(a & 0x7F);
        k2 = static_cast<char>(b);
    }
}

bool reads_back(const std::vector<uint8_t>& room, char k1, char k2,
                const std::vector<uint8_t>& value) {
    const size_t at = vpd_find(room.data(), k1, k2);
    return at != 0 && room[at + 2] == value.size() &&
           (value.empty() || std::memcmp(room.data() + at + 3, value.data(), value.size()) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < kControlBytes + 1)
        return 0;
    const uint8_t* control = data;
    const std::vector<uint8_t> block(data + kControlBytes, data + size);
    // The room: the block, then up to 255 bytes of spare room. The library trusts L only as
    // far as the block's own claims are checked, so edits run on valid blocks and on blocks
    // whose used length fits the room.
    std::vector<uint8_t> room(block);
    room.resize(block.size() + control[0], 0xEE);
    if (room.size() < 4 || vpd_used_len(room.data()) > block.size())
        return 0;
    bool valid = vpd_is_valid(room.data(), room.size());

    for (size_t step = 1; step + 1 < kControlBytes; step += 2) {
        char k1, k2;
        pick_key(control[step], control[step + 1], k1, k2);
        const std::vector<uint8_t> before = room;
        if (control[step] & 1) {
            vpd_delete(room.data(), k1, k2);
        } else {
            const std::vector<uint8_t> value(control[step + 1] % 40,
                                             static_cast<uint8_t>(control[step]));
            errno = 0;
            const int rc = vpd_set(room.data(), room.size(), k1, k2, value.data(), value.size());
            if (rc != 0) {
                check(rc == -1 && (errno == EINVAL || errno == ENOSPC));
                check(room == before);
            } else if (valid) {
                check(reads_back(room, k1, k2, value));
            }
        }
        // A valid block stays valid through every edit, refused or not.
        if (valid)
            check(vpd_is_valid(room.data(), room.size()));
        valid = vpd_is_valid(room.data(), room.size());
        if (vpd_used_len(room.data()) > room.size())
            return 0;
    }
    return 0;
}
