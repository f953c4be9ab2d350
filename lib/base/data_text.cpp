/*
 * Converts bytes to and from base64 text that always writes whole groups of four symbols. Encoding
 * packs each three bytes into 24 bits, filling zeros past the end, and emits four 6-bit symbols,
 * then adds '=' by the remainder. Decoding first derives the byte count from the length and the
 * closing '=' and refuses output that would not fit. It then maps each symbol through a
 * compile-time table and cuts the last group short by the padding.
 */
#include "base/data_text.h"

#include <array>

namespace {

constexpr char b64_symbols[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the 64 symbols, '=' included, maps to -1, which decoding treats as a stop.
constexpr std::array<int8_t, 256> b64_values = [] {
    std::array<int8_t, 256> table{};
    table.fill(-1);
    for (int i = 0; i < 64; i++)
        table[static_cast<uint8_t>(b64_symbols[i])] = static_cast<int8_t>(i);
    return table;
}();

// Counts '=' only among the last two characters; a shorter text is scanned whole.
size_t closing_pad(std::string_view text) {
    size_t pad = 0;
    for (size_t i = text.size() >= 2 ? text.size() - 2 : 0; i < text.size(); i++)
        pad += text[i] == '=';
    return pad;
}

} // namespace

std::string data_text_encode(std::span<const uint8_t> data) {
    std::string text;
    size_t groups = (data.size() + 2) / 3;
    text.reserve(groups * 4 + 2);
    for (size_t g = 0; g < groups; g++) {
        uint32_t bits = 0;
        for (size_t i = 0; i < 3; i++) {
            size_t at = g * 3 + i;
            bits = bits << 8 | (at < data.size() ? data[at] : 0);
        }
        for (int shift = 18; shift >= 0; shift -= 6)
            text.push_back(b64_symbols[(bits >> shift) & 0x3F]);
    }
    // Indexed by size % 3: remainder 1 leaves two zero bytes in the last group, so two '='.
    static constexpr size_t pad_for_rest[] = {0, 2, 1};
    text.append(pad_for_rest[data.size() % 3], '=');
    return text;
}

long data_text_decoded_size(std::string_view text) {
    size_t pad = closing_pad(text);
    size_t body = text.size() - pad;
    if (body % 4 != 0)
        return -1;
    // Example: "YWIA=" has pad 1 and body 4, giving 3 - 1 = 2 bytes; "==" gives body 0 and size
    // -2, so -1.
    long size = static_cast<long>(3 * (body / 4)) - static_cast<long>(pad);
    return size < 0 ? -1 : size;
}

long data_text_decode(std::string_view text, std::span<uint8_t> out, size_t* written) {
    size_t done = 0;
    if (written != nullptr)
        *written = 0;
    long size = data_text_decoded_size(text);
    if (size < 0 || static_cast<size_t>(size) > out.size())
        return -1;
    size_t pad = closing_pad(text);
    size_t groups = (text.size() - pad) / 4;
    for (size_t g = 0; g < groups; g++) {
        uint32_t bits = 0;
        for (size_t i = 0; i < 4; i++) {
            int8_t value = b64_values[static_cast<uint8_t>(text[g * 4 + i])];
            if (value < 0) {
                if (written != nullptr)
                    *written = done;
                return -1;
            }
            bits = bits << 6 | static_cast<uint32_t>(value);
        }
        // Only the last group drops bytes; with pad 2 it keeps one of its three.
        size_t bytes = g + 1 == groups ? 3 - pad : 3;
        for (size_t i = 0; i < bytes; i++)
            out[done++] = static_cast<uint8_t>(bits >> (16 - 8 * i));
    }
    if (written != nullptr)
        *written = done;
    return static_cast<long>(done);
}
