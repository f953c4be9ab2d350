// twsim: a CIM-XML server with the TW_NVAPI provider over simulated Tarnwick adapters.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include <nlohmann/json.hpp>

#include "call_log.h"
#include "faults.h"
#include "host.h"
#include "options.h"
#include "provider.h"
#include "server.h"
#include "store.h"

namespace {

using namespace twsim;

// Setup problems (bad options, unreadable or invalid host or faults file, state directory, log,
// certificate) exit with 2; failing to bind or to serve exits with 1.
constexpr int kExitUsage = 2;
constexpr int kExitRuntime = 1;

int complain(int status, const std::string& message) {
    std::fprintf(stderr, "twsim: %s\n", message.c_str());
    return status;
}

// Reads the whole file in binary mode so the parser sees it byte for byte; nothing is returned
// only when the file cannot be opened, and an empty file comes back as an empty string.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A host file takes precedence over the preset; either way the parser's message is prefixed with
// its origin, giving for example "preset NAME: adapters[1].ports[0].mac: not a MAC address".
std::optional<host> load_host(const options& o, std::string& error) {
    std::optional<std::string> text;
    std::string origin;
    if (o.host_file) {
        origin = "host description " + o.host_file->string();
        text = read_text_file(*o.host_file);
        if (!text) {
            error = "cannot read " + origin;
            return std::nullopt;
        }
    } else {
        origin = "preset " + o.preset;
        text = preset_text(o.preset);
        if (!text) {
            error = "unknown preset " + o.preset + " (try --list-presets)";
            return std::nullopt;
        }
    }
    auto h = host_from_text(*text, error);
    if (!h)
        error = origin + ": " + error;
    return h;
}

std::optional<fault_plan> load_faults(const std::filesystem::path& path, std::string& error) {
    const auto text = read_text_file(path);
    if (!text) {
        error = "cannot read faults file " + path.string();
        return std::nullopt;
    }
    auto plan = fault_plan::from_text(*text, error);
    if (!plan)
        error = "faults file " + path.string() + ": " + error;
    return plan;
}

// The stream is checked after close() so a failed final flush also counts; an empty PEM is
// reported as a failure too, though the file has already been created or truncated by then.
bool write_certificate(const sim_server& server, const std::filesystem::path& path,
                       std::string& error) {
    const std::string pem = server.certificate_pem();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << pem;
    out.close();
    if (pem.empty() || !out) {
        error = "cannot write the certificate to " + path.string();
        return false;
    }
    return true;
}

// Waits for SIGINT or SIGTERM and stops the server.
void watch_signals(sigset_t signals, sim_server* server) {
    int signal_number = 0;
    // sigwait only receives these signals because main blocks them before any other thread exists;
    // the signal number is not examined, so SIGINT and SIGTERM stop the server alike.
    sigwait(&signals, &signal_number);
    server->stop();
}

} // namespace

int main(int argc, char** argv) {
    // Whole-partition replies allocate and free buffers of some 100 KiB per request; keeping
    // them in the heap instead of mapping and unmapping them each time triples the rate of
    // such replies.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // A high trim threshold keeps freed heap memory from being handed back to the system after
    // each large reply, which would otherwise undo the gain above.
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::string error;
    const auto opts = parse_options(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!opts)
        return complain(kExitUsage, error + "\nTry 'twsim --help'.");

    // Every action but serve finishes here, before any host is loaded.
    switch (opts->what) {
    case options::action::help:
        std::fputs(kUsage, stdout);
        return 0;
    case options::action::version:
        std::printf("twsim %s\n", TWBOOT_VERSION);
        return 0;
    case options::action::list_presets:
        for (const auto& name : preset_names())
            std::printf("%s\n", name.c_str());
        return 0;
    case options::action::print_preset: {
        const auto text = preset_text(opts->preset);
        if (!text)
            return complain(kExitUsage, "unknown preset " + opts->preset);
        std::printf("%s\n", nlohmann::json::parse(*text).dump(2).c_str());
        return 0;
    }
    case options::action::serve:
        break;
    }

    auto h = load_host(*opts, error);
    if (!h)
        return complain(kExitUsage, error);

    // Without a faults file, a default-constructed plan is used.
    std::optional<fault_plan> faults = opts->faults_file ? load_faults(*opts->faults_file, error)
                                                         : std::optional<fault_plan>(std::in_place);
    if (!faults)
        return complain(kExitUsage, error);

    // Without a state directory the store is built from the host alone; with one, open() may reset
    // its contents when reset_state is set.
    std::optional<partition_store> store =
        opts->state_dir ? partition_store::open(*h, *opts->state_dir, opts->reset_state, error)
                        : partition_store(*h);
    if (!store)
        return complain(kExitUsage, error);

    std::optional<call_log> log =
        opts->log_file ? call_log::open(*opts->log_file, error) : std::nullopt;
    // The log is optional, so only a requested log that failed to open is an error.
    if (opts->log_file && !log)
        return complain(kExitUsage, error);

    // Copied before the host is moved into the provider, after which h can no longer be read.
    const std::string host_name = h->name;
    const size_t adapters = h->adapters.size();
    const size_t ports = h->ports.size();
    provider prov(std::move(*h), std::move(*store));
    // The server keeps references to prov, faults and log; being declared earlier, they are
    // destroyed after it.
    sim_server server(prov, *faults, log ? &*log : nullptr, opts->server);

    // Signals go to the watcher thread only; every thread started later inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // A bind failure is a runtime error (status 1), unlike the setup errors above.
    if (!server.bind(error))
        return complain(kExitRuntime, error);
    // Written before twsim announces itself, so a client that waits for the announcement
    // finds the whole file.
    if (opts->cert_out && !write_certificate(server, *opts->cert_out, error))
        return complain(kExitUsage, error);
    std::thread watcher(watch_signals, signals, &server);

    std::printf("twsim: serving %s (host %s: %zu adapters, %zu ports; user %s)\n",
                server.url().c_str(), host_name.c_str(), adapters, ports,
                opts->server.user.c_str());
    // Flushed explicitly because stdout may be a pipe with full buffering, and a waiting client
    // would otherwise not see the line.
    std::fflush(stdout);
    // Blocks until the watcher calls stop() or serving fails.
    const bool served = server.serve();
    // The watcher must be done with the server before it goes away; when serving ended for
    // another reason it is still waiting, and this wakes it.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    if (!served)
        return complain(kExitRuntime, "serving " + server.url() + " failed");
    return 0;
}
