// twnv apply against twsim: on each family the partitions it writes hold
// exactly what twboot stores for the same words; check mode writes nothing; a
// second apply writes nothing and reports no change; every refused document
// writes nothing and names the port and the setting. Also: twboot runs that
// change nothing write nothing, and a restore of named ports leaves the
// adapter's other ports as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "unit/run_harness.h"
#include "unit/twnv_run.h"

namespace {

namespace fs = std::filesystem;
using cli::result;
using json = nlohmann::json;
using runtest::contains;
using runtest::describe;
using runtest::family;
using twtest::twsim_process;

const std::string damson2_serial = "100000000000000000058231";

result apply_doc(const twsim_process& sim, const json& doc, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"apply", cli::temp_file(doc.dump())};
    args.insert(args.end(), extra.begin(), extra.end());
    return twnvtest::run_on(sim, args);
}

json parsed(const result& r) {
    return json::parse(r.out, nullptr, false);
}

struct same_as_twboot_case {
    const char* name;
    const family* fam;
    std::vector<std::string> setup;  // a twboot run made on both hosts first
    std::vector<std::string> twboot; // the words, after -y
    json doc;                        // the same as a desired state
    std::vector<std::string> parts;  // partitions of the adapter to compare
    std::vector<std::string> reset;  // "port setting" changes a port-mode change makes
};

const std::vector<std::string> cedar_parts = {"bootrom-cfg-port0", "bootrom-cfg-port1",
                                              "dynamic-cfg"};
const std::vector<std::string> shared_parts = {"bootrom-cfg", "dynamic-cfg"};

const same_as_twboot_case same_as_twboot_cases[] = {
    {"cedar",
     &runtest::cedar,
     {},
     {"-i", "eth1", "boot-image=optionrom", "bootskip-delay=9", "msix-limit=64"},
     {{"format", 1},
      {"ports",
       {{"eth1", {{"boot-image", "optionrom"}, {"bootskip-delay", 9}, {"msix-limit", "64"}}}}}},
     cedar_parts,
     {}},
    {"damson",
     &runtest::damson,
     {},
     {"-i", "eth2", "boot-image=all", "link-speed=1g", "msix-limit=64"},
     {{"format", 1},
      {"ports", {{"eth2", {{"boot-image", "all"}, {"link-speed", "1g"}, {"msix-limit", 64}}}}}},
     shared_parts,
     {}},
    {"damson2",
     &runtest::damson2,
     {},
     {"-i", "eth4", "switch-mode=sriov", "vf-count=4", "boot-image=uefi"},
     {{"format", 1},
      {"ports", {{"eth4", {{"switch-mode", "sriov"}, {"vf-count", "4"}, {"boot-image", "uefi"}}}}}},
     shared_parts,
     {}},
    // Given by the adapter's serial number; eth5's own settings are reset by
    // the change, as twboot resets them.
    {"damson2_port_mode",
     &runtest::damson2,
     {"-i", "eth5", "switch-mode=sriov", "vf-count=2", "msix-limit=64"},
     {"-i", "eth4", "port-mode=[4x10/25G]"},
     {{"format", 1}, {"adapters", {{damson2_serial, {{"port-mode", "[4x10/25G]"}}}}}},
     shared_parts,
     {"eth5 switch-mode", "eth5 vf-count", "eth5 msix-limit"}},
};

class same_as_twboot : public testing::TestWithParam<same_as_twboot_case> {};

TEST_P(same_as_twboot, StoresWhatTwbootStoresAndThenNothing) {
    const same_as_twboot_case& c = GetParam();
    twsim_process by_twboot({.preset = c.fam->preset});
    twsim_process by_apply({.preset = c.fam->preset});
    for (const twsim_process* sim : {&by_twboot, &by_apply})
        if (!c.setup.empty()) {
            std::vector<std::string> args = {"-y"};
            args.insert(args.end(), c.setup.begin(), c.setup.end());
            ASSERT_EQ(runtest::twboot(*sim, args).status, 0);
        }
    std::vector<std::string> args = {"-y"};
    args.insert(args.end(), c.twboot.begin(), c.twboot.end());
    const result twboot = runtest::twboot(by_twboot, args);
    ASSERT_EQ(twboot.status, 0) << describe(twboot);

    const size_t writes_before = by_apply.count("NVWriteAll");
    // Check mode, from standard input: the plan, and nothing written.
    const result check = twnvtest::run(
        {"--url", by_apply.url(), "--user", by_apply.user(), "apply", "-", "--check", "--json"},
        c.doc.dump(), {"TWNV_PASSWORD=" + by_apply.password()});
    ASSERT_EQ(check.status, 1) << describe(check);
    const json planned = parsed(check);
    EXPECT_EQ(planned["changed"], true);
    EXPECT_EQ(planned["check"], true);
    EXPECT_FALSE(planned["changes"].empty());
    EXPECT_EQ(by_apply.count("NVWriteAll"), writes_before);
    for (const std::string& reset : c.reset) {
        const bool listed = std::any_of(planned["changes"].begin(), planned["changes"].end(),
                                        [&](const json& change) {
                                            return change["port"].get<std::string>() + " " +
                                                           change["setting"].get<std::string>() ==
                                                       reset &&
                                                   change["cause"] == "port-mode";
                                        });
        EXPECT_TRUE(listed) << reset << "\n" << check.out;
    }

    const result applied = apply_doc(by_apply, c.doc, {"--yes", "--json"});
    ASSERT_EQ(applied.status, 0) << describe(applied);
    EXPECT_EQ(parsed(applied)["changed"], true);
    EXPECT_EQ(parsed(applied)["changes"], planned["changes"]);
    for (const std::string& part : c.parts)
        EXPECT_EQ(by_apply.partition(c.fam->adapter_id, part),
                  by_twboot.partition(c.fam->adapter_id, part))
            << part;

    const size_t writes_after = by_apply.count("NVWriteAll");
    const result again = apply_doc(by_apply, c.doc, {"--yes", "--json"});
    ASSERT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(parsed(again)["changed"], false);
    EXPECT_TRUE(parsed(again)["changes"].empty());
    const result again_checked = apply_doc(by_apply, c.doc, {"--check"});
    EXPECT_EQ(again_checked.status, 0) << describe(again_checked);
    EXPECT_TRUE(contains(again_checked.out, "nothing to change")) << again_checked.out;
    EXPECT_EQ(by_apply.count("NVWriteAll"), writes_after);
}

INSTANTIATE_TEST_SUITE_P(families, same_as_twboot, testing::ValuesIn(same_as_twboot_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// --- Refused documents ---------------------------------------------------------------------

struct refusal_case {
    const char* name;
    const char* preset;
    json doc;
    const char* err; // standard error holds this
};

const refusal_case refusal_cases[] = {
    {"unknown_setting",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"nosuch", "1"}}}}}},
     "twnv: eth4: nosuch: unknown setting\n"},
    {"bad_value",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"boot-image", "floppy"}}}}}},
     "twnv: eth4: boot-image: Error: floppy is not valid for option boot-image."},
    {"out_of_range",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"vf-count", 200}}}}}},
     "twnv: eth4: vf-count: Error: 200 is not a valid for option vf-count."},
    {"not_on_damson2",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"sriov", "enabled"}}}}}},
     "twnv: eth4: sriov: DAMSON2 adapters do not have this setting\n"},
    {"not_on_cedar",
     "cedar",
     {{"format", 1}, {"adapters", {{"eth0", {{"sensor-set", "1"}}}}}},
     "twnv: eth0: sensor-set: CEDAR adapters do not have this setting\n"},
    {"adapter_wide_twice",
     "damson2",
     {{"format", 1},
      {"ports", {{"eth4", {{"boot-image", "uefi"}}}, {"eth5", {{"boot-image", "all"}}}}}},
     "twnv: adapter 100000000000000000058231: boot-image: given as uefi (eth4) and as all "
     "(eth5)\n"},
    {"no_such_port",
     "damson2",
     {{"format", 1}, {"ports", {{"eth9", {{"boot-image", "uefi"}}}}}},
     "twnv: eth9: no such port\n"},
    {"port_without_settings",
     "damson2",
     {{"format", 1}, {"ports", {{"eth6", {{"msix-limit", "64"}}}}}},
     "twnv: eth6: its settings cannot be changed (no-bootrom)\n"},
    {"value_not_a_word",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"vf-count", true}}}}}},
     "eth4: vf-count: the value must be a string or a whole number\n"},
    {"later_format", "damson2", {{"format", 2}}, "not a desired-state document of format 1\n"},
    // Without --yes and without a terminal to ask on.
    {"port_mode_unconfirmed",
     "damson2",
     {{"format", 1}, {"ports", {{"eth4", {{"port-mode", "[4x10/25G]"}}}}}},
     "give --yes to go ahead; nothing written\n"},
};

class refused_document : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_document, WritesNothing) {
    const refusal_case& c = GetParam();
    twsim_process sim({.preset = c.preset});
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{}, std::vector<std::string>{"--json"}}) {
        const result r = apply_doc(sim, c.doc, extra);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
        // The text form may show the plan it did not carry out; the JSON form
        // leaves standard output empty.
        if (!extra.empty()) {
            EXPECT_EQ(r.out, "") << describe(r);
        }
        EXPECT_FALSE(contains(r.out, "written")) << describe(r);
    }
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

INSTANTIATE_TEST_SUITE_P(documents, refused_document, testing::ValuesIn(refusal_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every problem is told, not only the first.
TEST(twnv_apply, TellsEveryProblem) {
    twsim_process sim({.preset = "damson2"});
    const result r = apply_doc(
        sim, {{"format", 1},
              {"ports", {{"eth4", {{"nosuch", "1"}}}, {"eth5", {{"boot-type", "floppy"}}}}}});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "twnv: eth4: nosuch: unknown setting\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "twnv: eth5: boot-type: Error: floppy")) << r.err;
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

// show -> edit -> apply: only the edited setting changes; a document of
// another adapter is refused.
TEST(twnv_apply, ShownDocumentEditedAndApplied) {
    twsim_process sim({.preset = "damson2"});
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth4", "switch-mode=sriov", "vf-count=4"}).status,
              0);
    const result shown = twnvtest::run_on(sim, {"show", "--json"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    json doc = json::parse(shown.out);
    ASSERT_EQ(doc["adapters"][0]["ports"][1]["interface"], "eth5");
    doc["adapters"][0]["ports"][1]["settings"]["msix-limit"] = "64";

    const result r = apply_doc(sim, doc, {"--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json expected = {{{"port", "eth5"},
                            {"adapter", damson2_serial},
                            {"setting", "msix-limit"},
                            {"scope", "port"},
                            {"before", "32"},
                            {"after", "64"},
                            {"reboot", false},
                            {"cause", "requested"}}};
    EXPECT_EQ(parsed(r)["changes"], expected) << r.out;
    EXPECT_EQ(parsed(apply_doc(sim, doc, {"--json"}))["changed"], false);

    const size_t writes = sim.count("NVWriteAll");
    doc["adapters"][0]["pci_subsystem_id"] = "0x1d5a0099";
    const result other = apply_doc(sim, doc);
    EXPECT_EQ(other.status, 2) << describe(other);
    EXPECT_TRUE(contains(other.err, "identity mismatch on adapter " + damson2_serial)) << other.err;
    EXPECT_EQ(sim.count("NVWriteAll"), writes);
}

// A port's own setting given for the adapter is set on each of its ports; an
// adapter-wide one is told once.
TEST(twnv_apply, AdapterSettingsReachEveryPort) {
    twsim_process sim({.preset = "damson2"});
    const result r = apply_doc(
        sim,
        {{"format", 1},
         {"adapters", {{damson2_serial, {{"msix-limit", "16"}, {"event-merge-timeout", "1000"}}}}}},
        {"--json"});
    ASSERT_EQ(r.status, 0) << describe(r);
    std::vector<std::string> told;
    const json done = parsed(r);
    for (const json& change : done["changes"])
        told.push_back(change["port"].get<std::string>() + " " +
                       change["setting"].get<std::string>() + " " +
                       change["scope"].get<std::string>());
    EXPECT_EQ(told,
              (std::vector<std::string>{"eth4 msix-limit port", "eth4 event-merge-timeout adapter",
                                        "eth5 msix-limit port"}));
    const json shown = json::parse(twnvtest::run_on(sim, {"show", "--json"}).out);
    EXPECT_EQ(shown["adapters"][0]["ports"][0]["settings"]["msix-limit"], "16");
    EXPECT_EQ(shown["adapters"][0]["ports"][1]["settings"]["msix-limit"], "16");
}

// --- twboot runs that change nothing ---------------------------------------------------

// A run given the values the adapter holds prints what it printed and ends
// as it ended, and writes nothing.
TEST(twboot_no_op, SettingCurrentValuesWritesNothing) {
    for (const family& f : runtest::all_families) {
        SCOPED_TRACE(f.preset);
        twsim_process sim({.preset = f.preset});
        const std::vector<std::string> args = {"-y", "-i", f.first_port, "boot-image=uefi",
                                               "msix-limit=64"};
        const result first = runtest::twboot(sim, args);
        ASSERT_EQ(first.status, 0) << describe(first);
        const size_t writes = sim.count("NVWriteAll");
        ASSERT_GT(writes, 0u);
        const result again = runtest::twboot(sim, args);
        EXPECT_EQ(again.status, 0) << describe(again);
        EXPECT_EQ(again.out, first.out);
        EXPECT_EQ(again.err, first.err);
        EXPECT_EQ(sim.count("NVWriteAll"), writes);
    }
}

// --- restore -i ------------------------------------------------------------------------------

// A backup of eth4 alone brings back eth4's settings; eth5's own, changed
// since, stay as they are. The dry run lists every setting the restore
// changes, the adapter-wide boot-image on each port it holds for.
TEST(twnv_restore_ports, NamedPortOnlyOtherPortsKeepTheirSettings) {
    char pattern[] = "/tmp/twnv_apply_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const fs::path backup = dir / "backup";
    twsim_process sim({.preset = "damson2"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string(), "-i", "eth4"}).status, 0);
    ASSERT_EQ(
        runtest::twboot(sim, {"-y", "-i", "eth5", "vf-msix-limit=16", "msix-limit=64"}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth4", "msix-limit=16", "boot-image=uefi"}).status,
              0);
    auto own_settings_of_eth5 = [&] {
        const json shown = json::parse(twnvtest::run_on(sim, {"show", "-i", "eth5", "--json"}).out);
        return shown["adapters"][0]["ports"][0]["settings"];
    };
    const json eth5_before = own_settings_of_eth5();
    ASSERT_EQ(eth5_before["msix-limit"], "64");

    const result dry =
        twnvtest::run_on(sim, {"restore", backup.string(), "-i", "eth4", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << describe(dry);
    EXPECT_TRUE(contains(dry.out, "@@ eth4 @@\n-boot-image=uefi\n+boot-image=disabled\n"
                                  "-msix-limit=16\n+msix-limit=32\n"
                                  "@@ eth5 @@\n-boot-image=uefi\n+boot-image=disabled\nto write:"))
        << dry.out;
    EXPECT_TRUE(contains(dry.out, "dry run: nothing written")) << dry.out;

    const result r = twnvtest::run_on(sim, {"restore", backup.string(), "-i", "eth4", "--yes"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(own_settings_of_eth5(), eth5_before);
    const json after = json::parse(twnvtest::run_on(sim, {"show", "-i", "eth4", "--json"}).out);
    EXPECT_EQ(after["adapters"][0]["ports"][0]["settings"]["msix-limit"], "32");
    EXPECT_EQ(after["adapters"][0]["settings"]["boot-image"], "disabled");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A whole restore of a backup taken with -i eth4 brings back eth4's settings only: its
// partitions also hold eth5's, and eth5's changes since the backup must stay. When eth4's
// settings cannot go back without touching eth5's, nothing is written and the refusal says
// which port and what to do.
TEST(twnv_restore_ports, WholeRestoreOfAPartialBackupKeepsTheOtherPorts) {
    char pattern[] = "/tmp/twnv_apply_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    const fs::path backup = dir / "backup";
    twsim_process sim({.preset = "damson2"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string(), "-i", "eth4"}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth5", "linkup-delay=20", "msix-limit=64"}).status,
              0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth4", "msix-limit=16"}).status, 0);
    const std::vector<uint8_t> dyn_before =
        sim.partition(runtest::damson2.adapter_id, "dynamic-cfg");

    const result dry = twnvtest::run_on(sim, {"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << describe(dry);
    EXPECT_TRUE(contains(dry.out, "restoring the settings of eth4")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "@@ eth4 @@\n-msix-limit=16\n+msix-limit=32\n")) << dry.out;
    EXPECT_FALSE(contains(dry.out, "@@ eth5 @@")) << dry.out;

    const result r = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(r.status, 0) << describe(r);
    const json eth5 = json::parse(twnvtest::run_on(sim, {"show", "-i", "eth5", "--json"}).out);
    const json& port = eth5["adapters"][0]["ports"][0];
    EXPECT_EQ(port["settings"]["msix-limit"], "64");
    EXPECT_EQ(port["hidden_settings"]["linkup-delay"], "20");
    const json eth4 = json::parse(twnvtest::run_on(sim, {"show", "-i", "eth4", "--json"}).out);
    EXPECT_EQ(eth4["adapters"][0]["ports"][0]["settings"]["msix-limit"], "32");

    // eth5 now needs what the backup of eth4 would take away from the adapter.
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth5", "vf-count=2", "switch-mode=sriov",
                                    "firmware-variant=full-feature"})
                  .status,
              0);
    const std::vector<uint8_t> dyn_sriov =
        sim.partition(runtest::damson2.adapter_id, "dynamic-cfg");
    const result refused = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(refused.status, 2) << describe(refused);
    EXPECT_TRUE(contains(refused.err, "conflict with what eth5 of the same adapter hold now; the "
                                      "backup does not hold eth5"))
        << describe(refused);
    EXPECT_EQ(sim.partition(runtest::damson2.adapter_id, "dynamic-cfg"), dyn_sriov);
    EXPECT_NE(dyn_sriov, dyn_before);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A write whose read-back fails may well have landed: apply says so, counts it as a change
// (so that handlers run) and marks it unverified, never "not written".
TEST(twnv_apply_write, LostReadBackIsReportedAsMayHaveBeenWritten) {
    const json doc = {{"format", 1}, {"ports", {{"eth0", {{"boot-type", "disabled"}}}}}};
    size_t read_back_call = 0;
    {
        twsim_process probe({.preset = "cedar"});
        ASSERT_EQ(apply_doc(probe, doc, {"--yes"}).status, 0);
        const auto calls = probe.calls();
        for (size_t i = 0; i < calls.size() && read_back_call == 0; i++)
            if (calls[i].method == "NVWriteAll")
                read_back_call = i + 2; // 1-based, the call after the write
        ASSERT_GT(read_back_call, 0u);
    }
    twsim_process sim({.preset = "cedar",
                       .faults_json = runtest::faults(R"({"method": "*", "call": )" +
                                                      std::to_string(read_back_call) +
                                                      R"(, "kind": "return", "value": "1"})")});
    const result r = apply_doc(sim, doc, {"--yes", "--json"});
    EXPECT_EQ(r.status, 7) << describe(r);
    // The boot-ROM partition may have landed; the dynamic configuration after it is not tried.
    EXPECT_TRUE(contains(r.err, "bootrom-cfg of eth0: may have been written")) << describe(r);
    EXPECT_TRUE(contains(r.err, "1 of 2 partition(s) may have been written, not verified"))
        << describe(r);
    EXPECT_FALSE(contains(r.err, "2 of 2 partition(s) not written")) << describe(r);
    const json out = parsed(r);
    ASSERT_TRUE(out.is_object()) << r.out;
    EXPECT_EQ(out["changed"], true);
    ASSERT_FALSE(out["writes"].empty()) << r.out;
    EXPECT_EQ(out["writes"][0]["result"], "unverified");
    EXPECT_EQ(out["writes"][0]["verified"], false);
    const json shown = json::parse(twnvtest::run_on(sim, {"show", "-i", "eth0", "--json"}).out);
    EXPECT_EQ(shown["adapters"][0]["ports"][0]["hidden_settings"]["boot-type"], "disabled");
}

// An edited `show --json` document carries every setting because show printed it: a setting
// left at its live value is kept, and what the edit implies for it is applied and named.
TEST(twnv_apply_shown, ImpliedChangesOfAnEditedShowDocumentAreAppliedAndNamed) {
    twsim_process sim({.preset = "damson2"});
    json shown = parsed(twnvtest::run_on(sim, {"show", "--json"}));
    ASSERT_TRUE(shown.is_object());
    ASSERT_EQ(shown["adapters"][0]["settings"]["firmware-variant"], "auto");
    for (json& port : shown["adapters"][0]["ports"])
        if (port["interface"] == "eth5") {
            port["settings"]["vf-count"] = "2";
            port["settings"]["switch-mode"] = "sriov";
        }
    const result r = apply_doc(sim, shown, {"--yes"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(
        contains(r.out, "firmware-variant: auto -> full-feature (adapter-wide; implied by "))
        << r.out;
    const json after = parsed(twnvtest::run_on(sim, {"show", "--json"}));
    EXPECT_EQ(after["adapters"][0]["settings"]["firmware-variant"], "full-feature");
}

// Input of any size is read in bounded pieces and refused past the limit, before anything
// else happens: `apply /dev/zero` ends at once instead of reading until it is killed.
TEST(twnv_apply_input, EndlessInputIsRefusedAtTheLimit) {
    const result r =
        twnvtest::run({"--url", "http://127.0.0.1:9/", "--user", "admin", "apply", "/dev/zero"});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.err, "/dev/zero: larger than 16 MiB")) << describe(r);
}

} // namespace
