#include "frontend/host_lock.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <curl/curl.h>

#include "base/printable.h"

namespace {

using curl_url_ptr = std::unique_ptr<CURLU, void (*)(CURLU*)>;

std::optional<std::string> url_part(CURLU* parsed, CURLUPart part, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(parsed, part, &text, flags) != CURLUE_OK)
        return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

// Opens the lock file for reading (a lock needs no more; another user's file
// in a shared directory can still be opened so). It is never followed through
// a symbolic link, and anything but a regular file is refused: a FIFO planted
// under the name must not hang the run.
int open_lock_file(const std::string& path) {
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(path.c_str(), flags | O_CREAT, 0644);
    if (fd < 0 && errno == EACCES)
        fd = open(path.c_str(), flags);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Takes the lock on the open file, waiting for its holder. 0, or the errno.
int lock_file(int fd, const char* prefix, const std::string& server, const cim_messages& to) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    if (errno != EWOULDBLOCK)
        return errno;
    cim_say(to, "%sWaiting for another run against %s to finish ...", prefix, server.c_str());
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return errno;
    return 0;
}

} // namespace

std::optional<host_key> host_key_of(const char* url) {
    curl_url_ptr parsed(curl_url(), curl_url_cleanup);
    if (!parsed || url == nullptr ||
        curl_url_set(parsed.get(), CURLUPART_URL, url,
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST, 0);
    std::optional<std::string> port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port || host->empty())
        return std::nullopt;
    for (char& ch : *host)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return host_key{*host, *port};
}

std::string host_lock_file_name(const host_key& key) {
    std::string name = "twboot-";
    for (const char ch : key.host)
        name.push_back(
            std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ? ch : '_');
    name += "-";
    for (const char ch : key.port)
        name.push_back(std::isdigit(static_cast<unsigned char>(ch)) ? ch : '_');
    return name + ".lock";
}

std::vector<std::string> host_lock_dirs(const char* xdg_runtime_dir) {
    std::vector<std::string> dirs;
    if (xdg_runtime_dir != nullptr && xdg_runtime_dir[0] != '\0')
        dirs.emplace_back(xdg_runtime_dir);
    dirs.emplace_back("/run/lock");
    return dirs;
}

host_lock::host_lock(host_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

host_lock& host_lock::operator=(host_lock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

host_lock::~host_lock() {
    if (fd_ >= 0)
        close(fd_);
}

host_lock take_host_lock(const char* url, const std::vector<std::string>& dirs, const char* prefix,
                         const cim_messages& to) {
    const std::optional<host_key> key = host_key_of(url);
    if (!key) {
        cim_say(to,
                "%sWARNING: The server's host and port could not be read from the URL; "
                "going on without waiting for other runs against it.",
                prefix);
        return {};
    }
    const std::string server = cim_printable(key->host + ":" + key->port, cim_text_shape::one_line);
    const std::string name = host_lock_file_name(*key);
    std::string last_path;
    int last_error = 0;
    for (const std::string& dir : dirs) {
        last_path = dir + "/" + name;
        const int fd = open_lock_file(last_path);
        if (fd < 0) {
            last_error = errno;
            continue;
        }
        last_error = lock_file(fd, prefix, server, to);
        if (last_error == 0)
            return host_lock(fd);
        close(fd);
    }
    cim_say(to,
            "%sWARNING: Could not lock %s (%s); going on without waiting for other runs "
            "against %s.",
            prefix, cim_printable(last_path, cim_text_shape::one_line).c_str(),
            std::strerror(last_error), server.c_str());
    return {};
}
