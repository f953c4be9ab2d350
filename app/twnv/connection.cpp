#include "connection.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <termios.h>
#include <unistd.h>

#include "utils/cim_client.h"
#include "utils/cim_nv.h"

namespace {

constexpr const char* cim_namespace = "tarnwick/cimv2";

void drop_line_end(std::string& line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
}

// The terminal as it was before echo went off. A signal handler is the only
// other reader, so it lives at file scope.
termios saved_terminal;
volatile sig_atomic_t echo_is_off = 0;

// Ctrl-C at the prompt must not leave the terminal without echo.
void restore_echo_and_reraise(int sig) {
    if (echo_is_off)
        tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    echo_is_off = 0;
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Echo goes off only while the line is read, and comes back even when the
// read fails or the user interrupts it.
struct echo_off {
    echo_off() {
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
            return;
        termios quiet = saved_terminal;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        std::signal(SIGINT, restore_echo_and_reraise);
        std::signal(SIGTERM, restore_echo_and_reraise);
        echo_is_off = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    }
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

bool read_line(std::FILE* in, std::string& line) {
    line.clear();
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        if (c == '\n')
            return true;
        line.push_back(static_cast<char>(c));
    }
    return !line.empty();
}

} // namespace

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
    std::fprintf(stderr, "Password for %s: ", conn.user.c_str());
    std::fflush(stderr);
    std::string line;
    bool got = false;
    {
        echo_off quiet;
        got = read_line(stdin, line);
    }
    if (!got)
        return "no password given";
    drop_line_end(line);
    conn.password = line;
    return {};
}

std::string twnv_connect(const twnv_connection& conn) {
    // Unlike twboot, twnv checks the server's certificate unless told not to,
    // and no call may wait longer than the limit the user chose.
    cim_settings settings;
    settings.verify_peer = conn.verify_peer;
    settings.verify_host = conn.verify_peer;
    settings.ca_file = conn.cacert;
    settings.connect_timeout_ms = conn.timeout_seconds * 1000;
    settings.total_timeout_ms = conn.timeout_seconds * 1000;
    if (cim_nv_init_with(cim_namespace, conn.url.c_str(), conn.user.c_str(), conn.password.c_str(),
                         settings) != 0)
        return "cannot set up the connection to " + url_without_credentials(conn.url);
    return {};
}

void twnv_disconnect() {
    cim_nv_cleanup();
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
