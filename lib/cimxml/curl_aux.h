// The reply buffer that libcurl fills for one request, the owners of libcurl
// objects, and the one-line reports that every part of the remote transport
// hands to the messages its program chose.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "base/printable.h"

// Far above the largest partition (64 KiB travels as about 87 KB of text): a
// reply beyond this is not an answer of the adapter provider, and reading it
// on would only let the server grow this process without end.
inline constexpr size_t cim_reply_limit = size_t{64} << 20;

// Where the transport's messages go: the program that opens a session says
// where, and the transport itself prints nothing. `line` takes one report line
// (without its line end) that belongs on standard error, `echo` the shown text
// of a reply that could not be used, which belongs on standard output. A
// function left null drops what it would be given.
struct cim_messages {
    void (*line)(void* context, const std::string& text) = nullptr;
    void (*echo)(void* context, const std::string& text) = nullptr;
    void* context = nullptr;
};

// The body of the reply to one request: exactly the received bytes. A body
// that would pass `limit` stops the transfer; `over_limit` then says why.
struct cim_reply_body {
    std::string bytes;
    size_t limit = cim_reply_limit;
    bool over_limit = false;
    cim_messages to; // where running out of memory is reported
};

// libcurl write callback: appends `size` * `count` bytes to the
// cim_reply_body that `user` points to. Returns the number of bytes taken, or
// 0 (which makes the transfer fail) when the body would pass its limit or the
// buffer cannot grow.
size_t curl_write(void* data, size_t size, size_t count, void* user);

// Gives "File <base name>, Line <line>: <text>" to `to.line`. The text is cut
// to 1023 characters.
void cim_report(const cim_messages& to, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Gives "<text>" to `to.line`; the text is cut to 1023 characters.
void cim_say(const cim_messages& to, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Gives `text` to `to.echo`.
void cim_echo(const cim_messages& to, const std::string& text);

#define CIM_REPORT(to, ...) cim_report(to, __FILE__, __LINE__, __VA_ARGS__)

// How much of a reply body is echoed to the terminal when it cannot be used.
inline constexpr size_t cim_echo_limit = 4096;

// The echo of a reply body: its first `limit` bytes made printable, a line
// end, and when more was received a line saying how many bytes were left out.
// Empty for an empty body.
std::string cim_echo_text(std::string_view body, size_t limit = cim_echo_limit);

// Owners of libcurl objects.
struct curl_easy_deleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct curl_slist_deleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;

// One reference to libcurl's global state, taken for as long as a session
// lives (curl_global_init / curl_global_cleanup are reference counted).
class curl_global_ref {
  public:
    curl_global_ref() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
    ~curl_global_ref() {
        if (ok_)
            curl_global_cleanup();
    }
    curl_global_ref(const curl_global_ref&) = delete;
    curl_global_ref& operator=(const curl_global_ref&) = delete;
    bool ok() const { return ok_; }

  private:
    bool ok_;
};
