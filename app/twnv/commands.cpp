/*
 * Implements the list, show, backup, diff, restore and decode commands, each returning a
 * twnv_status code. The live commands open a session, pick ports with read_live or
 * match_live_ports, and capture a snapshot of adapters, ports and partitions through the session's
 * links; list and show print it as a table or JSON, backup writes it to a directory, and diff
 * compares it with a backup. Restore loads and checks a backup and matches it to the server's
 * adapters by serial and device id; with named ports or a partial backup it hands over to the
 * per-port settings restore, otherwise it plans the partitions that differ, shows the setting
 * changes they bring, asks for confirmation and writes them with one thread per connection. Decode
 * reads a lone partition file and, when a manifest sits beside it, takes the file's kind, port and
 * adapter from the backup.
 */
#include "commands.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "apply.h"
#include "backup_dir.h"
#include "base/utils.h"
#include "console.h"
#include "frontend/console_messages.h"
#include "nvstore/dynamic_cfg.h"
#include "nvstore/nv_memory.h"
#include "session.h"
#include "settings.h"
#include "tlv/tlv_partition.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The current time in UTC as YYYY-MM-DDTHH:MM:SSZ; gmtime_r fills a local tm, so concurrent
// callers share no static buffer, and the 20 characters plus terminator fit the 32-byte buffer.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace

namespace {

// A port selection error keeps twnv_problem's default status; a capture error gets its status from
// twnv_failure_status with the server status as fallback. The URL is stored without credentials,
// so a password in it never reaches the snapshot.
twnv_problem read_live(const twnv_options& opts, session& s, const capture_plan& plan,
                       snapshot& snap) {
    std::vector<twu_device*> selected;
    if (std::string e = select_ports(s.devices, opts.ports, selected); !e.empty())
        return {e};
    snap.time = utc_now();
    snap.url = url_without_credentials(opts.conn.url);
    if (std::string e = capture_live(s.links, selected, plan, snap); !e.empty())
        return {e, twnv_failure_status(opts.conn, s.links, twnv_status_server)};
    return {};
}

// Both identifiers are written as hexadecimal with 8 digits; a missing subtype becomes JSON null.
json identity_json(const adapter_record& a) {
    return {{"serial", a.serial},
            {"family", family_name(a.pci_device_id)},
            {"pci_device_id", hex_id(a.pci_device_id, 8)},
            {"pci_subsystem_id", hex_id(a.pci_subsystem_id, 8)},
            {"mcfw_subtype", a.mcfw_subtype ? json(*a.mcfw_subtype) : json(nullptr)},
            {"firmware_version", a.firmware_version}};
}

// Whether the user named this port, by interface name or by MAC address in
// any spelling twboot accepts.
bool port_named(const port_record& port, const std::string& name) {
    if (name == port.netif)
        return true;
    // Sized for a 17-character normalised address plus its terminator; a name that is not a MAC
    // address makes normalise_mac_addr return null, so it can match by interface name only.
    char normal[18];
    return normalise_mac_addr(name.c_str(), normal) != nullptr && port.mac == normal;
}

// The backup's ports on the server, each checked to belong to the adapter
// the backup was taken from. The reason on failure.
std::string match_live_ports(const snapshot& backup, const device_list& devices,
                             const port_selection& sel, snapshot& wanted,
                             std::vector<twu_device*>& live_ports) {
    // Every named port must be somewhere in the backup; this fails before any adapter is looked at
    // on the server.
    for (const std::string& name : sel.names) {
        const bool known = std::any_of(
            backup.adapters.begin(), backup.adapters.end(), [&](const adapter_record& a) {
                return std::any_of(a.ports.begin(), a.ports.end(),
                                   [&](const port_record& p) { return port_named(p, name); });
            });
        if (!known)
            return "port " + name + " is not in the backup";
    }
    for (const adapter_record& adapter : backup.adapters) {
        // An adapter is taken whole once any of its ports is named (or nothing is named), so all
        // its ports are then matched, not only the named ones.
        const bool chosen =
            sel.names.empty() ||
            std::any_of(adapter.ports.begin(), adapter.ports.end(), [&](const port_record& p) {
                return std::any_of(sel.names.begin(), sel.names.end(),
                                   [&](const std::string& name) { return port_named(p, name); });
            });
        if (!chosen)
            continue;
        for (const port_record& port : adapter.ports) {
            twu_device* dev = find_device(devices, port.netif);
            // Virtual functions come and go with the adapter's settings and
            // hold no partition of their own.
            if (dev == nullptr && port.virtual_function)
                continue;
            if (dev == nullptr)
                return "port " + port.netif + " of the backup is not on the server";
            // Serial and device id belong to the adapter, which the first port (master) carries; a
            // port without a master is taken as its own.
            const twu_device* master = dev->master_port != nullptr ? dev->master_port : dev;
            if (adapter.serial != master->serial_number ||
                adapter.pci_device_id != master->pci_device_id)
                return "identity mismatch on " + port.netif + ": the backup is of adapter " +
                       adapter.serial + " (device " + hex_id(adapter.pci_device_id, 8) +
                       "), the server has " + master->serial_number + " (device " +
                       hex_id(master->pci_device_id, 8) + ")";
            live_ports.push_back(dev);
        }
        // The whole record goes into `wanted`, partitions included, for every chosen adapter.
        wanted.adapters.push_back(adapter);
    }
    // With nothing named every adapter is chosen, and each named port is known to be in some
    // adapter, so this is reached only for a backup without adapters.
    if (wanted.adapters.empty())
        return "the backup holds no adapter";
    return {};
}

bool is_dynamic(part_kind kind) {
    return kind == part_kind::dynamic_cfg || kind == part_kind::dynamic_cfg_defaults;
}

// The first partition of the same kind and port; an adapter-wide partition has an empty port on
// both sides.
const partition_image* counterpart(const adapter_record& adapter, const partition_image& part) {
    for (const partition_image& p : adapter.partitions)
        if (p.kind == part.kind && p.port == part.port)
            return &p;
    return nullptr;
}

// Both serial and device id must match, so a different model with the same serial is not taken.
const adapter_record* adapter_by_serial(const snapshot& snap, const adapter_record& like) {
    for (const adapter_record& a : snap.adapters)
        if (a.serial == like.serial && a.pci_device_id == like.pci_device_id)
            return &a;
    return nullptr;
}

} // namespace

namespace {

// The pointers reach into the backup and live snapshots, which must outlive the steps. dev is null
// when no port of the adapter was found on the server.
struct restore_step {
    const adapter_record* backup_adapter;
    const partition_image* wanted; // the backup's bytes
    const partition_image* live;   // what the adapter held when read
    twu_device* dev;               // the port the partition is reached through
};

// How one partition's restore ended, and why when not written.
struct restore_report {
    write_outcome outcome = write_outcome::failed;
    std::string problem;
};

// Writes one partition through the verified write, which reads it again
// first (another writer may have changed it since it was read; writing over
// that would lose their change silently) and reads it back after.
restore_report restore_one(const twnv_links& links, const restore_step& step) {
    const std::string name = describe_partition(*step.backup_adapter, *step.wanted);
    // A copy, so that rewriting its generation leaves the backup's bytes as loaded.
    std::vector<uint8_t> image = step.wanted->bytes;
    if (is_dynamic(step.wanted->kind)) {
        // The firmware takes the copy with the highest generation.
        const uint32_t live_generation =
            tlv_get_partition_generation(step.live->bytes.data(), step.live->bytes.size());
        if (dynamic_cfg_set_generation(image.data(), image.size(), live_generation + 1) != 0)
            return {write_outcome::failed,
                    name + ": the backup's image is not a valid partition; nothing written"};
    }
    // The live bytes are passed as what the partition is expected to hold, for write_partition's
    // read-again check.
    const write_outcome outcome =
        write_partition(links, step.dev, step.wanted->kind, image, step.live->bytes);
    switch (outcome) {
    case write_outcome::written:
        return {outcome, {}};
    case write_outcome::changed:
        return {outcome,
                name + ": changed on the adapter since it was read; nothing written, run again"};
    case write_outcome::mismatch:
        return {outcome, name + ": read back differs from what was written"};
    case write_outcome::unverified:
        return {outcome, name + ": " + unverified_write_text};
    // Falls through to the final return, which also covers any outcome outside the enum.
    case write_outcome::failed:
        break;
    }
    return {outcome,
            name + ": write failed; the partition may hold the old or a partial configuration"};
}

partition_image guess_partition(const fs::path& path, std::vector<uint8_t> bytes) {
    partition_image part;
    part.file = path.filename().string();
    part.bytes = std::move(bytes);
    // A file starting with these four bytes is taken as a dynamic configuration; any other file,
    // including one shorter than four bytes, as a boot-ROM configuration.
    part.kind = part.bytes.size() >= 4 && part.bytes[0] == 0x7A && part.bytes[1] == 0xDA &&
                        part.bytes[2] == 0x3C && part.bytes[3] == 0x7A
                    ? part_kind::dynamic_cfg
                    : part_kind::bootrom_cfg;
    return part;
}

// The port's settings that a partition of `kind` holds: a boot-ROM file
// shows what its block says, not the adapter's dynamic configuration.
port_settings held_in(port_settings p, part_kind kind) {
    const bool block = kind == part_kind::bootrom_cfg || kind == part_kind::bootrom_cfg_defaults;
    // Boot-ROM kinds keep the settings stored in the block, every other kind keeps the rest; p is
    // a copy, so the caller's settings stay whole.
    std::erase_if(p.settings, [&](const setting& s) { return s.in_block != block; });
    return p;
}

// The settings twboot's report shows under "settings"; the ones it hides, which
// the adapter holds all the same, under "hidden_settings". An apply of the
// document reads "settings" only.
void put_settings(json& entry, const std::vector<setting>& settings) {
    json shown = json::object();
    json hidden = json::object();
    // Keyed by name, so a second setting of the same name overwrites the first.
    for (const setting& s : settings)
        (s.shown ? shown : hidden)[s.name] = s.value;
    entry["settings"] = shown;
    entry["hidden_settings"] = hidden;
}

json settings_json(const port_settings& p) {
    json entry = {{"interface", p.port}, {"state", port_state_name(p.state)}};
    put_settings(entry, p.settings);
    return entry;
}

void print_setting(const char* indent, const setting& s) {
    out("%s%s=%s%s\n", indent, s.name.c_str(), s.value.c_str(), s.shown ? "" : " (hidden)");
}

// The adapter's own settings, as its first port with readable settings has
// them, and each port's settings apart from those. A port whose value of an
// adapter-wide setting differs from the adapter's keeps it, so that nothing
// read is hidden.
struct shown_adapter {
    std::vector<setting> adapter;
    std::vector<port_settings> ports;
};

// Ports in `all` that do not belong to this adapter are skipped. The adapter-wide settings come
// from the first port whose state is ok; ports before it keep all their settings, because the
// adapter list is still empty then, and if no port is ok every port keeps everything. A port's
// adapter-wide setting is dropped only when name, value and shown flag all equal the adapter's:
// with X=1 taken from eth0, eth1 holding X=2 keeps it.
shown_adapter split_settings(const adapter_record& a, const std::vector<port_settings>& all) {
    shown_adapter shown;
    bool first = true;
    for (const port_settings& p : all) {
        if (std::none_of(a.ports.begin(), a.ports.end(),
                         [&](const port_record& r) { return r.netif == p.port; }))
            continue;
        if (first && p.state == port_state::ok) {
            first = false;
            for (const setting& s : p.settings)
                if (s.adapter_wide)
                    shown.adapter.push_back(s);
        }
        port_settings own = p;
        std::erase_if(own.settings, [&](const setting& s) {
            return s.adapter_wide &&
                   std::any_of(shown.adapter.begin(), shown.adapter.end(), [&](const setting& a_s) {
                       return a_s.name == s.name && a_s.value == s.value && a_s.shown == s.shown;
                   });
        });
        shown.ports.push_back(own);
    }
    return shown;
}

} // namespace

int twnv_list(const twnv_options& opts) {
    session s(opts);
    snapshot snap;
    if (const twnv_problem p = open_session(opts, s)) {
        error_line(p.why);
        return p.status;
    }
    capture_plan plan;
    // Listing needs no boot-ROM data and no write follows this read.
    plan.bootrom = false;
    plan.writes_follow = false;
    if (const twnv_problem p = read_live(opts, s, plan, snap); p) {
        error_line(p.why);
        return p.status;
    }
    json ports = json::array();
    for (const adapter_record& a : snap.adapters)
        for (const port_record& p : a.ports) {
            json row = {{"interface", p.netif},
                        {"mac", p.mac},
                        {"adapter", a.serial},
                        {"family", family_name(a.pci_device_id)},
                        {"port_index", p.port_index},
                        {"first_port", p.master},
                        {"virtual_function", p.virtual_function},
                        {"bootrom", p.bootrom},
                        {"mcfw_subtype", a.mcfw_subtype ? json(*a.mcfw_subtype) : json(nullptr)},
                        {"firmware_version", a.firmware_version}};
            ports.push_back(row);
        }
    // A host without adapters is told apart from one whose list was printed,
    // by the status: a script's loop over hosts needs no parsing for it.
    const int status = ports.empty() ? twnv_status_none_found : twnv_status_ok;
    if (ports.empty()) {
        error_line("no Tarnwick adapters at " + host_of_url(opts.conn.url));
    }
    if (opts.json) {
        print_json({{"format", 1}, {"ports", ports}});
        return status;
    }
    if (ports.empty())
        return status;
    // The widths match the row format below; a value longer than its width pushes the later
    // columns right.
    out("%-16s %-17s %-24s %-8s %4s %-5s %-3s %-7s %7s %s\n", "INTERFACE", "MAC", "ADAPTER",
        "FAMILY", "PORT", "FIRST", "VF", "BOOTROM", "SUBTYPE", "FIRMWARE");
    for (const json& r : ports) {
        const std::string subtype =
            r["mcfw_subtype"].is_null() ? "-" : std::to_string(r["mcfw_subtype"].get<uint32_t>());
        out("%-16s %-17s %-24s %-8s %4u %-5s %-3s %-7s %7s %s\n",
            r["interface"].get<std::string>().c_str(), r["mac"].get<std::string>().c_str(),
            r["adapter"].get<std::string>().c_str(), r["family"].get<std::string>().c_str(),
            r["port_index"].get<unsigned>(), r["first_port"].get<bool>() ? "yes" : "no",
            r["virtual_function"].get<bool>() ? "yes" : "no",
            r["bootrom"].get<bool>() ? "yes" : "no", subtype.c_str(),
            r["firmware_version"].get<std::string>().c_str());
    }
    // The list is not empty here, so this equals `status`.
    return twnv_status_ok;
}

int twnv_show(const twnv_options& opts) {
    session s(opts);
    snapshot snap;
    if (const twnv_problem p = open_session(opts, s)) {
        error_line(p.why);
        return p.status;
    }
    // Only writes_follow is set; every other plan field keeps its default.
    if (const twnv_problem p = read_live(opts, s, capture_plan{.writes_follow = false}, snap); p) {
        error_line(p.why);
        return p.status;
    }
    // Computed once for all adapters; split_settings picks each adapter's ports out of it.
    const std::vector<port_settings> all = settings_of(snap);
    if (opts.json) {
        json adapters = json::array();
        for (const adapter_record& a : snap.adapters) {
            const shown_adapter shown = split_settings(a, all);
            json entry = identity_json(a);
            put_settings(entry, shown.adapter);
            json ports = json::array();
            for (const port_settings& p : shown.ports)
                ports.push_back(settings_json(p));
            entry["ports"] = ports;
            adapters.push_back(entry);
        }
        print_json({{"format", 1}, {"adapters", adapters}});
        return twnv_status_ok;
    }
    for (const adapter_record& a : snap.adapters) {
        const shown_adapter shown = split_settings(a, all);
        out("adapter %s (%s %s, subsystem %s, firmware %s):\n", a.serial.c_str(),
            family_name(a.pci_device_id), hex_id(a.pci_device_id, 8).c_str(),
            hex_id(a.pci_subsystem_id, 8).c_str(), a.firmware_version.c_str());
        for (const setting& v : shown.adapter)
            print_setting("  ", v);
        for (const port_settings& p : shown.ports) {
            if (p.state == port_state::ok)
                out("  %s:\n", p.port.c_str());
            else
                out("  %s: %s\n", p.port.c_str(), port_state_name(p.state));
            for (const setting& v : p.settings)
                print_setting("    ", v);
        }
    }
    return twnv_status_ok;
}

int twnv_backup(const twnv_options& opts) {
    // Both checks come before any connection is made; write_backup also needs `dir` to be absent.
    if (opts.output_dir.empty()) {
        error_line("backup needs -o DIR");
        return twnv_status_error;
    }
    if (fs::exists(opts.output_dir)) {
        error_line(opts.output_dir + " already exists; a backup is never written over another");
        return twnv_status_error;
    }
    // Only partial directories unchanged since well before this moment are removed, so a backup
    // running now is not touched.
    for (const fs::path& left : remove_interrupted_backups(opts.output_dir, std::time(nullptr)))
        error_line("removed " + left.string() + ", left by an interrupted backup");
    session s(opts);
    snapshot snap;
    if (const twnv_problem p = open_session(opts, s)) {
        error_line(p.why);
        return p.status;
    }
    capture_plan plan;
    // Factory-default partitions are captured only when asked for; the count below includes them
    // then.
    plan.factory_defaults = opts.with_factory_defaults;
    plan.writes_follow = false;
    if (const twnv_problem p = read_live(opts, s, plan, snap); p) {
        error_line(p.why + "; no backup written");
        return p.status;
    }
    if (std::string e = write_backup(snap, opts.output_dir); !e.empty()) {
        error_line(e);
        return twnv_status_error;
    }
    size_t count = 0;
    for (const adapter_record& a : snap.adapters)
        count += a.partitions.size();
    out("backed up %zu partitions of %zu adapters to %s\n", count, snap.adapters.size(),
        opts.output_dir.c_str());
    return twnv_status_ok;
}

int twnv_diff(const twnv_options& opts) {
    // One directory compares it with the server; two compare the backups with each other and never
    // connect.
    if (opts.operands.empty() || opts.operands.size() > 2) {
        error_line("diff takes a backup directory, or two");
        return twnv_status_error;
    }
    snapshot before;
    if (std::string e = load_backup(opts.operands[0], before); !e.empty()) {
        error_line(e);
        return twnv_status_error;
    }
    snapshot after;
    std::string after_label;
    // Constructed in both cases but opened only when the server is one side.
    session s(opts);
    if (opts.operands.size() == 2) {
        if (std::string e = load_backup(opts.operands[1], after); !e.empty()) {
            error_line(e);
            return twnv_status_error;
        }
        after_label = opts.operands[1];
    } else {
        if (const twnv_problem p = open_session(opts, s)) {
            error_line(p.why);
            return p.status;
        }
        snapshot wanted;
        std::vector<twu_device*> live_ports;
        if (std::string e = match_live_ports(before, s.devices, opts.ports, wanted, live_ports);
            !e.empty()) {
            error_line(e);
            return twnv_status_error;
        }
        // Only the adapters chosen by -i (all of them if none) are compared, so adapters left out
        // do not show as removed.
        before = wanted;
        if (std::string e =
                capture_live(s.links, live_ports, capture_plan{.writes_follow = false}, after);
            !e.empty()) {
            error_line(e);
            return twnv_failure_status(opts.conn, s.links, twnv_status_server);
        }
        after_label = url_without_credentials(opts.conn.url);
    }
    // Both sides are turned into settings the same way, so a change is a setting whose value
    // differs between them.
    const auto changes = diff_settings(settings_of(before), settings_of(after));
    // Bytes that differ are a difference even where no setting explains them.
    const auto unexplained = unexplained_differences(before, after, changes);
    if (opts.json)
        print_json(diff_json(changes, unexplained));
    else
        out("%s", diff_text(opts.operands[0], after_label, changes, unexplained).c_str());
    // Scripts can tell "same" from "different" by the status alone.
    return changes.empty() && unexplained.empty() ? twnv_status_ok : twnv_status_different;
}

namespace {

// Every partition of the backup that holds something other than the live
// adapter, or the reason the backup cannot be restored over it.
std::string plan_restore(const snapshot& backup, const snapshot& live, const device_list& devices,
                         std::vector<restore_step>& steps) {
    // Fails on the first partition with no counterpart or another size, before the caller writes
    // anything; the steps gathered so far are then unused. Factory-default partitions are never
    // written.
    for (const adapter_record& a : backup.adapters) {
        const adapter_record* live_adapter = adapter_by_serial(live, a);
        for (const partition_image& part : a.partitions) {
            if (is_factory_default(part.kind))
                continue;
            const partition_image* now =
                live_adapter != nullptr ? counterpart(*live_adapter, part) : nullptr;
            if (now == nullptr)
                return describe_partition(a, part) + " is not on the adapter";
            if (now->bytes.size() != part.bytes.size())
                return describe_partition(a, part) + " has another size on the adapter";
            // A dynamic configuration that differs only in its generation counts as the same,
            // since each write changes the generation.
            const bool same = is_dynamic(part.kind)
                                  ? dynamic_cfg_same_but_generation(now->bytes, part.bytes)
                                  : now->bytes == part.bytes;
            if (same)
                continue;
            twu_device* dev = nullptr;
            // A port-specific partition is reached only through its own port; an adapter-wide one
            // through the first port of the record that the server has.
            for (const port_record& p : a.ports)
                if (dev == nullptr && (part.port.empty() || p.netif == part.port))
                    dev = find_device(devices, p.netif);
            steps.push_back({&a, &part, now, dev});
        }
    }
    return {};
}

// Writes each planned partition and says how each ended.
// Writes the steps whose partitions connection `k` serves, in their order.
void restore_over(const twnv_links& links, size_t k, const std::vector<restore_step>& steps,
                  std::vector<restore_report>& reports) {
    // Every thread walks all the steps and writes only those whose port its connection serves, so
    // each report slot is filled by one thread. Steps without a port are reported by connection 0
    // alone; `reports` is sized beforehand, so no thread resizes it.
    for (size_t i = 0; i < steps.size(); i++) {
        const restore_step& step = steps[i];
        const std::string name = describe_partition(*step.backup_adapter, *step.wanted);
        if (step.dev == nullptr) {
            if (k == 0)
                reports[i] = {write_outcome::failed, name + ": no port reaches it"};
            continue;
        }
        if (links.store_index(step.dev) != k)
            continue;
        reports[i] = restore_one(links, step);
        if (links.progress != nullptr)
            links.progress->done(name);
    }
}

write_tally run_restore(const twnv_links& links, const std::vector<restore_step>& steps) {
    // Every connection writes its own adapters at once with the others; what
    // happened is told afterwards in the steps' order, the same whatever the
    // timing was.
    std::vector<restore_report> reports(steps.size());
    if (links.progress != nullptr)
        links.progress->begin("writing partitions", steps.size());
    // Connections 1 and up get a thread each; connection 0 is served on this thread, and all
    // threads are joined before the reports are read.
    std::vector<std::thread> writers;
    for (size_t k = 1; k < links.stores.size(); k++)
        writers.emplace_back(restore_over, std::cref(links), k, std::cref(steps),
                             std::ref(reports));
    restore_over(links, 0, steps, reports);
    for (std::thread& writer : writers)
        writer.join();
    if (links.progress != nullptr)
        links.progress->finish();

    // Written partitions count in neither field; a step left unwritten keeps its report's default,
    // failed.
    write_tally tally;
    for (size_t i = 0; i < steps.size(); i++) {
        const std::string name = describe_partition(*steps[i].backup_adapter, *steps[i].wanted);
        const restore_report& r = reports[i];
        if (r.outcome == write_outcome::written) {
            out("restored %s (read back identical)\n", name.c_str());
        } else if (r.outcome == write_outcome::unverified) {
            out("MAY HAVE RESTORED %s (not verified)\n", name.c_str());
            error_line(r.problem);
            tally.unverified++;
        } else {
            out("FAILED %s\n", r.problem.c_str());
            error_line("not restored: " + r.problem);
            tally.failed++;
        }
    }
    // Flushed so these lines come before anything the caller writes to the error stream.
    std::fflush(stdout);
    return tally;
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& w : words)
        text.append(text.empty() ? "" : ",").append(w);
    return text;
}

const twu_device* adapter_of(const twu_device* dev) {
    return dev->master_port != nullptr ? dev->master_port : dev;
}

// The backup's ports when it holds only some of the physical ports its
// adapters have on the server (it was taken with -i); empty when it holds
// them all. Virtual functions come and go with the settings and do not count.
std::vector<std::string> ports_of_partial_backup(const snapshot& backup,
                                                 const device_list& devices) {
    // Collects the backup's physical ports and marks the backup partial when a physical port of
    // one of its adapters, found by serial, is on the server but not in the backup. With eth0 and
    // eth1 on the server and only eth0 in the backup, the result is {"eth0"}.
    bool partial = false;
    std::vector<std::string> ports;
    for (const adapter_record& a : backup.adapters) {
        for (const port_record& p : a.ports)
            if (!p.virtual_function)
                ports.push_back(p.netif);
        for (int i = 0; i < devices.count; i++) {
            const twu_device& dev = devices.devs[i];
            if (adapter_of(&dev)->serial_number != a.serial || twu_maybe_vf(&dev))
                continue;
            partial = partial ||
                      std::none_of(a.ports.begin(), a.ports.end(),
                                   [&](const port_record& p) { return p.netif == dev.netif_name; });
        }
    }
    return partial ? ports : std::vector<std::string>{};
}

// Every port on the server of the adapters the given ports belong to.
std::vector<twu_device*> every_port_of_adapters(const device_list& devices,
                                                const std::vector<twu_device*>& some) {
    // Adapters are compared by their first port's device, so ports of other adapters are left out;
    // virtual functions of the adapters are included, in the device list's order.
    std::vector<twu_device*> ports;
    for (int i = 0; i < devices.count; i++) {
        const twu_device* adapter = adapter_of(&devices.devs[i]);
        if (std::any_of(some.begin(), some.end(),
                        [&](const twu_device* dev) { return adapter_of(dev) == adapter; }))
            ports.push_back(&devices.devs[i]);
    }
    return ports;
}

// The live adapters as the restore will leave them.
snapshot with_partitions_restored(const snapshot& live, const std::vector<restore_step>& steps) {
    // Matched by serial, kind and port; the backup's bytes go in as stored, without the generation
    // restore_one gives them.
    snapshot restored = live;
    for (adapter_record& a : restored.adapters)
        for (partition_image& part : a.partitions)
            for (const restore_step& step : steps)
                if (step.backup_adapter->serial == a.serial && step.wanted->kind == part.kind &&
                    step.wanted->port == part.port)
                    part.bytes = step.wanted->bytes;
    return restored;
}

// A partition is judged by the layout of the family it is for, so only once
// the adapter is known to be the one the backup was taken from.
std::string check_partitions(const snapshot& backup) {
    // Returns the first partition that does not validate; factory-default partitions are not
    // checked.
    for (const adapter_record& a : backup.adapters)
        for (const partition_image& part : a.partitions)
            if (!is_factory_default(part.kind) && !partition_validates(part, a.pci_device_id))
                return describe_partition(a, part) + " in " + part.file + " does not validate";
    return {};
}

} // namespace

int twnv_restore(const twnv_options& opts) {
    if (opts.operands.size() != 1) {
        error_line("restore takes one backup directory");
        return twnv_status_error;
    }
    snapshot loaded;
    // Every file of the backup is checked before any connection is opened.
    if (std::string e = load_backup(opts.operands[0], loaded); !e.empty()) {
        error_line("refused: " + e);
        return twnv_status_error;
    }
    session s(opts);
    if (const twnv_problem p = open_session(opts, s)) {
        error_line(p.why);
        return p.status;
    }
    snapshot backup;
    std::vector<twu_device*> live_ports;
    std::string refusal = match_live_ports(loaded, s.devices, opts.ports, backup, live_ports);
    // Partitions are validated only after the adapters matched, since the family's layout is known
    // only then.
    if (refusal.empty())
        refusal = check_partitions(backup);
    if (!refusal.empty()) {
        error_line("refused: " + refusal);
        return twnv_status_error;
    }
    // The backup's adapters found on the server are all that is used from here.
    loaded = snapshot{};
    // Named ports get their settings back one by one; the adapter-wide
    // partitions also hold the other ports' settings.
    if (!opts.ports.names.empty())
        return restore_ports_by_settings(opts, s.links, backup, live_ports, s.devices);
    // A backup of some ports of an adapter is restored the same way: its
    // whole partitions would also bring back old settings of the ports it
    // left out.
    if (const std::vector<std::string> ports = ports_of_partial_backup(backup, s.devices);
        !ports.empty()) {
        out("the backup holds only some ports of its adapters: restoring the settings of %s\n",
            joined(ports).c_str());
        twnv_options by_port = opts;
        by_port.ports.names = ports;
        return restore_ports_by_settings(by_port, s.links, backup, live_ports, s.devices);
    }
    snapshot live;
    // Every port of the adapters is read, so the settings diff covers ports the backup does not
    // list.
    if (std::string e = capture_live(s.links, every_port_of_adapters(s.devices, live_ports),
                                     capture_plan{}, live);
        !e.empty()) {
        error_line(e + "; nothing written");
        return twnv_failure_status(opts.conn, s.links, twnv_status_server);
    }
    std::vector<restore_step> steps;
    if (std::string e = plan_restore(backup, live, s.devices, steps); !e.empty()) {
        error_line("refused: " + e);
        return twnv_status_error;
    }

    // What the writes change, read from the adapters as they will be: every
    // setting of every port the written partitions hold, not only the ports
    // the backup lists.
    const snapshot restored = with_partitions_restored(live, steps);
    // Shows the effect of the writes on the live adapters before anything is written, also in a
    // dry run.
    const auto changes = diff_settings(settings_of(live), settings_of(restored));
    const auto unexplained = unexplained_differences(live, restored, changes);
    out("%s",
        diff_text(url_without_credentials(opts.conn.url), opts.operands[0], changes, unexplained)
            .c_str());
    // The differences are printed first, so an empty plan still shows nothing would change.
    if (steps.empty()) {
        out("nothing to restore: the adapters hold what the backup holds\n");
        return twnv_status_ok;
    }
    for (const restore_step& step : steps)
        out("to write: %s\n", describe_partition(*step.backup_adapter, *step.wanted).c_str());
    if (opts.dry_run) {
        out("dry run: nothing written\n");
        return twnv_status_ok;
    }
    std::fflush(stdout);
    // Flushed so the plan is on screen before the prompt; declining returns the failed status, not
    // ok.
    if (!opts.yes && !confirmed("Write " + std::to_string(steps.size()) + " partition(s)?")) {
        out("nothing written\n");
        return twnv_status_failed;
    }
    const write_tally tally = run_restore(s.links, steps);
    // restore_status combines the tally with the step count and the connection's failure status.
    return restore_status(tally, steps.size(),
                          twnv_failure_status(opts.conn, s.links, twnv_status_server));
}

int twnv_decode(const twnv_options& opts) {
    if (opts.operands.size() != 1) {
        error_line("decode takes one partition file");
        return twnv_status_error;
    }
    const fs::path path = opts.operands[0];
    std::vector<uint8_t> bytes;
    if (std::string e = read_loose_partition(path, bytes); !e.empty()) {
        error_line(e);
        return twnv_status_error;
    }
    // The guess stands unless a manifest beside the file names it.
    partition_image part = guess_partition(path, std::move(bytes));
    std::optional<decode_identity> identity;
    json settings = json::array();
    // Beside its manifest, the file's kind and adapter are known, and the
    // settings it holds can be read with the rest of the backup.
    snapshot backup;
    // A bare file name looks for the manifest in the current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // A manifest that fails to load is passed over without a message, and the file is decoded from
    // its guessed kind alone.
    if (fs::exists(dir / manifest_name) && load_backup(dir, backup).empty()) {
        for (const adapter_record& a : backup.adapters)
            for (const partition_image& p : a.partitions)
                if (p.file == part.file) {
                    part.kind = p.kind;
                    part.port = p.port;
                    identity = decode_identity{a.pci_device_id, a.mcfw_subtype};
                    // A factory-default file gets its kind and identity but no settings.
                    if (is_factory_default(p.kind))
                        continue;
                    snapshot one;
                    one.adapters.push_back(a);
                    // A port-specific partition shows only its port's settings; an adapter-wide
                    // one every port's, each cut to what that kind holds.
                    for (const port_settings& ps : settings_of(one, setting_order::report))
                        if (p.port.empty() || ps.port == p.port)
                            settings.push_back(settings_json(held_in(ps, p.kind)));
                }
    }
    json decoded = decode_partition(part, identity);
    // Settings are added only when the manifest named the file, so a loose file's document has
    // none.
    if (identity)
        decoded["settings"] = settings;
    if (opts.json)
        print_json(decoded);
    else
        out("%s", decode_text(decoded).c_str());
    // The decoded document is printed even when it does not validate; only the status and the
    // error line differ.
    if (!decoded["validates"].get<bool>()) {
        error_line(path.string() + " does not validate as a " + part_kind_name(part.kind) +
                   " partition");
        return twnv_status_error;
    }
    return twnv_status_ok;
}
