// The HTTP and HTTPS front of twsim: CIM operations over HTTP with basic authentication,
// fault injection and the request log, in front of the provider.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "call_log.h"
#include "faults.h"
#include "provider.h"

namespace twsim {

struct server_settings {
    std::string address = "127.0.0.1";
    int port = 0; // 0 picks a free port
    bool tls = true;
    std::string user = "admin";
    std::string password = "twsim";
    std::optional<std::filesystem::path> cert_file; // PEM; made at start-up when absent
    std::optional<std::filesystem::path> key_file;
    // The made certificate's one fault, for clients' tests of how they report it.
    enum class cert_flaw { none, expired, not_yet_valid, other_name, unknown_issuer };
    cert_flaw flaw = cert_flaw::none;
    // Connections served at once. A keep-alive client holds one worker for as long as it
    // stays connected, so a lab of twboot runs needs one per run.
    unsigned max_clients = kDefaultMaxClients;
    // A connection that sends nothing for this long (before or between requests, or in the
    // middle of one) is closed, so that silent clients give their worker back.
    unsigned idle_timeout_s = kDefaultIdleTimeoutSeconds;

    static constexpr unsigned kDefaultMaxClients = 64;
    static constexpr unsigned kMaxMaxClients = 4096;
    static constexpr unsigned kDefaultIdleTimeoutSeconds = 5;
    static constexpr unsigned kMaxIdleTimeoutSeconds = 3600;
};

// Connections the kernel queues for twsim before it accepts them.
inline constexpr int kListenBacklog = 1024;

class sim_server {
  public:
    // `log` may be null; it must outlive the server, as must `prov` and `faults`.
    sim_server(provider& prov, fault_plan& faults, call_log* log, server_settings settings);
    ~sim_server();

    // Binds the listening socket; false with `error` set when that fails (address in use, a
    // certificate that does not load).
    bool bind(std::string& error);
    // The URL clients use, with the port actually bound.
    std::string url() const;
    // The certificate served over HTTPS in PEM form, without its key; empty over HTTP or
    // before bind().
    std::string certificate_pem() const;
    // Serves until stop() is called; false when serving failed.
    bool serve();
    void stop();

  private:
    struct impl;
    std::unique_ptr<impl> impl_;
    server_settings settings_;
    int bound_port_ = 0;
};

} // namespace twsim
