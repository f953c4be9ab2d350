// The advisory lock that serialises the runs of twboot and twnv on one
// management machine against one CIM server. Every partition write is
// verified against a re-read just before it, but between that re-read and the
// write another run could still write the partition; runs on one machine
// wait for each other instead. The lock is a flock on a file named after the
// server's address, in a directory only the running user can write; nothing
// in the protocol serialises runs from different machines.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "cimxml/curl_aux.h"

// The numeric addresses (text) a host name resolves to; none when it does not.
using host_resolver = std::function<std::vector<std::string>(const std::string& host)>;

// getaddrinfo's answer for `host` (an IPv6 address may come in brackets).
std::vector<std::string> resolve_host_addresses(const std::string& host);

// The server a URL names: `server` is "HOST:PORT" as the URL spells it (the
// host in lower case, the scheme's default port when none is given), for the
// messages; `key` names the lock.
struct lock_target {
    std::string server;
    std::string key;
};

// The lock key of `host` from its addresses: "loopback" for a loopback
// address, else the smallest address, else (nothing resolved) the host name in
// lower case.
std::string lock_key_of(const std::string& host, const std::vector<std::string>& addresses);

// The server of `url`, its host resolved by `resolve`; none when the URL does
// not parse.
std::optional<lock_target> lock_target_of(const char* url, const host_resolver& resolve);

// "twboot-KEY.lock", every character that is not a letter, a digit, '.' or
// '-' replaced by '_': one name for twboot and twnv alike.
std::string host_lock_file_name(const std::string& key);

// Where the lock files are looked for. The programs give the process's own
// values; tests give their own directories.
struct host_lock_places {
    uid_t euid = 0;
    const char* lock_dir = nullptr;        // TWBOOT_LOCK_DIR: when set, the directory itself
    const char* xdg_runtime_dir = nullptr; // a user's own runtime directory, when set
    std::string run_base = "/run";         // root's directory, twboot, is made in here
    std::string tmp_base = "/tmp";         // other users' directory, twboot-UID, in here
};

// The directory of the lock files: TWBOOT_LOCK_DIR when given; for root
// RUN_BASE/twboot; for other users their runtime directory, else
// TMP_BASE/twboot-UID.
std::string host_lock_dir(const host_lock_places& places);

// What makes a directory (`st`, from lstat) unfit to keep the lock files of
// `euid` in, as "it ..."; empty when it is fit.
std::string unfit_lock_dir(const struct stat& st, uid_t euid);

// What makes a lock file (`st`) unfit for `euid`, as "it ..."; empty when fit.
std::string unfit_lock_file(const struct stat& st, uid_t euid);

// TWBOOT_LOCK_TIMEOUT's value as seconds (0 to 86400); none when it is not
// such a number.
std::optional<long> lock_timeout_of_text(const char* text);

inline constexpr long default_lock_timeout_seconds = 300;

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

// Who asks for the lock, and how long it waits.
struct host_lock_request {
    const char* program = ""; // written into the file for the runs that wait
    const char* prefix = "";  // starts each line said ("twnv: ")
    long timeout_seconds = default_lock_timeout_seconds; // 0: do not wait
    const char* timeout_knob = ""; // what sets the timeout, named when it runs out
};

// The lock taken, or not. `error` is set when the run must stop: the wait
// ran out, or the directory or file was refused (one line, no prefix).
struct host_lock_outcome {
    host_lock lock;
    std::string error;
};

// Takes the lock for the server of `url`, waiting while another run holds it
// after saying once "Waiting for another run against HOST:PORT to finish ...",
// with the holder when its file names it. Where the lock's directory cannot be
// made or its file opened for a reason that is not another user's doing, the
// run goes on without the lock after saying once why. The lines go to `to`.
host_lock_outcome take_host_lock(const char* url, const host_resolver& resolve,
                                 const host_lock_places& places, const host_lock_request& request,
                                 const cim_messages& to);
