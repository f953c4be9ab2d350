// Arbitrary text as encoded partition data: decoding writes exactly the
// announced size at most, and every byte string survives encoding.
#include <cstdint>
#include <string_view>
#include <vector>

#include "nvapi/cim_nv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    long decoded_size = cim_data_decoded_size(text);
    if (decoded_size >= 0) {
        std::vector<uint8_t> out(static_cast<size_t>(decoded_size));
        size_t written = 0;
        long rc = cim_data_decode(text, out, &written);
        if (written > out.size() || (rc >= 0 && static_cast<size_t>(rc) != out.size()))
            __builtin_trap();
    }
    // Room one byte short of the decoded size is refused without writing.
    if (decoded_size > 0) {
        std::vector<uint8_t> short_room(static_cast<size_t>(decoded_size - 1));
        if (cim_data_decode(text, short_room) != -1)
            __builtin_trap();
    }
    std::string encoded = cim_data_encode({data, size});
    std::vector<uint8_t> back(size);
    if (cim_data_decoded_size(encoded) != static_cast<long>(size) ||
        cim_data_decode(encoded, back) != static_cast<long>(size) ||
        !std::equal(back.begin(), back.end(), data))
        __builtin_trap();
    return 0;
}
