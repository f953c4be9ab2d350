/*
 * Serves CIM operations over HTTP or HTTPS in front of the provider. A POST passes through
 * handle_post in a fixed order: arrival number, basic authentication, header checks, body parsing,
 * a match of the CIMMethod header against the body, then fault rules. The first non-delay rule
 * decides whether the provider runs, how its outcome is altered and whether the reply is XML, an
 * HTML page, raw text or a dropped connection. Every request leaves one log entry. The impl holds
 * the state that workers share: the arrival counter, the stop flag and the listening socket.
 * bind() must succeed before serve(), and stop() also wakes workers sleeping in a delay fault.
 */
#include "server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "data_text.h"

namespace twsim {
namespace {

using nlohmann::json;

// Passed to set_payload_max_length in bind(): 64 << 20 is 67,108,864 bytes, the largest request
// body the library will accept.
constexpr size_t kMaxRequestBody = 64u << 20;
constexpr const char* kXmlContentType = "application/xml; charset=\"utf-8\"";

// Compares ASCII text without regard to case, lengths first. Each char goes through unsigned char
// because std::tolower on a negative char is undefined. For example "basic" matches "BASIC", but
// "Basic " does not match "Basic".
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Reason phrases for the statuses that reject() is given (400, 401 and 501); anything else reads
// "Error".
const char* status_text(int status) {
    switch (status) {
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 501:
        return "Not Implemented";
    default:
        return "Error";
    }
}

// The same HTML shell serves rejections, the GET page and the injected HTML fault; the title
// appears both in <title> and in <h1>.
std::string html_page(const std::string& title, const std::string& text) {
    return "<!DOCTYPE html>\n<html><head><title>" + title + "</title></head><body><h1>" + title +
           "</h1><p>" + text + "</p></body></html>\n";
}

// --- Self-signed certificate ------------------------------------------------

struct tls_identity {
    // Owned by the identity and freed in its destructor; both OpenSSL free calls accept null, so a
    // half-made identity is released without checks.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    ~tls_identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Issuer and subject are both the certificate itself, as for a self-signed one. X509_add_ext
// stores its own copy, so the local extension is freed whatever the outcome.
bool add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

using cert_flaw = server_settings::cert_flaw;

// A length of -1 takes the string up to its terminator, and loc -1 appends the entry at the end of
// the name; the result is not checked.
void add_name_entry(X509_NAME* name, const char* field, const char* value) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
}

// A P-256 key and a certificate for localhost valid for a year, signed by that key; with a
// flaw, the one fault a client must report: out of its dates, for another name, or signed
// by a CA that is thrown away at once.
bool make_self_signed(tls_identity& id, cert_flaw flaw) {
    // One day is 86,400 s. Expired gives notBefore 730 days ago and notAfter one day ago. Not yet
    // valid starts 30 days ahead and lasts to day 365. Every other case starts an hour back and
    // ends after 365 days.
    constexpr long day = 24 * 3600;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (!id.key || !id.cert)
        return false;
    // Version value 2 stands for an X.509 v3 certificate, which the extensions below require. The
    // serial number is the current time in seconds.
    X509_set_version(id.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), static_cast<long>(std::time(nullptr)));
    const long not_before = flaw == cert_flaw::expired         ? -730 * day
                            : flaw == cert_flaw::not_yet_valid ? 30 * day
                                                               : -3600;
    const long not_after = flaw == cert_flaw::expired ? -day : 365 * day;
    X509_gmtime_adj(X509_getm_notBefore(id.cert), not_before);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), not_after);
    X509_set_pubkey(id.cert, id.key);
    const bool other_name = flaw == cert_flaw::other_name;
    X509_NAME* name = X509_get_subject_name(id.cert);
    add_name_entry(name, "O", "twsim");
    add_name_entry(name, "CN", other_name ? "other.invalid" : "localhost");
    if (!add_extension(id.cert, NID_subject_alt_name,
                       other_name ? "DNS:other.invalid" : "DNS:localhost,IP:127.0.0.1,IP:::1") ||
        !add_extension(id.cert, NID_basic_constraints, "critical,CA:FALSE"))
        return false;
    // Every flaw but unknown_issuer self-signs: the issuer is the subject and the signature comes
    // from the certificate's own key.
    if (flaw != cert_flaw::unknown_issuer) {
        X509_set_issuer_name(id.cert, name);
        return X509_sign(id.cert, id.key, EVP_sha256()) > 0;
    }
    // The issuer key exists only to sign and is freed right away, so no issuer certificate can
    // ever be built that would verify this one.
    EVP_PKEY* issuer_key = EVP_EC_gen("P-256");
    X509_NAME* issuer = X509_NAME_new();
    bool signed_ok = false;
    if (issuer_key && issuer) {
        add_name_entry(issuer, "O", "twsim");
        add_name_entry(issuer, "CN", "twsim CA that no one trusts");
        X509_set_issuer_name(id.cert, issuer);
        signed_ok = X509_sign(id.cert, issuer_key, EVP_sha256()) > 0;
    }
    X509_NAME_free(issuer);
    EVP_PKEY_free(issuer_key);
    return signed_ok;
}

// --- Dropping a connection --------------------------------------------------

std::optional<std::pair<std::string, int>> numeric_address(const sockaddr_storage& addr,
                                                           socklen_t len) {
    // Both ends are turned into numeric host and port text, the form they are compared in against
    // the request's addresses below; nullopt when getnameinfo fails.
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, host, sizeof host, service,
                    sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return std::nullopt;
    return std::make_pair(std::string(host), std::atoi(service));
}

// The descriptor of the accepted connection with these two ends.
int find_connection_socket(const httplib::Request& req) {
    // Over TLS the descriptor comes straight from the SSL object. Over plain HTTP, each open
    // descriptor of the process is scanned for a socket whose local and peer ends both equal the
    // request's. The result is -1 when none matches or /proc/self/fd cannot be listed.
    if (req.ssl)
        return SSL_get_fd(req.ssl);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        sockaddr_storage local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
            getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
            continue;
        if (numeric_address(local, local_len) == std::make_pair(req.local_addr, req.local_port) &&
            numeric_address(peer, peer_len) == std::make_pair(req.remote_addr, req.remote_port))
            return fd;
    }
    return -1;
}

// shutdown in both directions ends the connection for the client at once, even while the library
// still holds the descriptor.
void drop_connection(const httplib::Request& req, httplib::Response& res) {
    const int fd = find_connection_socket(req);
    if (fd >= 0)
        ::shutdown(fd, SHUT_RDWR);
    // Should the socket not be found, a body that cannot be produced still ends the connection
    // before any reply byte after the headers.
    res.set_content_provider(1, "application/xml",
                             [](size_t, size_t, httplib::DataSink&) { return false; });
}

// Logs each parameter as name and value, with JSON null for a parameter sent without a value;
// "type" appears only when the request gave one.
json params_json(const std::vector<cim_param>& params) {
    json list = json::array();
    for (const cim_param& p : params) {
        json entry = {{"name", p.name}, {"value", p.value ? json(*p.value) : json(nullptr)}};
        if (p.type)
            entry["type"] = *p.type;
        list.push_back(std::move(entry));
    }
    return list;
}

// Error outcomes log code and description, instance listings log only their count, and a class
// declaration logs only "ok". A method call logs its return value as "result" together with every
// out parameter.
void record_outcome(json& entry, const call_outcome& o) {
    switch (o.k) {
    case call_outcome::kind::error:
        entry["result"] = "error";
        entry["error_code"] = o.error_code;
        entry["error_description"] = o.error_description;
        return;
    case call_outcome::kind::instances:
        entry["result"] = "ok";
        entry["instances"] = o.instances.size();
        return;
    case call_outcome::kind::class_decl:
        entry["result"] = "ok";
        return;
    case call_outcome::kind::method:
        break;
    }
    entry["result"] = o.return_value;
    json out = json::array();
    for (const out_param& p : o.out)
        out.push_back({{"name", p.name}, {"type", p.type}, {"value", p.value}});
    entry["out"] = std::move(out);
}

// Applies a fault that changes what the provider answered.
void alter_outcome(const fault_rule& rule, call_outcome& o) {
    switch (rule.kind) {
    case fault_kind::return_value:
        o = call_outcome::returned(rule.value);
        break;
    case fault_kind::cim_error:
        o = call_outcome::error(rule.code, rule.description);
        break;
    case fault_kind::missing_out:
        std::erase_if(o.out, [&](const out_param& p) { return same_name(p.name, rule.param); });
        break;
    case fault_kind::corrupt_data:
        for (out_param& p : o.out)
            if (same_name(p.name, rule.param))
                p.value = corrupt_data_text(p.value, rule.damage);
        break;
    default:
        break;
    }
}

// The arrival number of the request this worker is serving: the order in which requests
// were read, where "seq" is the order of the replies.
thread_local uint64_t request_arrival = 0;

} // namespace

struct sim_server::impl {
    provider& prov;
    fault_plan& faults;
    call_log* log;
    std::string expected_credentials;
    std::unique_ptr<httplib::Server> http;
    tls_identity identity;
    // Set by the socket-options callback in bind() so that the backlog can be raised after
    // binding.
    int listening_socket = -1; // owned by `http`
    // A delay fault sleeps on this, so that stopping the server wakes it at once instead of
    // keeping the process alive for the rest of the delay.
    std::mutex stop_mutex;
    std::condition_variable stop_requested;
    bool stopping = false;

    // The predicate is tested before sleeping, so a stop that came earlier returns at once;
    // otherwise the wait ends at delay_ms or on notify.
    void wait_unless_stopped(unsigned delay_ms) {
        std::unique_lock<std::mutex> lock(stop_mutex);
        stop_requested.wait_for(lock, std::chrono::milliseconds(delay_ms),
                                [this] { return stopping; });
    }

    // The flag is set under the mutex before notifying, so a waiter cannot test it just before it
    // changes and then sleep through the notify.
    void request_stop() {
        {
            std::lock_guard<std::mutex> lock(stop_mutex);
            stopping = true;
        }
        stop_requested.notify_all();
    }

    // The scheme must be "Basic" in any case, followed by at least one space; the remaining spaces
    // are skipped and the rest must equal expected_credentials exactly. A missing header is empty
    // text with no space, so it fails.
    bool authorised(const httplib::Request& req) const {
        const std::string header = req.get_header_value("Authorization");
        const size_t space = header.find(' ');
        if (space == std::string::npos || !same_name(header.substr(0, space), "Basic"))
            return false;
        const size_t credentials = header.find_first_not_of(' ', space);
        return credentials != std::string::npos &&
               header.substr(credentials) == expected_credentials;
    }

    // Shared by all workers; the first request gets arrival 1 because the counter is
    // pre-incremented.
    std::atomic<uint64_t> arrivals{0};

    void note_arrival() { request_arrival = ++arrivals; }

    void write_log(json entry) {
        entry["received"] = request_arrival;
        if (log)
            log->write(std::move(entry));
    }

    // 401 passes no CIM error, so that reply carries no CIMError header. Rejected requests are
    // still logged, with an empty parameter list.
    void reject(const httplib::Request& req, httplib::Response& res, int status,
                const char* cim_error, const std::string& reason) {
        res.status = status;
        if (cim_error)
            res.set_header("CIMError", cim_error);
        res.set_content(html_page(std::to_string(status) + " " + status_text(status), reason),
                        "text/html");
        write_log({{"method", req.get_header_value("CIMMethod")},
                   {"params", json::array()},
                   {"status", status},
                   {"result", "rejected"},
                   {"reason", reason}});
    }

    void unauthorised(const httplib::Request& req, httplib::Response& res) {
        res.set_header("WWW-Authenticate", "Basic realm=\"twsim\"");
        reject(req, res, 401, nullptr, "This CIM server needs a valid user name and password.");
    }

    void handle_get(const httplib::Request& req, httplib::Response& res) {
        note_arrival();
        if (!authorised(req))
            return unauthorised(req, res);
        res.set_content(
            html_page("twsim",
                      "A simulated Tarnwick adapter host. Send CIM operations over HTTP as POST "
                      "requests; the provider class is TW_NVAPI in namespace tarnwick/cimv2."),
            "text/html");
    }

    // Header checks of CIM operations over HTTP; true when the request may go on.
    bool headers_acceptable(const httplib::Request& req, httplib::Response& res) {
        // Checked in order: operation kind, then both routing headers, then media type; the first
        // failure alone is reported.
        if (!same_name(req.get_header_value("CIMOperation"), "MethodCall")) {
            reject(req, res, 400, "unsupported-operation", "CIMOperation must be MethodCall");
            return false;
        }
        if (!req.has_header("CIMMethod") || !req.has_header("CIMObject")) {
            reject(req, res, 400, "header-mismatch",
                   "CIMMethod and CIMObject headers are required");
            return false;
        }
        const std::string type = req.get_header_value("Content-Type");
        // Only the part before ';' is compared, so "text/xml; charset=utf-8" gives "text/xml".
        const std::string media = type.substr(0, type.find(';'));
        if (!same_name(media, "application/xml") && !same_name(media, "text/xml")) {
            reject(req, res, 400, "request-not-valid",
                   "the body must be application/xml or text/xml");
            return false;
        }
        return true;
    }

    void handle_post(const httplib::Request& req, httplib::Response& res) {
        note_arrival();
        if (!authorised(req))
            return unauthorised(req, res);
        if (!headers_acceptable(req, res))
            return;
        const parsed_request parsed = parse_cim_request(req.body);
        switch (parsed.problem) {
        case request_problem::not_xml:
            return reject(req, res, 400, "request-not-well-formed", parsed.detail);
        case request_problem::not_valid:
            return reject(req, res, 400, "request-not-valid", parsed.detail);
        case request_problem::multiple_requests:
            return reject(req, res, 501, "multiple-requests-unsupported", parsed.detail);
        case request_problem::none:
            break;
        }
        const cim_request& call = parsed.request;
        // The header and the body must name the same method, compared without regard to case.
        if (!same_name(req.get_header_value("CIMMethod"), call.method))
            return reject(req, res, 400, "header-mismatch",
                          "the CIMMethod header names another method than the body");

        // The provider's spelling is used for fault matching and the log; a name the provider does
        // not know is kept as sent.
        const std::string method = canonical_method_name(call).value_or(call.method);
        const std::vector<fault_rule> fired = faults.fire(method, call.params);
        unsigned delay_ms = 0;
        const fault_rule* action = nullptr;
        // Delays add up: rules of 100 and 250 ms give a 350 ms wait. The first non-delay rule
        // becomes the action and later ones are ignored.
        for (const fault_rule& rule : fired) {
            if (rule.kind == fault_kind::delay)
                delay_ms += rule.delay_ms;
            else if (!action)
                action = &rule;
        }
        if (delay_ms)
            wait_unless_stopped(delay_ms);

        json entry = {{"method", method},
                      {"intrinsic", call.intrinsic},
                      {"params", params_json(call.params)},
                      {"status", 200}};
        // A rule that does not execute leaves the provider untouched, and its outcome starts as an
        // empty return value before alteration.
        const bool execute = !action || action->execute;
        call_outcome outcome = execute ? prov.call(call) : call_outcome::returned("");
        if (action)
            alter_outcome(*action, outcome);
        if (action || delay_ms) {
            entry["fault"] = action ? fault_kind_name(action->kind) : "delay";
            entry["executed"] = execute;
        }
        record_outcome(entry, outcome);

        res.set_header("CIMOperation", "MethodResponse");
        // The log entry is written before the drop, since no reply follows; the CIMOperation
        // header set above is never sent.
        if (action && action->kind == fault_kind::close) {
            entry["result"] = "closed";
            write_log(std::move(entry));
            return drop_connection(req, res);
        }
        if (action && action->kind == fault_kind::html) {
            res.status = action->status;
            entry["status"] = action->status;
            entry["result"] = "html";
            res.set_content(html_page("twsim", "Injected page instead of a CIM reply."),
                            "text/html");
        } else if (action && action->kind == fault_kind::not_xml) {
            entry["result"] = "not-xml";
            res.set_content(action->body, kXmlContentType);
        } else {
            res.set_content(reply_xml(call, outcome), kXmlContentType);
        }
        write_log(std::move(entry));
    }
};

// Credentials are encoded once as standard base64 of "user:password" (by default "admin:twsim")
// for exact comparison in authorised().
sim_server::sim_server(provider& prov, fault_plan& faults, call_log* log, server_settings settings)
    : impl_(new impl{prov, faults, log, {}, nullptr, {}, -1, {}}), settings_(std::move(settings)) {
    impl_->expected_credentials = encode_standard_base64(settings_.user + ":" + settings_.password);
}

sim_server::~sim_server() = default;

bool sim_server::bind(std::string& error) {
    // A client that goes away mid-reply must not end the server.
    std::signal(SIGPIPE, SIG_IGN);
    // Plain HTTP, HTTPS from given files (both --cert and --key are needed), or HTTPS with a
    // certificate made here according to the chosen flaw.
    if (!settings_.tls) {
        impl_->http = std::make_unique<httplib::Server>();
    } else if (settings_.cert_file || settings_.key_file) {
        if (!settings_.cert_file || !settings_.key_file) {
            error = "a certificate needs both --cert and --key";
            return false;
        }
        impl_->http = std::make_unique<httplib::SSLServer>(settings_.cert_file->c_str(),
                                                           settings_.key_file->c_str());
    } else {
        if (!make_self_signed(impl_->identity, settings_.flaw)) {
            error = "cannot make a self-signed certificate";
            return false;
        }
        impl_->http =
            std::make_unique<httplib::SSLServer>(impl_->identity.cert, impl_->identity.key);
    }
    if (!impl_->http->is_valid()) {
        error = "cannot load the certificate and key";
        return false;
    }
    httplib::Server& http = *impl_->http;
    // 1 << 20 is 1,048,576 requests allowed on one kept-alive connection.
    http.set_keep_alive_max_count(1u << 20);
    http.set_payload_max_length(kMaxRequestBody);
    http.set_tcp_nodelay(true);
    const unsigned workers = settings_.max_clients;
    // One worker per client served at once; a kept-alive connection holds its worker until it
    // closes or idles out.
    http.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // The same idle limit governs waiting inside a request and between requests.
    const auto idle = static_cast<time_t>(settings_.idle_timeout_s);
    http.set_read_timeout(idle, 0);
    http.set_keep_alive_timeout(idle);
    // Only SO_REUSEADDR: with the library's default SO_REUSEPORT a second server could bind
    // the same port instead of reporting it in use. The socket is remembered so that its
    // backlog can be raised once it listens.
    http.set_socket_options([this](int sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        impl_->listening_socket = sock;
    });
    http.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle_post(req, res);
    });
    http.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        impl_->handle_get(req, res);
    });
    // Any exception thrown by a handler becomes a plain 500 page and is not logged.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) {
        res.status = 500;
        res.set_content(html_page("500 Internal Server Error", "The request could not be served."),
                        "text/html");
    });

    // errno is cleared first so the message below carries only an error raised while binding.
    errno = 0;
    if (settings_.port == 0) {
        // With port 0 the system picks a free port, which bind_to_any_port returns; a failure
        // shows as a value of zero or less.
        bound_port_ = http.bind_to_any_port(settings_.address);
    } else {
        bound_port_ = http.bind_to_port(settings_.address, settings_.port) ? settings_.port : -1;
    }
    if (bound_port_ <= 0) {
        error = "cannot listen on " + settings_.address + ":" + std::to_string(settings_.port) +
                (errno ? std::string(": ") + std::strerror(errno) : std::string());
        return false;
    }
    // The library listens with a backlog of 5: a burst of clients starting together would see
    // connections refused or retried a second later. Listening again only raises the backlog.
    if (impl_->listening_socket >= 0 && ::listen(impl_->listening_socket, kListenBacklog) != 0) {
        error = std::string("cannot raise the listen backlog: ") + std::strerror(errno);
        return false;
    }
    return true;
}

std::string sim_server::url() const {
    std::string host = settings_.address;
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    if (host == "::")
        host = "::1";
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::string(settings_.tls ? "https" : "http") + "://" + host + ":" +
           std::to_string(bound_port_) + "/";
}

// Read back from the live SSL context, so it covers both loaded and made certificates; the cast
// fails for a plain HTTP server, which yields empty text.
std::string sim_server::certificate_pem() const {
    const auto* tls = dynamic_cast<const httplib::SSLServer*>(impl_->http.get());
    const X509* cert = tls ? SSL_CTX_get0_certificate(tls->ssl_context()) : nullptr;
    if (!cert)
        return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || PEM_write_bio_X509(out.get(), cert) != 1)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

// False without a successful bind(), when no server exists yet.
bool sim_server::serve() {
    return impl_->http && impl_->http->listen_after_bind();
}

// The stop flag is raised first, so workers sleeping in a delay fault return before the library
// shuts down.
void sim_server::stop() {
    impl_->request_stop();
    if (impl_->http)
        impl_->http->stop();
}

} // namespace twsim
