// The commands of twnv. Each returns the exit status: 0 success; for diff 1
// when the configurations differ; for restore 1 when a partition was not
// restored or the user declined; 2 for every error before anything was
// written (usage, connection, a refused backup).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "connection.h"
#include "frontend/host_lock.h"
#include "snapshot.h"
#include "statuses.h"

// The most connections one command opens to a host.
inline constexpr long twnv_max_jobs = 64;

struct twnv_options {
    std::string command;
    std::vector<std::string> operands;
    port_selection ports;
    bool json = false;
    bool dry_run = false;
    bool yes = false;
    bool with_factory_defaults = false;
    bool check = false;              // apply: plan only
    unsigned jobs = 4;               // connections that read adapters at once (--jobs)
    long lock_timeout_seconds = 300; // longest wait for the host lock (--lock-timeout)
    bool verbose = false;            // -v: the transport's detail lines too
    bool quiet = false;              // -q: no progress
    std::string output_dir;
    twnv_connection conn;
    twnv_password_source password;
};

int twnv_list(const twnv_options& opts);
int twnv_show(const twnv_options& opts);
int twnv_backup(const twnv_options& opts);
int twnv_restore(const twnv_options& opts);
int twnv_diff(const twnv_options& opts);
int twnv_decode(const twnv_options& opts);
// Brings the adapters to the desired state of a JSON document (apply.cpp).
int twnv_apply(const twnv_options& opts);

// restore DIR -i PORTS: the backup's settings of the named ports brought back
// through the engine, the adapters' other ports keeping theirs (apply.cpp).
// `backup` holds the backup's adapters found on the server, `backup_ports`
// their ports there.
int restore_ports_by_settings(const twnv_options& opts, const twnv_links& links,
                              const snapshot& backup, const std::vector<twu_device*>& backup_ports,
                              const device_list& devices, capture_progress progress);

// Helpers the commands share.

// Connected and enumerated for one command; released at the end of it.
struct session {
    // Runs from this machine against this server (twboot's too) wait for
    // each other; released after the connections have ended.
    host_lock lock;
    twnv_links links;
    device_list devices;
    session() = default;
    session(const session&) = delete;
    session& operator=(const session&) = delete;
    ~session();
};
// Why a session was not opened (empty on success), and the exit status that
// tells the cause.
struct session_error {
    std::string reason;
    int status = twnv_status_error;
};

// Connects, takes the host lock and enumerates the ports.
session_error open_session(const twnv_options& opts, session& s);

// How the writes of a restore or an apply ended, beside those that landed.
struct write_tally {
    int failed = 0;     // not written, or not as sent
    int unverified = 0; // sent, but their read-back was lost: they may have landed
};

// What is said of a write that was sent but could not be checked.
inline constexpr const char* unverified_write_text =
    "may have been written: the write was sent, but its answer or the read-back that checks "
    "it was lost; run twnv diff or twnv show to see what the adapter holds";

// Says how a restore's writes ended and returns its exit status.
int restore_status(const write_tally& tally, size_t planned);

// Prints formatted text to standard output made safe for a terminal.
__attribute__((format(printf, 1, 2))) void out(const char* fmt, ...);
// "twnv: TEXT" on standard error, made safe for a terminal.
void error_line(const std::string& text);
void print_json(const nlohmann::ordered_json& doc);
// Asks on standard error; true for y or yes on a line of its own.
bool confirmed(const std::string& question);
// CEDAR, DAMSON, DAMSON2 or unknown.
const char* family_name(uint32_t pci_device_id);
