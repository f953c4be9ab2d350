#include "data_text.h"

#include <algorithm>
#include <array>

namespace twsim {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_symbol_values() {
    std::array<int8_t, 256> values{};
    for (auto& v : values)
        v = -1;
    for (int i = 0; i < 64; ++i)
        values[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    return values;
}
constexpr auto kSymbolValues = make_symbol_values();

// Four symbols for up to three bytes; absent bytes are zero bits.
void append_group(std::string& out, const uint8_t* bytes, size_t count) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 3; ++i)
        bits = bits << 8 | (i < count ? bytes[i] : 0u);
    for (int shift = 18; shift >= 0; shift -= 6)
        out.push_back(kAlphabet[(bits >> shift) & 0x3F]);
}

} // namespace

std::string encode_data_text(std::span<const uint8_t> bytes) {
    static constexpr const char* kClosing[] = {"", "==", "="};
    const size_t whole = bytes.size() / 3 * 3;
    std::string out(whole / 3 * 4, '\0');
    char* symbol = out.data();
    for (size_t pos = 0; pos < whole; pos += 3, symbol += 4) {
        const uint32_t bits =
            uint32_t{bytes[pos]} << 16 | uint32_t{bytes[pos + 1]} << 8 | bytes[pos + 2];
        symbol[0] = kAlphabet[bits >> 18];
        symbol[1] = kAlphabet[(bits >> 12) & 0x3F];
        symbol[2] = kAlphabet[(bits >> 6) & 0x3F];
        symbol[3] = kAlphabet[bits & 0x3F];
    }
    if (whole < bytes.size())
        append_group(out, bytes.data() + whole, bytes.size() - whole);
    out += kClosing[bytes.size() % 3];
    return out;
}

std::optional<std::vector<uint8_t>> decode_data_text(std::string_view text) {
    size_t padding = 0;
    for (size_t i = text.size() >= 2 ? text.size() - 2 : 0; i < text.size(); ++i)
        if (text[i] == '=')
            ++padding;
    const size_t symbols = text.size() - padding;
    if (symbols % 4 != 0 || 3 * symbols / 4 < padding)
        return std::nullopt;

    std::vector<uint8_t> out;
    out.reserve(3 * symbols / 4 - padding);
    for (size_t pos = 0; pos < symbols; pos += 4) {
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int value = kSymbolValues[static_cast<uint8_t>(text[pos + i])];
            if (value < 0)
                return std::nullopt;
            bits = bits << 6 | static_cast<uint32_t>(value);
        }
        const size_t keep = pos + 4 == symbols ? 3 - padding : 3;
        for (size_t i = 0; i < keep; ++i)
            out.push_back(static_cast<uint8_t>(bits >> (16 - 8 * i)));
    }
    return out;
}

std::string encode_standard_base64(std::string_view bytes) {
    std::string out;
    for (size_t pos = 0; pos < bytes.size(); pos += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - pos);
        append_group(out, reinterpret_cast<const uint8_t*>(bytes.data()) + pos, count);
        if (count < 3)
            out.replace(out.size() - (3 - count), 3 - count, 3 - count, '=');
    }
    return out;
}

} // namespace twsim
