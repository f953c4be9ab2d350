#include "utils/curl_aux.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char *curl_data = nullptr;
int curl_data_len = 0;

namespace {

constexpr size_t message_size = 1024;

const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

} // namespace

size_t curl_write(void *data, size_t size, size_t count, void *) {
  // The length is kept as an int; a body that would overflow it is treated
  // like one that no longer fits in memory.
  if (count != 0 && size > SIZE_MAX / count) {
    CIM_REPORT("%s(): out of memory", __func__);
    return 0;
  }
  size_t bytes = size * count;
  if (bytes == 0)
    return 0;
  if (bytes > static_cast<size_t>(INT_MAX - curl_data_len)) {
    CIM_REPORT("%s(): out of memory", __func__);
    return 0;
  }
  auto *grown = static_cast<char *>(realloc(curl_data, curl_data_len + bytes));
  if (grown == nullptr) {
    CIM_REPORT("%s(): out of memory", __func__);
    return 0;
  }
  memcpy(grown + curl_data_len, data, bytes);
  curl_data = grown;
  curl_data_len += static_cast<int>(bytes);
  return bytes;
}

void curl_data_free() {
  free(curl_data);
  curl_data = nullptr;
  curl_data_len = 0;
}

void cim_report(const char *file, int line, const char *fmt, ...) {
  char text[message_size];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  fprintf(stderr, "File %s, Line %d: %s\n", base_name(file), line, text);
}

void cim_say(const char *fmt, ...) {
  char text[message_size];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  fprintf(stderr, "%s\n", text);
}
