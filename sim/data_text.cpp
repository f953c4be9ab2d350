#include "data_text.h"

#include "base/data_text.h"

namespace twsim {

std::string encode_data_text(std::span<const uint8_t> bytes) {
    return data_text_encode(bytes);
}

std::optional<std::vector<uint8_t>> decode_data_text(std::string_view text) {
    const long size = data_text_decoded_size(text);
    if (size < 0)
        return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(size));
    if (data_text_decode(text, out) < 0)
        return std::nullopt;
    return out;
}

// The same groups; the last one keeps only the symbols its bytes fill and
// ends with one '=' per missing byte.
std::string encode_standard_base64(std::string_view bytes) {
    const std::string text =
        data_text_encode({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    const size_t rest = bytes.size() % 3;
    if (rest == 0)
        return text;
    // The last group of the data text: four symbols, then its own closing.
    const size_t last_group = text.size() - (rest == 1 ? 2 : 1) - 4;
    std::string out = text.substr(0, last_group + rest + 1);
    for (size_t missing = rest; missing < 3; ++missing)
        out.push_back('=');
    return out;
}

} // namespace twsim
