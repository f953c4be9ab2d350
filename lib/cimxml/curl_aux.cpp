/*
 * Gathers a reply body for libcurl's write callback up to the body's limit, and passes formatted
 * report lines and reply echoes to a cim_messages sink. Each report helper does nothing when the
 * sink lacks the matching function.
 */
#include "cimxml/curl_aux.h"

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

} // namespace

// Returning anything but size*count makes libcurl abort the transfer; over_limit records that
// size, not memory, ended it.
size_t curl_write(void* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<cim_reply_body*>(user);
    if (body == nullptr)
        return 0;
    if (count != 0 && size > SIZE_MAX / count) {
        body->over_limit = true;
        return 0;
    }
    const size_t bytes = size * count;
    // Compared without overflowing: with limit 100 and 60 bytes held, 50 arriving fails as 60 >
    // 100-50.
    if (bytes > body->limit || body->bytes.size() > body->limit - bytes) {
        body->over_limit = true;
        return 0;
    }
    try {
        body->bytes.append(static_cast<const char*>(data), bytes);
    } catch (const std::bad_alloc&) {
        CIM_REPORT(body->to, "%s(): out of memory", __func__);
        return 0;
    }
    return bytes;
}

void cim_report(const cim_messages& to, const char* file, int line, const char* fmt, ...) {
    if (to.line == nullptr)
        return;
    char text[message_size];
    va_list args;
    va_start(args, fmt);
    // Longer messages are cut to 1023 characters.
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    to.line(to.context, "File " + std::string(base_name(file)) + ", Line " + std::to_string(line) +
                            ": " + text);
}

void cim_say(const cim_messages& to, const char* fmt, ...) {
    if (to.line == nullptr)
        return;
    char text[message_size];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    to.line(to.context, text);
}

void cim_echo(const cim_messages& to, const std::string& text) {
    if (to.echo != nullptr)
        to.echo(to.context, text);
}

std::string cim_echo_text(std::string_view body, size_t limit) {
    if (body.empty())
        return {};
    std::string out = cim_printable(body.substr(0, limit));
    out.push_back('\n');
    // A 5000-byte body with limit 4096 adds "(904 more bytes of the reply not shown)".
    if (body.size() > limit) {
        out += '(';
        out += std::to_string(body.size() - limit);
        out += " more bytes of the reply not shown)\n";
    }
    return out;
}
