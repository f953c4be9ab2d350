/*
 * Opens the CIM-XML sessions twnv works through, gets the password for them, and turns a failed
 * exchange into a one-line message with an exit status. twnv_obtain_password fills conn.password
 * first; twnv_connect then opens one session with its nv_store, and twnv_connect_more adds
 * sessions up to a total and records the adapters that store_index spreads over them. After a call
 * fails, twnv_server_problem and twnv_failure_status read each session's last_exchange. The
 * twnv_links destructor releases every store's handles, several at once, before it drops the
 * stores and then the sessions they were built on.
 */
#include "connection.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <openssl/x509_vfy.h>

#include "base/twu_device_shared.h"
#include "cimxml/cim_client.h"
#include "frontend/console_messages.h"
#include "nvapi/cim_nv.h"
#include "nvstore/nv_memory.h"

namespace {

// Every session that open_link opens uses this namespace.
constexpr const char* cim_namespace = "tarnwick/cimv2";

// Strips the whole trailing run of '\n' and '\r', so a password line saved with CRLF ends, such as
// "ab\r\n", gives "ab".
void drop_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

// The terminal as it was before echo went off. A signal handler is the only
// other reader, so it lives at file scope.
termios saved_terminal;
// This is set only when tcsetattr really turned echo off, so neither the handler nor the
// destructor restores a terminal that was never changed.
volatile sig_atomic_t echo_is_off = 0;

// Ctrl-C at the prompt must not leave the terminal without echo.
void restore_echo_and_reraise(int sig) {
    // After restoring the terminal, the handler puts back the default action and raises the signal
    // again, so the process still ends by that signal.
    if (echo_is_off)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_is_off = 0;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Echo goes off only while the line is read, and comes back even when the
// read fails or the user interrupts it.
struct echo_off {
    // When stdin is not a terminal, or its settings cannot be read, nothing is changed and no
    // handler is installed, so a password piped in is read as it comes. The handlers go in before
    // echo goes off, so there is no moment when Ctrl-C could leave echo off.
    echo_off() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::signal(SIGINT, restore_echo_and_reraise);
        std::signal(SIGTERM, restore_echo_and_reraise);
        echo_is_off = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
    // The handlers are reset to the default actions, not to whatever was installed before the
    // prompt.
    ~echo_off() {
        if (echo_is_off) {
            tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
            echo_is_off = 0;
            std::signal(SIGINT, SIG_DFL);
            std::signal(SIGTERM, SIG_DFL);
            // The line end the user typed was not echoed.
            std::fputc('\n', stderr);
        }
    }
    echo_off(const echo_off&) = delete;
    echo_off& operator=(const echo_off&) = delete;
};

// The newline itself is never stored. An empty line still returns true and gives an empty
// password; end of input with nothing read returns false, which becomes "no password given". A
// trailing '\r' stays in the line until drop_line_end removes it.
bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n')
            return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

// A port of "?" means that no port could be worked out from the URL.
struct server_address {
    std::string host;
    std::string port;
};

// Host and port the URL leads to (the scheme's port when it names none).
server_address server_of(const std::string& url) {
    server_address address{url, "?"};
    std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
        return address;
    // When libcurl cannot give a part, the field keeps its starting value.
    auto part = [&](CURLUPart which, unsigned flags, std::string& into) {
        char* text = nullptr;
        if (curl_url_get(parsed.get(), which, &text, flags) == CURLUE_OK && text != nullptr)
            into = text;
        curl_free(text);
    };
    part(CURLUPART_HOST, 0, address.host);
    part(CURLUPART_PORT, CURLU_DEFAULT_PORT, address.port);
    return address;
}

// These codes mean the server's certificate itself was rejected, so certificate_problem can
// explain why.
bool certificate_refused(CURLcode code) {
    return code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_ISSUER_ERROR ||
           code == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

// This wider set decides only whether the fallback message in transfer_problem exits with the TLS
// status or the unreachable status.
bool is_tls_failure(CURLcode code) {
    return certificate_refused(code) || code == CURLE_SSL_CONNECT_ERROR ||
           code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM ||
           code == CURLE_SSL_CIPHER || code == CURLE_SSL_ENGINE_NOTFOUND ||
           code == CURLE_SSL_ENGINE_SETFAILED || code == CURLE_SSL_ENGINE_INITFAILED ||
           code == CURLE_SSL_CRL_BADFILE || code == CURLE_SSL_SHUTDOWN_FAILED ||
           code == CURLE_SSL_INVALIDCERTSTATUS || code == CURLE_SSL_CLIENTCERT;
}

bool uses_https(const std::string& url) {
    return url.rfind("https://", 0) == 0;
}

constexpr const char* trust_advice =
    "give the CA that signed it with --cacert FILE, or use --insecure to skip the check";

// Which check of the server's certificate failed, from the TLS library's
// verdict and libcurl's words, with what to do about it.
std::string certificate_problem(const std::string& host, const cim_exchange_outcome& outcome) {
    const std::string of = "the certificate of " + host;
    // libcurl's own error text is preferred; the generic text for the code is used only when there
    // is none.
    const std::string detail =
        outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.transfer)) : outcome.detail;
    switch (outcome.tls_verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
        return of +
               " has expired: the server needs a new certificate (or this machine's "
               "clock is wrong); --insecure skips the check (" +
               detail + ")";
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return of +
               " is not valid yet: check the clock of this machine and of the server; "
               "--insecure skips the check (" +
               detail + ")";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return of +
               " is self-signed and not trusted here: give that certificate (or its CA) "
               "with --cacert FILE, or use --insecure to skip the check (" +
               detail + ")";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return of + " is signed by a CA this machine does not trust: " + trust_advice + " (" +
               detail + ")";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        break;
    // When OpenSSL's verdict names no known cause, libcurl's text is searched for its
    // name-mismatch phrases. Only when neither phrase is found is the certificate reported as
    // untrusted; otherwise control falls to the name message below.
    default:
        if (detail.find("does not match") == std::string::npos &&
            detail.find("no alternative certificate subject name") == std::string::npos)
            return of + " is not trusted: " + trust_advice + " (" + detail + ")";
        break;
    }
    return of +
           " is for another name: put a name the certificate holds into --url; "
           "--insecure skips the check (" +
           detail + ")";
}

// What went wrong before any HTTP reply came, and what to do about it.
twnv_problem transfer_problem(const twnv_connection& conn, const cim_exchange_outcome& outcome) {
    const server_address at = server_of(conn.url);
    const std::string where = at.host + " port " + at.port;
    // The unit is singular only for exactly 1, so a timeout of 30 reads "30 seconds".
    const std::string seconds =
        conn.timeout_seconds == 1 ? "1 second" : std::to_string(conn.timeout_seconds) + " seconds";
    switch (outcome.transfer) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {"cannot find the host " + at.host + ": the name does not resolve",
                twnv_status_unreachable};
    case CURLE_COULDNT_CONNECT:
        // The saved errno tells "nothing listens there" apart from other connect failures, which
        // are reported with strerror's text.
        if (outcome.os_errno == ECONNREFUSED)
            return {"connection to " + where +
                        " refused: no CIM server listens there; check the host and port of --url",
                    twnv_status_unreachable};
        return {"cannot connect to " + where + ": " +
                    std::strerror(static_cast<int>(outcome.os_errno)),
                twnv_status_unreachable};
    case CURLE_OPERATION_TIMEDOUT:
        // connected tells a host that never answered the connect apart from one that accepted it
        // and then went quiet.
        if (!outcome.connected)
            return {"connection to " + where + " timed out after " + seconds +
                        ": the host does not answer (down, or a firewall drops the "
                        "connection); check --url, or allow longer with --timeout",
                    twnv_status_unreachable};
        return {where + " took the connection but did not answer within " + seconds +
                    "; allow longer with --timeout",
                twnv_status_unreachable};
    case CURLE_SSL_CACERT_BADFILE:
        return {"cannot use the CA certificates of --cacert " + conn.cacert, twnv_status_tls};
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
        // A TLS server drops a client that speaks plain HTTP to it without a word.
        if (!uses_https(conn.url))
            return {where +
                        " closed the connection without an HTTP reply: if it serves HTTPS, "
                        "use https:// in --url (" +
                        std::string(curl_easy_strerror(outcome.transfer)) + ")",
                    twnv_status_unreachable};
        break;
    case CURLE_SSL_CONNECT_ERROR:
        return {"the TLS handshake with " + where +
                    " failed: if it serves plain HTTP, use "
                    "http:// in --url (" +
                    (outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.transfer))
                                            : outcome.detail) +
                    ")",
                twnv_status_tls};
    default:
        break;
    }
    // Only after the specific cases above are the certificate rejections handled; everything else
    // gets libcurl's text.
    if (certificate_refused(outcome.transfer))
        return {certificate_problem(at.host, outcome), twnv_status_tls};
    const std::string detail =
        outcome.detail.empty() ? std::string(curl_easy_strerror(outcome.transfer)) : outcome.detail;
    return {"cannot talk to " + where + ": " + detail,
            is_tls_failure(outcome.transfer) ? twnv_status_tls : twnv_status_unreachable};
}

} // namespace

// The checks run in a fixed order: a transport failure first, since then there was no HTTP reply,
// then 401 and 403 as credential problems, any other non-200 status as not a CIM server, and last
// a reply that is not CIM-XML. A default twnv_problem comes back when none of these applies.
twnv_problem twnv_server_problem(const twnv_connection& conn, const cim_session& session) {
    const cim_exchange_outcome& outcome = session.last_exchange;
    if (outcome.transfer != CURLE_OK)
        return transfer_problem(conn, outcome);
    if (outcome.http_status == 401)
        return {"the server refused user " + conn.user + ": check the user name and the password",
                twnv_status_credentials};
    if (outcome.http_status == 403)
        return {"the server refused user " + conn.user + " access to the CIM operations",
                twnv_status_credentials};
    if (outcome.http_status != 200)
        return {url_without_credentials(conn.url) + " is not a CIM server (HTTP status " +
                    std::to_string(outcome.http_status) + "); check --url",
                twnv_status_server};
    if (!outcome.understood)
        return {url_without_credentials(conn.url) +
                    " is not a CIM server (the reply is not CIM-XML); check --url",
                twnv_status_server};
    return {};
}

// The first session, in order, whose last exchange failed in transport or was refused with 401 or
// 403 decides the status. Other failures, such as a non-200 status or an unreadable reply, leave
// otherwise in place. Sessions [fine, 401] give the credentials status.
int twnv_failure_status(const twnv_connection& conn, const twnv_links& links, int otherwise) {
    for (const auto& session : links.sessions) {
        const cim_exchange_outcome& outcome = session->last_exchange;
        if (outcome.transfer != CURLE_OK || outcome.http_status == 401 ||
            outcome.http_status == 403)
            return twnv_server_problem(conn, *session).status;
    }
    return otherwise;
}

// The sources are tried in this order: command line, then file, then TWNV_PASSWORD, then a prompt.
// The command-line and environment values are used as given, and an empty TWNV_PASSWORD still
// counts as set. Only the first line of the file is used, and an empty file gives an empty
// password without an error.
std::string twnv_obtain_password(const twnv_password_source& source, twnv_connection& conn) {
    if (source.on_command_line) {
        conn.password = *source.on_command_line;
        return {};
    }
    if (source.file) {
        std::ifstream in(*source.file);
        if (!in)
            return "cannot read password file " + *source.file;
        std::string line;
        std::getline(in, line);
        drop_line_end(line);
        conn.password = line;
        return {};
    }
    if (const char* env = std::getenv("TWNV_PASSWORD"); env != nullptr) {
        conn.password = env;
        return {};
    }
    // The prompt goes to stderr, so stdout keeps only twnv's own output.
    std::fprintf(stderr, "Password for %s: ", conn.user.c_str());
    std::fflush(stderr);
    std::string line;
    bool got = false;
    {
        // The block ends before got is checked, so echo is back and the newline printed before any
        // error appears.
        echo_off quiet;
        got = read_line(stdin, line);
    }
    if (!got)
        return "no password given";
    drop_line_end(line);
    conn.password = line;
    return {};
}

namespace {

// One flag drives both the peer check and the host-name check. The timeout in seconds becomes
// milliseconds for both the connect limit and the total limit: 30 gives 30000. The store is built
// on the session before the unique_ptr moves into sessions; moving it leaves the session where it
// is. Because stores and sessions grow together, index k of each belongs to the same connection.
std::string open_link(const twnv_connection& conn, twnv_links& links) {
    // Unlike twboot, twnv checks the server's certificate unless told not to,
    // and no call may wait longer than the limit the user chose.
    cim_settings settings;
    settings.verify_peer = conn.verify_peer;
    settings.verify_host = conn.verify_peer;
    settings.ca_file = conn.cacert;
    settings.connect_timeout_ms = conn.timeout_seconds * 1000;
    settings.total_timeout_ms = conn.timeout_seconds * 1000;
    // Standard output holds twnv's report or JSON document only; what the
    // server sent is never shown there.
    // The transport's own lines (source file and line, what the server sent)
    // are detail for -v; twnv's one-line error says what went wrong.
    settings.messages = links.messages;
    std::unique_ptr<cim_session> session = cim_session_open(
        cim_namespace, conn.url.c_str(), conn.user.c_str(), conn.password.c_str(), settings);
    if (!session)
        return "cannot set up the connection to " + url_without_credentials(conn.url);
    links.stores.push_back(std::make_unique<nv_store>(*session));
    links.sessions.push_back(std::move(session));
    return {};
}

} // namespace

twnv_links::twnv_links() = default;

// The first store is released on this thread and every other store on a thread of its own, and all
// threads are joined before anything is cleared. Stores are cleared before sessions because each
// store was built on a session.
twnv_links::~twnv_links() {
    // The handles are closed while their connections last, each connection's at once with
    // the others': one after another they would cost a round trip per handle of every
    // adapter.
    std::vector<std::thread> closers;
    for (size_t k = 1; k < stores.size(); k++)
        closers.emplace_back([store = stores[k].get()] { nv_memory_release(*store); });
    if (!stores.empty())
        nv_memory_release(*stores.front());
    for (std::thread& closer : closers)
        closer.join();
    stores.clear();
    sessions.clear();
}

// A port is counted under its master_port adapter. The adapter's place in adapters, modulo the
// number of stores, picks the store: with 3 stores, the adapter at index 4 uses store 1. A device
// not found in adapters, including every device before twnv_connect_more has recorded them, uses
// store 0.
size_t twnv_links::store_index(const twu_device* dev) const {
    const twu_device* adapter = dev->master_port != nullptr ? dev->master_port : dev;
    for (size_t k = 0; k < adapters.size(); k++)
        if (adapters[k] == adapter)
            return k % stores.size();
    return 0;
}

std::string twnv_connect(const twnv_connection& conn, twnv_links& links) {
    // The warning names only the host, never the user or password in the URL.
    if (!conn.verify_peer)
        std::fprintf(stderr,
                     "twnv: warning: --insecure: the server's certificate is not checked; "
                     "whoever is between here and %s can read the password and change what "
                     "is read and written\n",
                     server_of(conn.url).host.c_str());
    return open_link(conn, links);
}

std::string twnv_connect_more(const twnv_connection& conn, size_t count,
                              std::vector<const twu_device*> adapters, twnv_links& links) {
    // count is the total number of sessions wanted, not the number to add: with one open and count
    // 4, three more are opened. On the first failure the sessions opened so far stay in links, and
    // adapters is not recorded.
    while (links.sessions.size() < count)
        if (std::string e = open_link(conn, links); !e.empty())
            return e;
    links.adapters = std::move(adapters);
    return {};
}

std::string url_without_credentials(const std::string& url) {
    const size_t scheme_end = url.find("://");
    const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
    const size_t path = url.find_first_of("/?#", authority);
    const size_t at = url.rfind('@', path == std::string::npos ? url.size() : path);
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

std::string host_of_url(const std::string& url) {
    const server_address at = server_of(url);
    // When server_of could not parse the URL its host is the whole URL, credentials included, so
    // the URL without credentials is returned instead.
    return at.port == "?" ? url_without_credentials(url) : at.host;
}
