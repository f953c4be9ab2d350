// How twnv reaches the CIM server of the adapters' host: the URL, the user and
// the password, and the TLS and timeout settings the user chose.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cimxml/curl_aux.h"
#include "progress.h"
#include "statuses.h"

struct cim_session; // cimxml/cim_client.h
struct nv_store;    // nvstore/nv_memory.h
struct twu_device;  // base/twu_device_shared.h

struct twnv_connection {
    std::string url;
    std::string user;
    std::string password;
    std::string cacert;      // CA bundle for the server's certificate; empty: the system's
    bool verify_peer = true; // --insecure turns it off
    long timeout_seconds = 60;
};

// Why the server could not be used, and the exit status that tells that cause
// apart from the others.
struct twnv_problem {
    std::string why; // empty: no problem
    int status = twnv_status_error;

    explicit operator bool() const { return !why.empty(); }
};

// Where the password comes from, in the order it is looked for.
struct twnv_password_source {
    std::optional<std::string> on_command_line; // --password (tests only)
    std::optional<std::string> file;            // --password-file
};

// Fills conn.password from the command line, the file (its first line, line
// end dropped), TWNV_PASSWORD, or a prompt without echo on the terminal.
// Empty on success, else the reason it could not be had.
std::string twnv_obtain_password(const twnv_password_source& source, twnv_connection& conn);

// Sets the transport up for one run; nothing is sent yet. Empty on success,
// else the reason.
// twnv's connections to one host, each with its own NV store: every adapter
// is read and written over one of them (the same one for the whole command),
// so that several adapters can be read at once and each adapter's calls keep
// their order.
struct twnv_links {
    std::vector<std::unique_ptr<cim_session>> sessions;
    std::vector<std::unique_ptr<nv_store>> stores; // stores[i] works over sessions[i]
    // The adapters (master ports), those with the most ports first: adapter k
    // is served by store k modulo the number of stores.
    std::vector<const twu_device*> adapters;
    // Where the transport's own lines go (nowhere unless -v), and what the
    // user sees of long work; set before the first connection opens.
    cim_messages messages;
    progress_meter* progress = nullptr;

    twnv_links();
    twnv_links(const twnv_links&) = delete;
    twnv_links& operator=(const twnv_links&) = delete;
    // Closes every store's partition handles on the server, then the connections.
    ~twnv_links();

    // The first connection: the one that enumerates the ports.
    cim_session& first() const { return *sessions.front(); }
    // The index of the store that serves the adapter of `dev`.
    size_t store_index(const twu_device* dev) const;
    nv_store& store_of(const twu_device* dev) const { return *stores[store_index(dev)]; }
};

// Opens one connection to the server (nothing is sent yet) with its store.
// Empty on success, else the reason.
std::string twnv_connect(const twnv_connection& conn, twnv_links& links);

// Opens connections until there are `count` (at least one), once the ports
// are known, and sets the adapters they serve from the port list.
std::string twnv_connect_more(const twnv_connection& conn, size_t count,
                              std::vector<const twu_device*> adapters, twnv_links& links);

// Why the server could not be used, from how the last request ended: the
// user refused, nothing listening, no answer in time, a certificate not
// trusted (and which of its checks failed), the other scheme, not a CIM server.
// None when the server answered as a CIM server (its provider may still have
// refused the call).
twnv_problem twnv_server_problem(const twnv_connection& conn, const cim_session& session);

// The exit status of a failure met on any of the connections: the cause seen
// on the first connection whose last request went wrong on the way, else
// `otherwise` (the server answered; the failure lies in what it answered).
int twnv_failure_status(const twnv_connection& conn, const twnv_links& links, int otherwise);

// Releases the transport.

// The host a URL names; the URL without its credentials when it does not parse.
std::string host_of_url(const std::string& url);

// The URL as it may be written down: user and password removed.
std::string url_without_credentials(const std::string& url);
