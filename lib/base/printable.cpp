#include "base/printable.h"

#include <cstddef>
#include <cstdint>

namespace {

bool is_continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when the
// bytes there do not form one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, or cut short).
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto lead = static_cast<uint8_t>(text[at]);
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    const auto second = static_cast<uint8_t>(text[at + 1]);
    if (second < low || second > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (!is_continuation(static_cast<uint8_t>(text[at + i])))
            return 0;
    return length;
}

// U+0080 to U+009F: the C1 controls, which some terminals obey like ESC [.
bool is_c1_control(std::string_view sequence) {
    return sequence.size() == 2 && static_cast<uint8_t>(sequence[0]) == 0xC2 &&
           static_cast<uint8_t>(sequence[1]) <= 0x9F;
}

// U+202A to U+202E (embeddings and overrides) and U+2066 to U+2069 (isolates):
// they make a terminal show text in another order than it was written.
bool is_bidi_control(std::string_view sequence) {
    if (sequence.size() != 3 || static_cast<uint8_t>(sequence[0]) != 0xE2)
        return false;
    const auto second = static_cast<uint8_t>(sequence[1]);
    const auto third = static_cast<uint8_t>(sequence[2]);
    return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
           (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

} // namespace

std::string cim_printable(std::string_view text, cim_text_shape shape) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<uint8_t>(text[at]);
        if (byte < 0x80) {
            const bool kept = shape == cim_text_shape::lines && (byte == '\n' || byte == '\t');
            const bool control = (byte < 0x20 && !kept) || byte == 0x7F;
            out.push_back(control ? '?' : static_cast<char>(byte));
            at++;
            continue;
        }
        const size_t length = utf8_sequence_length(text, at);
        if (length == 0) {
            out.push_back('?');
            at++;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        if (is_c1_control(sequence) || is_bidi_control(sequence))
            out.push_back('?');
        else
            out.append(sequence);
        at += length;
    }
    return out;
}
