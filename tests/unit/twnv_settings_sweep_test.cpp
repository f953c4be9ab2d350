// Every setting of every family, changed one at a time on a simulated adapter: `twnv diff`
// against the backup taken before must name it with its new value and end 1, and `twnv show
// --json` must hold the new value, whether twboot's report shows the setting or hides it. A
// setting that neither names would be a change an administrator cannot see.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/twsim_runner.h"
#include "unit/twnv_run.h"

namespace {

using json = nlohmann::json;
using twtest::twsim_process;

// Values to try for each setting, in order; the first that differs from the live value and
// that the adapter accepts is the change. A value may bring others it needs (after '+').
const std::map<std::string, std::vector<std::string>> candidates = {
    {"boot-image", {"optionrom", "uefi", "all"}},
    {"port-mode",
     {"[1x10G][1x10G]", "[1x10/25G][1x10/25G]", "[4x10G]", "[1x10G]", "[2x10G][2x10G]",
      "[1x40G][1x40G]", "[1x40G]", "[2x50G]", "[1x100G]", "[4x10/25G]", "[2x10/25G][2x10/25G]",
      "[1x50G][1x50G]"}},
    {"firmware-variant", {"ultra-low-latency", "dpdk", "full-feature", "auto"}},
    {"insecure-filters", {"enabled", "disabled"}},
    {"mac-spoofing", {"enabled", "disabled"}},
    {"change-mac", {"enabled", "disabled"}},
    {"rx-dc-size", {"64", "8"}},
    {"tx-dc-size", {"64", "8"}},
    {"vi-count", {"2047", "1536", "1024"}},
    {"event-merge-timeout", {"1000", "2000"}},
    {"l3xudp-ports", {"4789", "4790"}},
    {"sensor-set", {"1", "2"}},
    {"permit-fw-downgrade", {"yes", "no"}},
    {"pf-count", {"2+switch-mode=partitioning", "1"}},
    {"msix-limit", {"64", "16"}},
    {"vf-count", {"2+switch-mode=sriov", "4+switch-mode=sriov", "0+switch-mode=default"}},
    {"vf-msix-limit", {"16", "4"}},
    {"pf-vlans", {"10+switch-mode=partitioning", "None"}},
    {"switch-mode", {"partitioning", "sriov+vf-count=2", "default"}},
    {"link-speed", {"10g", "1g", "100m", "auto"}},
    {"linkup-delay", {"7", "3"}},
    {"banner-delay", {"3", "1"}},
    {"bootskip-delay", {"6", "3"}},
    {"boot-type", {"disabled", "pxe"}},
};

// One setting of the show document and where it was shown.
struct held_setting {
    std::string port; // the port it belongs to, or the first usable port for an adapter's
    std::string name;
    std::string value;
};

std::vector<held_setting> every_setting(const json& shown) {
    std::vector<held_setting> all;
    for (const json& adapter : shown["adapters"]) {
        std::string first_port;
        for (const json& port : adapter["ports"])
            if (port["state"] == "ok" && first_port.empty())
                first_port = port["interface"];
        for (const char* group : {"settings", "hidden_settings"})
            for (const auto& [name, value] : adapter[group].items())
                all.push_back({first_port, name, value.get<std::string>()});
        for (const json& port : adapter["ports"])
            for (const char* group : {"settings", "hidden_settings"})
                if (port.contains(group))
                    for (const auto& [name, value] : port[group].items())
                        all.push_back({port["interface"], name, value.get<std::string>()});
    }
    return all;
}

// The value of a setting on a port in a show document, from either group; for an adapter's
// setting, from the adapter.
std::string shown_value(const json& shown, const std::string& port_name, const std::string& name) {
    for (const json& adapter : shown["adapters"])
        for (const json& port : adapter["ports"]) {
            if (port["interface"] != port_name)
                continue;
            for (const json* holder : {&port, &adapter})
                for (const char* group : {"settings", "hidden_settings"})
                    if (holder->contains(group) && (*holder)[group].contains(name))
                        return (*holder)[group][name];
        }
    return "(absent)";
}

// The document that sets the candidate value, with the settings it needs ("+name=value" each).
json desired(const std::string& port, const std::string& name, const std::string& candidate) {
    json settings = json::object();
    size_t plus = candidate.find('+');
    settings[name] = candidate.substr(0, plus);
    while (plus != std::string::npos) {
        const size_t next = candidate.find('+', plus + 1);
        const std::string extra = candidate.substr(plus + 1, next - plus - 1);
        const size_t eq = extra.find('=');
        settings[extra.substr(0, eq)] = extra.substr(eq + 1);
        plus = next;
    }
    return {{"format", 1}, {"ports", {{port, settings}}}};
}

class settings_sweep : public ::testing::TestWithParam<const char*> {};

TEST_P(settings_sweep, DiffAndShowNameEveryChangedSetting) {
    twsim_process sim({.preset = GetParam()});
    const std::string backup = sim.work_dir() / "before";
    const cli::result saved = twnvtest::run_on(sim, {"backup", "-o", backup});
    ASSERT_EQ(saved.status, 0) << saved.err;
    const cli::result first = twnvtest::run_on(sim, {"show", "--json"});
    ASSERT_EQ(first.status, 0) << first.err;
    const std::vector<held_setting> all = every_setting(json::parse(first.out));
    ASSERT_FALSE(all.empty());

    for (const held_setting& s : all) {
        SCOPED_TRACE(s.port + ": " + s.name + "=" + s.value);
        const auto tried = candidates.find(s.name);
        ASSERT_NE(tried, candidates.end()) << "the sweep has no values to try for " << s.name;
        std::string changed_to;
        std::string refusals;
        for (const std::string& candidate : tried->second) {
            const std::string value = candidate.substr(0, candidate.find('+'));
            if (value == s.value)
                continue;
            const cli::result applied = twnvtest::run_on(sim, {"apply", "--yes", "-"},
                                                         desired(s.port, s.name, candidate).dump());
            if (applied.status == 0) {
                changed_to = value;
                break;
            }
            ASSERT_EQ(applied.status, 2) << applied.out << applied.err;
            refusals += candidate + ": " + applied.err;
        }
        ASSERT_FALSE(changed_to.empty()) << "no value of the sweep could be set\n" << refusals;

        const cli::result diff = twnvtest::run_on(sim, {"diff", backup, "--json"});
        EXPECT_EQ(diff.status, 1) << diff.out << diff.err;
        const json listed = json::parse(diff.out);
        bool named = false;
        for (const json& c : listed["changes"])
            named = named || (c["setting"] == s.name && c["new"] == changed_to);
        EXPECT_TRUE(named) << diff.out;

        const cli::result shown = twnvtest::run_on(sim, {"show", "--json"});
        ASSERT_EQ(shown.status, 0) << shown.err;
        EXPECT_EQ(shown_value(json::parse(shown.out), s.port, s.name), changed_to);

        const cli::result restored = twnvtest::run_on(sim, {"restore", backup, "--yes"});
        ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
        const cli::result clean = twnvtest::run_on(sim, {"diff", backup});
        ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
    }
}

INSTANTIATE_TEST_SUITE_P(families, settings_sweep, ::testing::Values("cedar", "damson", "damson2"));

} // namespace
