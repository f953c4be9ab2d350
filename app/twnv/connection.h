// How twnv reaches the CIM server of the adapters' host: the URL, the user and
// the password, and the TLS and timeout settings the user chose.
#pragma once

#include <optional>
#include <string>

struct twnv_connection {
    std::string url;
    std::string user;
    std::string password;
    std::string cacert;      // CA bundle for the server's certificate; empty: the system's
    bool verify_peer = true; // --insecure turns it off
    long timeout_seconds = 60;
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
std::string twnv_connect(const twnv_connection& conn);

// Why the server could not be used, from how the last request ended: the
// user refused, nothing listening, no answer in time, a certificate not
// trusted, not a CIM server. Empty when the server answered as a CIM server
// (its provider may still have refused the call).
std::string twnv_server_problem(const twnv_connection& conn);

// Releases the transport.
void twnv_disconnect();

// The URL as it may be written down: user and password removed.
std::string url_without_credentials(const std::string& url);
