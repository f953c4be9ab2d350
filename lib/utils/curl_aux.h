// The reply accumulator that libcurl fills while a request is in progress, and
// the one-line reports that every part of the remote transport writes.
#pragma once

#include <cstddef>
#include <memory>

#include <curl/curl.h>

// Body of the reply to the request in progress: exactly the received bytes,
// without a terminating NUL. Only one request is in progress at a time.
extern char *curl_data;
extern int curl_data_len;

// libcurl write callback: appends `size` * `count` bytes to `curl_data`.
// Returns the number of bytes taken, or 0 when the buffer cannot grow (which
// makes the transfer fail). The user pointer is ignored.
size_t curl_write(void *data, size_t size, size_t count, void *user);

// Frees the accumulated reply body and empties the accumulator.
void curl_data_free();

// Writes "File <base name>, Line <line>: <text>\n" to standard error. The text
// is cut to 1023 characters.
void cim_report(const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Writes "<text>\n" to standard error; the text is cut to 1023 characters.
void cim_say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

#define CIM_REPORT(...) cim_report(__FILE__, __LINE__, __VA_ARGS__)

// Owners of libcurl objects.
struct curl_easy_deleter {
  void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct curl_slist_deleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_deleter>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_deleter>;
