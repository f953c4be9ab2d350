/*
 * Turns bytes into lower-case hexadecimal text, writing each byte as two digits through
 * append_hex: hex_text puts the pairs side by side, and hex_dump_text lays them out in
 * offset-labelled lines.
 */
#include "tlv/hex_text.h"

#include <cstdio>

namespace {

constexpr char digits[] = "0123456789abcdef";

void append_hex(std::string& text, uint8_t byte) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0xF]);
}

} // namespace

std::string hex_text(std::span<const uint8_t> bytes) {
    std::string text;
    text.reserve(2 * bytes.size());
    for (uint8_t byte : bytes)
        append_hex(text, byte);
    return text;
}

std::string hex_dump_text(std::span<const uint8_t> bytes, size_t width) {
    std::string text;
    // A width of zero gives empty text. Otherwise each pass makes one line: 10 bytes at width 4
    // give lines at +0000, +0004 and +0008, and the last line ends with two " xx".
    for (size_t line = 0; width != 0 && line < bytes.size(); line += width) {
        char offset[24];
        std::snprintf(offset, sizeof offset, "  +%04zx:", line);
        text += offset;
        std::string shown;
        for (size_t i = 0; i < width; ++i) {
            if (line + i >= bytes.size()) {
                text += " xx";
                continue;
            }
            const uint8_t byte = bytes[line + i];
            text.push_back(' ');
            append_hex(text, byte);
            shown.push_back(byte >= 0x20 && byte <= 0x7E ? static_cast<char>(byte) : '.');
        }
        text += "   " + shown + "\n";
    }
    return text;
}
