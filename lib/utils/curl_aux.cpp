/*
 * Collects a reply body for libcurl under a byte limit, writes plain or file-and-line reports to
 * standard error, and makes reply text fit to echo to a terminal. cim_printable keeps ASCII
 * printing characters, newline, tab and well-formed UTF-8. It turns every control byte, malformed
 * byte and C1 control into '?'. cim_echo_text applies it to the first `limit` bytes and notes how
 * many were left out.
 */
#include "utils/curl_aux.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

constexpr size_t message_size = 1024;

const char* base_name(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool is_continuation(uint8_t byte) {
    return (byte & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at `at`, or 0 when the
// bytes there do not form one (stray continuation, overlong form, surrogate,
// beyond U+10FFFF, or cut short).
size_t utf8_sequence_length(std::string_view text, size_t at) {
    const auto lead = static_cast<uint8_t>(text[at]);
    size_t length = 0;
    // The second byte's range excludes overlong forms after E0 and F0, surrogates after ED, and
    // code points past U+10FFFF after F4; for example, ED A0 80 fails because A0 is above 9F.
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

} // namespace

// Returning less than the offered byte count makes libcurl fail the transfer; over_limit records
// that the refusal came from size, not from memory or a missing body.
size_t curl_write(void* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<cim_reply_body*>(user);
    if (body == nullptr)
        return 0;
    // Refuses before multiplying, since size * count would wrap past SIZE_MAX.
    if (count != 0 && size > SIZE_MAX / count) {
        body->over_limit = true;
        return 0;
    }
    const size_t bytes = size * count;
    // Two comparisons keep the sum from overflowing: with a limit of 100 and 90 bytes held, 20
    // more fails because 90 > 100 - 20.
    if (bytes > body->limit || body->bytes.size() > body->limit - bytes) {
        body->over_limit = true;
        return 0;
    }
    try {
        body->bytes.append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        CIM_REPORT("%s(): out of memory", __func__);
        return 0;
    }
    return bytes;
}

void cim_report(const char* file, int line, const char* fmt, ...) {
    char text[message_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    fprintf(stderr, "File %s, Line %d: %s\n", base_name(file), line, text);
}

void cim_say(const char* fmt, ...) {
    char text[message_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    fprintf(stderr, "%s\n", text);
}

std::string cim_printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const auto byte = static_cast<uint8_t>(text[at]);
        if (byte < 0x80) {
            const bool control = (byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F;
            out.push_back(control ? '?' : static_cast<char>(byte));
            at++;
            continue;
        }
        const size_t length = utf8_sequence_length(text, at);
        // A bad byte yields one '?' and consumes only itself, so "\xC3(" becomes "?(".
        if (length == 0) {
            out.push_back('?');
            at++;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        if (is_c1_control(sequence))
            out.push_back('?');
        else
            out.append(sequence);
        at += length;
    }
    return out;
}

std::string cim_echo_text(std::string_view body, size_t limit) {
    if (body.empty())
        return {};
    // Cutting at `limit` may split a UTF-8 sequence, whose bytes then show as '?'.
    std::string out = cim_printable(body.substr(0, limit));
    out.push_back('\n');
    // Worked example: a 1500-byte body with a limit of 1000 prints 1000 bytes, a newline and "(500
    // more bytes of the reply not shown)".
    if (body.size() > limit) {
        out += '(';
        out += std::to_string(body.size() - limit);
        out += " more bytes of the reply not shown)\n";
    }
    return out;
}
