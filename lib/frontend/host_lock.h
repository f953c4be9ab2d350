// The advisory lock that serialises the runs of twboot and twnv on one
// management machine against one CIM server. Every partition write is
// verified against a re-read just before it, but between that re-read and the
// write another run could still write the partition; runs on one machine
// wait for each other instead. The lock is a flock on a file named after the
// server's host and port, in $XDG_RUNTIME_DIR or /run/lock; nothing in the
// protocol serialises runs from different machines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cimxml/curl_aux.h"

// The server a URL names, as the lock file names it: the host in lower case
// (an IPv6 address in brackets) and the port, the scheme's default when the
// URL gives none (libcurl's: 443 for https, 80 for http).
struct host_key {
    std::string host;
    std::string port;
};

// The server of `url`; none when the URL does not parse.
std::optional<host_key> host_key_of(const char* url);

// "twboot-HOST-PORT.lock", every character of the host that is not a letter,
// a digit, '.' or '-' replaced by '_': one name for twboot and twnv alike.
std::string host_lock_file_name(const host_key& key);

// Where lock files are made, in order: `xdg_runtime_dir` when it is set and
// not empty, then /run/lock.
std::vector<std::string> host_lock_dirs(const char* xdg_runtime_dir);

// An owner of the lock: it is held while the owner lives (the file stays open)
// and released when the owner goes, or when the process ends.
class host_lock {
  public:
    host_lock() = default;
    explicit host_lock(int fd) : fd_(fd) {}
    host_lock(host_lock&& other) noexcept;
    host_lock& operator=(host_lock&& other) noexcept;
    host_lock(const host_lock&) = delete;
    host_lock& operator=(const host_lock&) = delete;
    ~host_lock();

    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Takes the lock for the server of `url` in the first of `dirs` where its
// file can be opened, waiting while another run holds it after saying once
// "Waiting for another run against HOST:PORT to finish ...". Where no lock can
// be taken at all, the run goes on without it after saying once why. The lines
// go to `to` (the programs send them to standard error); `prefix` starts each
// of them ("twnv: ").
host_lock take_host_lock(const char* url, const std::vector<std::string>& dirs, const char* prefix,
                         const cim_messages& to);
