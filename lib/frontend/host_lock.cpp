#include "frontend/host_lock.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <sys/file.h>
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

std::string lower_case(std::string text) {
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// An address in a form that orders numerically: IPv4 (and IPv4 mapped into
// IPv6) before IPv6, then byte by byte.
struct parsed_address {
    int family = 0;
    std::array<unsigned char, 16> bytes{};

    auto operator<=>(const parsed_address&) const = default;

    bool is_loopback() const {
        static constexpr std::array<unsigned char, 16> ipv6_loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                                     0, 0, 0, 0, 0, 0, 0, 1};
        return family == AF_INET ? bytes[0] == 127 : bytes == ipv6_loopback;
    }

    std::string text() const {
        char buffer[INET6_ADDRSTRLEN] = "";
        inet_ntop(family, bytes.data(), buffer, sizeof buffer);
        return buffer;
    }
};

std::optional<parsed_address> parse_address(const std::string& text) {
    parsed_address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1)
        return std::nullopt;
    a.family = AF_INET6;
    static constexpr std::array<unsigned char, 12> mapped_prefix{0, 0, 0, 0, 0,    0,
                                                                 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped_prefix.begin(), mapped_prefix.end(), a.bytes.begin())) {
        parsed_address v4;
        v4.family = AF_INET;
        std::copy_n(a.bytes.begin() + 12, 4, v4.bytes.begin());
        return v4;
    }
    return a;
}

std::string strerror_text(int error) {
    return std::strerror(error);
}

// "it is a FIFO" and the like, for what is not a regular file or directory.
std::string kind_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (S_ISDIR(st.st_mode))
        return "it is a directory";
    if (S_ISFIFO(st.st_mode))
        return "it is a FIFO";
    if (S_ISREG(st.st_mode))
        return "it is a regular file";
    return "it is a device or socket";
}

std::string foreign_owner(const struct stat& st, uid_t euid) {
    if (st.st_uid == euid)
        return "";
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
           std::to_string(euid);
}

// The outcome of one step: fine, a reason to go on without the lock (errno),
// or a refusal that stops the run.
struct step {
    int error = 0;
    std::string refusal;
};

step refused(const std::string& what, const std::string& path, const std::string& why) {
    return {0, "refusing the lock " + what + " " + cim_printable(path, cim_text_shape::one_line) +
                   ": " + why + "; remove it or fix its owner and mode"};
}

// Makes the directory when it is one of the two the programs own, then checks
// it: a directory another user could have planted or can write is refused.
step ready_lock_dir(const std::string& dir, const host_lock_places& places) {
    const bool made_here = (places.lock_dir == nullptr || places.lock_dir[0] == '\0') &&
                           (places.euid == 0 || places.xdg_runtime_dir == nullptr ||
                            places.xdg_runtime_dir[0] == '\0');
    if (made_here && mkdir(dir.c_str(), places.euid == 0 ? 0755 : 0700) != 0 && errno != EEXIST)
        return {errno, ""};
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
        return {errno, ""};
    if (std::string why = unfit_lock_dir(st, places.euid); !why.empty())
        return refused("directory", dir, why);
    return {};
}

// Opens the lock file, never through a symbolic link; a FIFO planted under the
// name must not hang the run (O_NONBLOCK), and whatever is not the user's own
// regular file is refused.
step open_lock_file(const std::string& path, uid_t euid, int& fd) {
    constexpr int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    fd = open(path.c_str(), flags, euid == 0 ? 0644 : 0600);
    struct stat st {};
    if (fd < 0) {
        const int error = errno;
        if (lstat(path.c_str(), &st) == 0)
            if (std::string why = unfit_lock_file(st, euid); !why.empty())
                return refused("file", path, why);
        return {error, ""};
    }
    std::string why = fstat(fd, &st) != 0 ? strerror_text(errno) : unfit_lock_file(st, euid);
    if (why.empty())
        return {};
    close(fd);
    fd = -1;
    return refused("file", path, why);
}

// " (pid 1234, twboot)" from the holder's record in the file; empty when the
// file names no holder (yet).
std::string holder_of(int fd) {
    char text[128] = "";
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return "";
    text[n] = '\0';
    long pid = 0;
    char program[64] = "";
    if (std::sscanf(text, "%ld %63s", &pid, program) != 2 || pid <= 0)
        return "";
    return " (pid " + std::to_string(pid) + ", " +
           cim_printable(program, cim_text_shape::one_line) + ")";
}

// Names this run as the holder for the runs that wait. The lock holds without
// it, so a failure to write is not one of the run's.
void record_holder(int fd, const char* program) {
    const std::string record = std::to_string(getpid()) + " " + program + "\n";
    if (ftruncate(fd, 0) != 0)
        return;
    [[maybe_unused]] const ssize_t written = pwrite(fd, record.data(), record.size(), 0);
}

constexpr struct timespec poll_interval { 0, 100'000'000 };

bool try_lock(int fd, int& error) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    error = errno == EWOULDBLOCK ? 0 : errno;
    return false;
}

// Waits for the lock, trying again every tenth of a second until `request`'s
// timeout: flock itself cannot be given one. A step with the refusal set when
// the time ran out.
step wait_for_lock(int fd, const std::string& server, const host_lock_request& request,
                   const cim_messages& to) {
    int error = 0;
    if (try_lock(fd, error))
        return {};
    if (error != 0)
        return {error, ""};
    if (request.timeout_seconds <= 0)
        return {0, "another run" + holder_of(fd) + " holds the lock for " + server +
                       "; not waiting for it (" + request.timeout_knob + " is 0)"};
    // A holder names itself a moment after it took the lock: one poll later
    // it has, or the lock is free and there is nothing to say.
    if (holder_of(fd).empty()) {
        nanosleep(&poll_interval, nullptr);
        if (try_lock(fd, error))
            return {};
        if (error != 0)
            return {error, ""};
    }
    cim_say(to, "%sWaiting for another run against %s to finish%s ...", request.prefix,
            server.c_str(), holder_of(fd).c_str());
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(request.timeout_seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        nanosleep(&poll_interval, nullptr);
        if (try_lock(fd, error))
            return {};
        if (error != 0)
            return {error, ""};
    }
    const char* unit = request.timeout_seconds == 1 ? " second" : " seconds";
    return {0, "another run" + holder_of(fd) + " has held the lock for " + server + " for " +
                   std::to_string(request.timeout_seconds) + unit + "; not waiting longer (" +
                   request.timeout_knob + ")"};
}

host_lock_outcome go_on_unlocked(const std::string& path, int error, const std::string& server,
                                 const host_lock_request& request, const cim_messages& to) {
    cim_say(to,
            "%sWARNING: Could not lock %s (%s); going on without waiting for other runs "
            "against %s.",
            request.prefix, cim_printable(path, cim_text_shape::one_line).c_str(),
            std::strerror(error), server.c_str());
    return {};
}

} // namespace

std::vector<std::string> resolve_host_addresses(const std::string& host) {
    std::string name = host;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0)
        return {};
    std::vector<std::string> addresses;
    for (const struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = "";
        const void* raw =
            a->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
        if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
            inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    freeaddrinfo(found);
    return addresses;
}

// One machine is one server whatever its URL says: the names, schemes and
// ports of it all lead to the same adapters, so the lock is keyed by the
// address alone. A name with several addresses takes the smallest, which
// does not depend on the resolver's order; all loopback addresses are one
// machine, whichever of them a name gives first.
std::string lock_key_of(const std::string& host, const std::vector<std::string>& addresses) {
    std::optional<parsed_address> smallest;
    for (const std::string& text : addresses) {
        const std::optional<parsed_address> a = parse_address(text);
        if (!a)
            continue;
        if (a->is_loopback())
            return "loopback";
        if (!smallest || *a < *smallest)
            smallest = a;
    }
    return smallest ? smallest->text() : lower_case(host);
}

std::optional<lock_target> lock_target_of(const char* url, const host_resolver& resolve) {
    curl_url_ptr parsed(curl_url(), curl_url_cleanup);
    if (!parsed || url == nullptr ||
        curl_url_set(parsed.get(), CURLUPART_URL, url,
                     CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    std::optional<std::string> host = url_part(parsed.get(), CURLUPART_HOST, 0);
    std::optional<std::string> port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || !port || host->empty())
        return std::nullopt;
    return lock_target{lower_case(*host) + ":" + *port, lock_key_of(*host, resolve(*host))};
}

std::string host_lock_file_name(const std::string& key) {
    std::string name = "twboot-";
    for (const char ch : key)
        name.push_back(
            std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' ? ch : '_');
    return name + ".lock";
}

std::string host_lock_dir(const host_lock_places& places) {
    if (places.lock_dir != nullptr && places.lock_dir[0] != '\0')
        return places.lock_dir;
    if (places.euid == 0)
        return places.run_base + "/twboot";
    if (places.xdg_runtime_dir != nullptr && places.xdg_runtime_dir[0] != '\0')
        return places.xdg_runtime_dir;
    return places.tmp_base + "/twboot-" + std::to_string(places.euid);
}

std::string unfit_lock_dir(const struct stat& st, uid_t euid) {
    if (!S_ISDIR(st.st_mode))
        return kind_of(st);
    if (std::string why = foreign_owner(st, euid); !why.empty())
        return why;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string("other users can write it (mode ") + mode + ")";
    }
    return "";
}

std::string unfit_lock_file(const struct stat& st, uid_t euid) {
    if (!S_ISREG(st.st_mode))
        return kind_of(st);
    return foreign_owner(st, euid);
}

std::optional<long> lock_timeout_of_text(const char* text) {
    if (text == nullptr || text[0] == '\0' || std::strlen(text) > 5)
        return std::nullopt;
    for (const char* p = text; *p != '\0'; p++)
        if (!std::isdigit(static_cast<unsigned char>(*p)))
            return std::nullopt;
    const long seconds = std::strtol(text, nullptr, 10);
    if (seconds > 86400)
        return std::nullopt;
    return seconds;
}

host_lock::host_lock(host_lock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

host_lock& host_lock::operator=(host_lock&& other) noexcept {
    if (this != &other)
        host_lock released(std::exchange(fd_, std::exchange(other.fd_, -1)));
    return *this;
}

// The holder's record goes while the lock is still held, so that a run that
// finds the lock taken does not name this one instead of its next holder.
host_lock::~host_lock() {
    if (fd_ < 0)
        return;
    [[maybe_unused]] const int cleared = ftruncate(fd_, 0);
    close(fd_);
}

host_lock_outcome take_host_lock(const char* url, const host_resolver& resolve,
                                 const host_lock_places& places, const host_lock_request& request,
                                 const cim_messages& to) {
    const std::optional<lock_target> target = lock_target_of(url, resolve);
    if (!target) {
        cim_say(to,
                "%sWARNING: The server's host and port could not be read from the URL; "
                "going on without waiting for other runs against it.",
                request.prefix);
        return {};
    }
    const std::string server = cim_printable(target->server, cim_text_shape::one_line);
    const std::string dir = host_lock_dir(places);
    const std::string path = dir + "/" + host_lock_file_name(target->key);
    if (step s = ready_lock_dir(dir, places); !s.refusal.empty())
        return {host_lock(), s.refusal};
    else if (s.error != 0)
        return go_on_unlocked(path, s.error, server, request, to);
    int fd = -1;
    if (step s = open_lock_file(path, places.euid, fd); !s.refusal.empty())
        return {host_lock(), s.refusal};
    else if (s.error != 0)
        return go_on_unlocked(path, s.error, server, request, to);
    host_lock lock(fd);
    const step waited = wait_for_lock(fd, server, request, to);
    if (!waited.refusal.empty())
        return {host_lock(), waited.refusal};
    if (waited.error != 0)
        return go_on_unlocked(path, waited.error, server, request, to);
    record_holder(fd, request.program);
    return {std::move(lock), ""};
}
