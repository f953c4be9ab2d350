#include "session.h"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include "console.h"
#include "frontend/console_messages.h"
#include "nvapi/cim_nv.h"

session::session(const twnv_options& opts) : meter(progress_wanted(opts.quiet, opts.json)) {}

// The connections close their partition handles and end after this, the
// lock last.
session::~session() {
    if (devices.devs != nullptr)
        cim_free_twu_devices(devices.devs);
}

// The lock's places as this process finds them: its user, and the
// environment's directories (XDG_RUNTIME_DIR is the system's setting,
// TWBOOT_LOCK_DIR twboot's and twnv's).
namespace {

host_lock_places lock_places_of_process() {
    host_lock_places places;
    places.euid = geteuid();
    places.lock_dir = std::getenv("TWBOOT_LOCK_DIR");
    places.xdg_runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    return places;
}

} // namespace

twnv_problem open_session(const twnv_options& opts, session& s) {
    if (opts.conn.url.empty() || opts.conn.user.empty())
        return {"--url and --user are needed to reach the adapters"};
    twnv_connection conn = opts.conn;
    s.links.progress = &s.meter;
    if (opts.verbose)
        s.links.messages = progress_meter::detail_lines(s.meter);
    if (std::string e = twnv_obtain_password(opts.password, conn); !e.empty())
        return {e};
    if (std::string e = twnv_connect(conn, s.links); !e.empty())
        return {e};
    const host_lock_request request{.program = "twnv",
                                    .prefix = "twnv: ",
                                    .timeout_seconds = opts.lock_timeout_seconds,
                                    .timeout_knob = "--lock-timeout"};
    host_lock_outcome locked =
        take_host_lock(conn.url.c_str(), resolve_host_addresses, lock_places_of_process(), request,
                       console_messages(false));
    if (!locked.error.empty())
        return {locked.error, twnv_status_lock};
    s.lock = std::move(locked.lock);
    const int count = cim_get_twu_devices(s.links.first(), &s.devices.devs);
    if (count < 0) {
        twnv_problem problem = twnv_server_problem(opts.conn, s.links.first());
        if (!problem)
            problem = {"the CIM server answered, but its adapter provider (TW_NVAPI) did not "
                       "list the adapters",
                       twnv_status_server};
        problem.why = "cannot enumerate the adapters at " + url_without_credentials(opts.conn.url) +
                      ": " + problem.why;
        return problem;
    }
    s.devices.count = count;
    // Each adapter is served by one connection; more than one adapter per
    // connection when there are fewer connections than adapters.
    std::vector<const twu_device*> adapters;
    for (int i = 0; i < count; i++)
        if (s.devices.devs[i].master_port == nullptr ||
            s.devices.devs[i].master_port == &s.devices.devs[i])
            adapters.push_back(&s.devices.devs[i]);
    // Connections take adapters in turn, the ones with the most ports (the
    // most calls) first, so that no connection is left with the long ones.
    const auto ports_of = [&](const twu_device* adapter) {
        return std::count_if(s.devices.devs, s.devices.devs + count, [&](const twu_device& dev) {
            return dev.master_port == adapter || &dev == adapter;
        });
    };
    std::stable_sort(
        adapters.begin(), adapters.end(),
        [&](const twu_device* a, const twu_device* b) { return ports_of(a) > ports_of(b); });
    const size_t wanted = std::max<size_t>(1, std::min<size_t>(opts.jobs, adapters.size()));
    if (std::string e = twnv_connect_more(conn, wanted, std::move(adapters), s.links); !e.empty())
        return {e};
    return {};
}

int write_failure_status(const write_tally& tally, size_t planned, int nothing_written) {
    if (tally.failed == 0 && tally.unverified == 0)
        return twnv_status_ok;
    return static_cast<size_t>(tally.failed) < planned ? twnv_status_partial : nothing_written;
}

int restore_status(const write_tally& tally, size_t planned, int nothing_written) {
    if (tally.failed != 0)
        out("%d of %zu partition(s) not restored\n", tally.failed, planned);
    if (tally.unverified != 0)
        out("%d of %zu partition(s) may have been restored, not verified\n", tally.unverified,
            planned);
    return write_failure_status(tally, planned, nothing_written);
}
