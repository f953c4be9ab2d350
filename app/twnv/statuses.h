// twnv's exit statuses: a script or the Ansible collection tells the causes
// of a failure apart by them. 0 and 1 keep the meanings of diff(1); 2 is
// what the user can fix in the command line or the document.
#pragma once

inline constexpr int twnv_status_ok = 0;
inline constexpr int twnv_status_different = 1;   // differences found, changes due, declined
inline constexpr int twnv_status_failed = 1;      // the question was not answered yes
inline constexpr int twnv_status_error = 2;       // usage, a bad document or backup, other errors
inline constexpr int twnv_status_unreachable = 3; // refused, name not found, no answer in time
inline constexpr int twnv_status_credentials = 4; // the server refused the user
inline constexpr int twnv_status_tls = 5;         // the server's certificate, or TLS itself
inline constexpr int twnv_status_lock = 6;        // another run held the host lock too long
inline constexpr int twnv_status_partial = 7;     // some partitions written (or maybe), others not
// The server answered, but not as the adapters' CIM server does (another web
// server, a provider error, a write refused): nothing was written.
inline constexpr int twnv_status_server = 8;

// list: the host has no adapters, as grep ends when it finds nothing.
inline constexpr int twnv_status_none_found = 1;
