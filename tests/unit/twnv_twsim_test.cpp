// twnv against twsim on each family: a backup, changes made with twboot, the
// difference twnv sees, and a restore that brings back twboot's report byte
// for byte; refusals of unsound backups; a provider fault at each call of a
// restore never ends in a claimed success.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "snapshot.h"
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

// A directory of the test's own, removed afterwards.
struct scratch {
    fs::path dir;
    scratch() {
        char pattern[] = "/tmp/twnv_test_XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
};

std::vector<uint8_t> file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

json read_json(const fs::path& path) {
    std::ifstream in(path);
    return json::parse(in);
}

void write_json(const fs::path& path, const json& doc) {
    std::ofstream(path) << doc.dump(2);
}

// One partition as twsim stores it and as a backup of the family's preset
// names it.
struct stored_part {
    const char* state_name;
    const char* backup_file;
    bool dynamic;
    const char* name; // as twnv names it
};

struct family_case {
    const family* fam;
    std::vector<std::vector<std::string>> changes; // twboot runs, each after -y
    std::string expected_diff;                     // twnv diff BACKUP's text after the label lines
    std::vector<stored_part> parts;
};

const std::vector<stored_part> cedar_parts = {
    {"bootrom-cfg-port0", "adapter0-bootrom-cfg-eth0.bin", false, "bootrom-cfg of eth0"},
    {"bootrom-cfg-port1", "adapter0-bootrom-cfg-eth1.bin", false, "bootrom-cfg of eth1"},
    {"dynamic-cfg", "adapter0-dynamic-cfg.bin", true, "dynamic-cfg of adapter SCD01R000117"},
};
const std::vector<stored_part> damson_parts = {
    {"bootrom-cfg", "adapter0-bootrom-cfg.bin", false, "bootrom-cfg of adapter SDM02R000342"},
    {"dynamic-cfg", "adapter0-dynamic-cfg.bin", true, "dynamic-cfg of adapter SDM02R000342"},
};
const std::vector<stored_part> damson2_parts = {
    {"bootrom-cfg", "adapter0-bootrom-cfg.bin", false,
     "bootrom-cfg of adapter 100000000000000000058231"},
    {"dynamic-cfg", "adapter0-dynamic-cfg.bin", true,
     "dynamic-cfg of adapter 100000000000000000058231"},
};

const family_case family_cases[] = {
    // Only values that differ are listed: the settings boot-image=disabled hides are held all
    // along, and a setting twboot's report hides after the change is marked.
    {&runtest::cedar,
     {{"-i", "eth1", "boot-image=optionrom", "bootskip-delay=9", "msix-limit=64"}},
     "@@ eth0 @@\n"
     "-boot-image=disabled\n"
     "+boot-image=optionrom\n"
     "@@ eth1 @@\n"
     "-boot-image=disabled\n"
     "+boot-image=optionrom\n"
     "-bootskip-delay=5\n"
     "+bootskip-delay=9\n"
     "-msix-limit=32\n"
     "+msix-limit=64\n",
     cedar_parts},
    {&runtest::damson,
     {{"-i", "eth2", "boot-image=all", "link-speed=1g", "msix-limit=64"}},
     "@@ eth2 @@\n"
     "-boot-image=disabled\n"
     "+boot-image=all\n"
     "-link-speed=auto\n"
     "+link-speed=1g\n"
     "-msix-limit=32\n"
     "+msix-limit=64\n",
     damson_parts},
    {&runtest::damson2,
     {{"-i", "eth4", "switch-mode=sriov", "vf-count=4"},
      {"-i", "eth5", "boot-type=disabled", "boot-image=uefi"}},
     "@@ eth4 @@\n"
     "-boot-image=disabled\n"
     "+boot-image=uefi\n"
     "-vf-count=0\n"
     "+vf-count=4\n"
     "-firmware-variant=auto\n"
     "+firmware-variant=full-feature\n"
     "-switch-mode=default\n"
     "+switch-mode=sriov\n"
     "@@ eth5 @@\n"
     "-boot-image=disabled\n"
     "+boot-image=uefi\n"
     "-firmware-variant=auto\n"
     "+firmware-variant=full-feature\n"
     "-boot-type=pxe (hidden)\n"
     "+boot-type=disabled (hidden)\n",
     damson2_parts},
};

std::string case_name(const testing::TestParamInfo<family_case>& info) {
    return info.param.fam->preset;
}

void make_changes(const twsim_process& sim, const family_case& c) {
    for (const std::vector<std::string>& change : c.changes) {
        std::vector<std::string> args = {"-y"};
        args.insert(args.end(), change.begin(), change.end());
        const result r = runtest::twboot(sim, args);
        ASSERT_EQ(r.status, 0) << describe(r);
    }
}

// The stored partition equals the backup's file; a dynamic configuration
// apart from its generation, which must now be above `generation_before`.
void expect_restored(const twsim_process& sim, const family_case& c, const fs::path& backup,
                     uint32_t generation_before) {
    for (const stored_part& part : c.parts) {
        const std::vector<uint8_t> stored = sim.partition(c.fam->adapter_id, part.state_name);
        const std::vector<uint8_t> saved = file_bytes(backup / part.backup_file);
        if (!part.dynamic) {
            EXPECT_EQ(stored, saved) << part.state_name;
            continue;
        }
        EXPECT_EQ(runtest::records_of(stored), runtest::records_of(saved)) << part.state_name;
        EXPECT_TRUE(runtest::dyncfg_valid(stored));
        EXPECT_GT(runtest::dyncfg_generation(stored), generation_before);
    }
}

class family_round_trip : public testing::TestWithParam<family_case> {};

TEST_P(family_round_trip, DiffListsTheChangesAndRestoreBringsBackTheReport) {
    const family_case& c = GetParam();
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = c.fam->preset});
    const result report_before = runtest::twboot(sim, {});
    ASSERT_EQ(report_before.status, 0) << describe(report_before);

    const result made = twnvtest::run_on(sim, {"backup", "-o", backup.string()});
    ASSERT_EQ(made.status, 0) << describe(made);
    EXPECT_EQ(made.err, ""); // no progress where no one watches
    make_changes(sim, c);

    const result text =
        twnvtest::run({"diff", backup.string(), "--url", sim.url(), "--user", sim.user(),
                       "--password-file", cli::temp_file(sim.password() + "\n")});
    EXPECT_EQ(text.status, 1) << describe(text);
    EXPECT_EQ(text.out, "--- " + backup.string() + "\n+++ " + sim.url() + "\n" + c.expected_diff);

    const result listed = twnvtest::run_on(sim, {"diff", backup.string(), "--json"});
    EXPECT_EQ(listed.status, 1) << describe(listed);
    const json changes = json::parse(listed.out)["changes"];
    std::string from_json;
    std::string port;
    for (const json& change : changes) {
        if (change["port"] != port) {
            port = change["port"];
            from_json += "@@ " + port + " @@\n";
        }
        const std::string mark = change["shown"].get<bool>() ? "" : " (hidden)";
        if (!change["old"].is_null())
            from_json += "-" + change["setting"].get<std::string>() + "=" +
                         change["old"].get<std::string>() + mark + "\n";
        if (!change["new"].is_null())
            from_json += "+" + change["setting"].get<std::string>() + "=" +
                         change["new"].get<std::string>() + mark + "\n";
    }
    EXPECT_EQ(from_json, c.expected_diff);

    const uint32_t generation_before =
        runtest::dyncfg_generation(runtest::stored_dyncfg(sim, *c.fam));
    const result restored = twnvtest::run_on(sim, {"restore", backup.string()}, "y\n");
    ASSERT_EQ(restored.status, 0) << describe(restored);
    EXPECT_FALSE(contains(restored.out, "FAILED")) << describe(restored);
    EXPECT_TRUE(contains(restored.out, "restored ")) << describe(restored);

    const result report_after = runtest::twboot(sim, {});
    EXPECT_EQ(report_after.status, 0);
    EXPECT_EQ(report_after.out, report_before.out);
    expect_restored(sim, c, backup, generation_before);

    const result again = twnvtest::run_on(sim, {"diff", backup.string()});
    EXPECT_EQ(again.status, 0) << describe(again);
    EXPECT_EQ(again.out, "");
    const size_t writes = sim.count("NVWriteAll");
    const result noop = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(noop.status, 0) << describe(noop);
    EXPECT_TRUE(contains(noop.out, "nothing to restore")) << describe(noop);
    EXPECT_EQ(sim.count("NVWriteAll"), writes);
}

// show --json gives the values in words twboot takes back without changing
// any setting, on the port given them or on any other. (twboot stores a value
// it is given explicitly, even one equal to the default it read, so the bytes
// may change; the settings do not.) port-mode is left out: given at all, it
// makes twboot reset the per-port settings of the adapter's other ports.
TEST_P(family_round_trip, ShownValuesGivenBackToTwbootChangeNothing) {
    const family_case& c = GetParam();
    twsim_process sim({.preset = c.fam->preset});
    make_changes(sim, c);
    if (c.fam != &runtest::damson) { // DAMSON's second port has no boot ROM of its own
        const result other =
            runtest::twboot(sim, {"-y", "-i", c.fam->second_port, "msix-limit=16"});
        ASSERT_EQ(other.status, 0) << describe(other);
    }
    const std::string port = c.changes.front().at(1);
    const result shown = twnvtest::run_on(sim, {"show", "-i", port, "--json"});
    ASSERT_EQ(shown.status, 0) << describe(shown);
    const json doc = json::parse(shown.out);
    std::vector<std::string> args = {"-y", "-i", port};
    for (const json* settings :
         {&doc["adapters"][0]["settings"], &doc["adapters"][0]["ports"][0]["settings"]})
        for (const auto& [name, value] : settings->items())
            if (name != "port-mode")
                args.push_back(name + "=" + value.get<std::string>());
    ASSERT_GT(args.size(), 10u) << shown.out;

    const result before = runtest::twboot(sim, {});
    const result shown_all = twnvtest::run_on(sim, {"show", "--json"});
    const result fed = runtest::twboot(sim, args);
    ASSERT_EQ(fed.status, 0) << describe(fed);
    EXPECT_EQ(runtest::twboot(sim, {}).out, before.out);
    EXPECT_EQ(twnvtest::run_on(sim, {"show", "--json"}).out, shown_all.out);
}

INSTANTIATE_TEST_SUITE_P(families, family_round_trip, testing::ValuesIn(family_cases), case_name);

// --- Refused backups ------------------------------------------------------------------

// Breaks a backup taken of the cedar preset in one way.
using backup_damage = void (*)(const fs::path& backup);

void set_serial(const fs::path& backup) {
    json manifest = read_json(backup / "manifest.json");
    manifest["adapters"][0]["serial"] = "SCD01R999999";
    write_json(backup / "manifest.json", manifest);
}

void set_device(const fs::path& backup) {
    json manifest = read_json(backup / "manifest.json");
    manifest["adapters"][0]["pci_device_id"] = "0x1d5a0a03";
    write_json(backup / "manifest.json", manifest);
}

void flip_a_byte(const fs::path& backup) {
    std::vector<uint8_t> bytes = file_bytes(backup / "adapter0-bootrom-cfg-eth0.bin");
    bytes[100] ^= 0x01;
    write_bytes(backup / "adapter0-bootrom-cfg-eth0.bin", bytes);
}

void cut_a_file(const fs::path& backup) {
    std::vector<uint8_t> bytes = file_bytes(backup / "adapter0-dynamic-cfg.bin");
    bytes.pop_back();
    write_bytes(backup / "adapter0-dynamic-cfg.bin", bytes);
}

// A damaged block whose manifest entry was made to match it: the hashes
// check, the block does not.
void break_checksum_consistently(const fs::path& backup) {
    const fs::path file = backup / "adapter0-bootrom-cfg-eth1.bin";
    std::vector<uint8_t> bytes = file_bytes(file);
    bytes[0] ^= 0x55;
    write_bytes(file, bytes);
    json manifest = read_json(backup / "manifest.json");
    for (json& part : manifest["adapters"][0]["partitions"])
        if (part["file"] == "adapter0-bootrom-cfg-eth1.bin")
            part["sha256"] = sha256_hex(bytes);
    write_json(backup / "manifest.json", manifest);
}

void break_dyncfg_consistently(const fs::path& backup) {
    const fs::path file = backup / "adapter0-dynamic-cfg.bin";
    std::vector<uint8_t> bytes = file_bytes(file);
    bytes[40] ^= 0x10;
    write_bytes(file, bytes);
    json manifest = read_json(backup / "manifest.json");
    for (json& part : manifest["adapters"][0]["partitions"])
        if (part["file"] == "adapter0-dynamic-cfg.bin")
            part["sha256"] = sha256_hex(bytes);
    write_json(backup / "manifest.json", manifest);
}

void point_outside(const fs::path& backup) {
    json manifest = read_json(backup / "manifest.json");
    manifest["adapters"][0]["partitions"][0]["file"] = "../manifest.json";
    write_json(backup / "manifest.json", manifest);
}

void later_format(const fs::path& backup) {
    json manifest = read_json(backup / "manifest.json");
    manifest["format"] = 2;
    write_json(backup / "manifest.json", manifest);
}

void drop_manifest(const fs::path& backup) {
    fs::remove(backup / "manifest.json");
}

struct refusal_case {
    const char* name;
    backup_damage damage;
    const char* err; // standard error holds this
};

const refusal_case refusal_cases[] = {
    {"identity_serial", set_serial, "identity mismatch on eth0"},
    {"identity_device", set_device, "identity mismatch on eth0"},
    {"hash_mismatch", flip_a_byte,
     "adapter0-bootrom-cfg-eth0.bin: SHA-256 does not match the manifest"},
    {"size_mismatch", cut_a_file, "adapter0-dynamic-cfg.bin: size 16383, manifest says 16384"},
    {"block_not_validating", break_checksum_consistently,
     "bootrom-cfg of eth1 in adapter0-bootrom-cfg-eth1.bin does not validate"},
    {"dyncfg_not_validating", break_dyncfg_consistently,
     "dynamic-cfg of adapter SCD01R000117 in adapter0-dynamic-cfg.bin does not validate"},
    {"file_outside_backup", point_outside, "leaves the backup"},
    {"later_format", later_format, "not a backup manifest of format 1"},
    {"no_manifest", drop_manifest, "cannot read"},
};

class refused_backup : public testing::TestWithParam<refusal_case> {};

TEST_P(refused_backup, WritesNothing) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth0", "boot-image=uefi"}).status, 0);
    GetParam().damage(backup);
    const size_t writes = sim.count("NVWriteAll");
    for (const std::vector<std::string>& extra :
         {std::vector<std::string>{"--yes"}, std::vector<std::string>{"--dry-run"}}) {
        std::vector<std::string> args = {"restore", backup.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const result r = twnvtest::run_on(sim, args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_TRUE(contains(r.err, GetParam().err)) << describe(r);
        EXPECT_FALSE(contains(r.out, "restored")) << describe(r);
    }
    EXPECT_EQ(sim.count("NVWriteAll"), writes);
}

INSTANTIATE_TEST_SUITE_P(damages, refused_backup, testing::ValuesIn(refusal_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// An answer other than yes, and --dry-run, write nothing.
TEST(twnv_restore, AsksAndWritesNothingUnlessTold) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "damson"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth2", "msix-limit=64"}).status, 0);
    const size_t writes = sim.count("NVWriteAll");
    for (const char* answer : {"\n", "n\n", "yess\n", ""}) {
        const result r = twnvtest::run_on(sim, {"restore", backup.string()}, answer);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_TRUE(contains(r.err, "Write 1 partition(s)? [y/N]")) << describe(r);
        EXPECT_TRUE(contains(r.out, "nothing written")) << describe(r);
    }
    const result dry = twnvtest::run_on(sim, {"restore", backup.string(), "--dry-run"});
    EXPECT_EQ(dry.status, 0) << describe(dry);
    EXPECT_TRUE(contains(dry.out, "-msix-limit=64\n+msix-limit=32\n")) << dry.out;
    EXPECT_TRUE(contains(
        dry.out, "to write: dynamic-cfg of adapter SDM02R000342\ndry run: nothing written\n"))
        << dry.out;
    EXPECT_EQ(sim.count("NVWriteAll"), writes);
}

// --- A fault at each call of a restore ----------------------------------------------

struct sweep_case {
    const family_case* fc;
    const char* name;
    const char* kind; // a fault rule's kind and its arguments
};

class restore_fault : public testing::TestWithParam<sweep_case> {};

// The state before the restore is prepared once and copied for every run, so
// each run meets the same adapter with the fault at the next call.
TEST_P(restore_fault, NeverClaimsWhatDidNotLand) {
    const family_case& c = *GetParam().fc;
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    const fs::path prepared = tmp.dir / "prepared";
    size_t capture_calls = 0;
    size_t restore_calls = 0;
    {
        twsim_process sim({.preset = c.fam->preset, .state_dir = prepared});
        ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
        make_changes(sim, c);
        sim.stop();
    }
    for (const char* mode : {"--dry-run", "--yes"}) {
        const fs::path state = tmp.dir / (std::string("count") + mode);
        fs::copy(prepared, state, fs::copy_options::recursive);
        twsim_process sim({.preset = c.fam->preset, .state_dir = state});
        const result r = twnvtest::run_on(sim, {"restore", backup.string(), mode});
        ASSERT_EQ(r.status, 0) << describe(r);
        (std::string(mode) == "--yes" ? restore_calls : capture_calls) = sim.calls().size();
    }
    ASSERT_GT(restore_calls, capture_calls);

    for (size_t k = 1; k <= restore_calls; k++) {
        const fs::path state = tmp.dir / ("run" + std::to_string(k));
        fs::copy(prepared, state, fs::copy_options::recursive);
        twsim_process sim(
            {.preset = c.fam->preset,
             .faults_json = runtest::faults(R"({"method": "*", "call": )" + std::to_string(k) +
                                            ", " + GetParam().kind + "}"),
             .state_dir = state});
        const result r = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
        bool all_restored = true;
        for (const stored_part& part : c.parts) {
            const std::vector<uint8_t> stored = sim.partition(c.fam->adapter_id, part.state_name);
            const std::vector<uint8_t> saved = file_bytes(backup / part.backup_file);
            const bool same = part.dynamic
                                  ? runtest::records_of(stored) == runtest::records_of(saved)
                                  : stored == saved;
            all_restored = all_restored && same;
            // A claim is only made for what was read back identical.
            if (!same) {
                EXPECT_FALSE(contains(r.out, "restored " + std::string(part.name) + " "))
                    << "call " << k << "\n"
                    << describe(r);
            }
            if (part.dynamic) {
                EXPECT_TRUE(runtest::dyncfg_valid(stored)) << "call " << k;
            }
        }
        if (r.status == 0) {
            EXPECT_TRUE(all_restored) << "call " << k << " failed, yet success was reported\n"
                                      << describe(r);
            continue;
        }
        EXPECT_TRUE(contains(r.err, "twnv: ")) << "call " << k << "\n" << describe(r);
        // Past the reading, every failure names the partition it hit. (A damaged
        // reading is found out later, when the partition is read again before it
        // is written, and named then.)
        if (k > capture_calls) {
            EXPECT_TRUE(contains(r.out, "FAILED dynamic-cfg of") ||
                        contains(r.out, "FAILED bootrom-cfg of") ||
                        contains(r.out, "MAY HAVE RESTORED dynamic-cfg of") ||
                        contains(r.out, "MAY HAVE RESTORED bootrom-cfg of"))
                << "call " << k << "\n"
                << describe(r);
        }
    }
}

const sweep_case sweep_cases[] = {
    {&family_cases[0], "return", R"("kind": "return", "value": "1")"},
    {&family_cases[1], "return", R"("kind": "return", "value": "1")"},
    {&family_cases[2], "return", R"("kind": "return", "value": "1")"},
    {&family_cases[0], "close", R"("kind": "close")"},
    {&family_cases[2], "close", R"("kind": "close")"},
    {&family_cases[1], "flip", R"("kind": "corrupt-data", "mode": "flip")"},
    {&family_cases[2], "lost_reply", R"("kind": "close", "execute": true)"},
};

INSTANTIATE_TEST_SUITE_P(calls, restore_fault, testing::ValuesIn(sweep_cases),
                         [](const auto& param_info) {
                             return std::string(param_info.param.fc->fam->preset) + "_" +
                                    param_info.param.name;
                         });

} // namespace

namespace {

// --- Backups -------------------------------------------------------------------------

// A backup that cannot read every partition leaves nothing that looks like a
// backup: neither the directory asked for nor its temporary twin.
TEST(twnv_backup, InterruptedLeavesNoBackup) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim(
        {.preset = "damson2",
         .faults_json = runtest::faults(
             R"({"method": "NVReadAll", "call": 2, "kind": "return", "value": "1"})")});
    const result r =
        twnvtest::run_on(sim, {"backup", "-o", backup.string(), "--with-factory-defaults"});
    EXPECT_EQ(r.status, 8) << describe(r);
    EXPECT_TRUE(contains(
        r.err,
        "twnv: cannot read dynamic-cfg-defaults of adapter 100000000000000000058231; no backup "
        "written"))
        << describe(r);
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

// An adapter whose dynamic configuration opens through none of its ports
// has no backup, rather than one without it.
TEST(twnv_backup, DynamicConfigurationIsNeverLeftOut) {
    scratch tmp;
    twsim_process sim(
        {.preset = "damson",
         .faults_json = runtest::faults(
             R"({"method": "NVOpen", "when": {"Type": "1"}, "kind": "return", "value": "6"})")});
    const result r = twnvtest::run_on(sim, {"backup", "-o", (tmp.dir / "backup").string()});
    EXPECT_EQ(r.status, 8) << describe(r);
    EXPECT_TRUE(
        contains(r.err, "twnv: cannot read dynamic-cfg of adapter SDM02R000342; no backup written"))
        << describe(r);
    EXPECT_TRUE(fs::is_empty(tmp.dir));
}

TEST(twnv_backup, NeverWritesOverAnotherBackup) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    const std::vector<uint8_t> manifest = file_bytes(backup / "manifest.json");
    const result again = twnvtest::run_on(sim, {"backup", "-o", backup.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_TRUE(contains(again.err, "already exists")) << describe(again);
    EXPECT_EQ(file_bytes(backup / "manifest.json"), manifest);
}

// The factory-default copies are kept on request and never written back.
TEST(twnv_backup, FactoryDefaultsAreKeptButNotRestored) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "damson2"});
    ASSERT_EQ(
        twnvtest::run_on(sim, {"backup", "-o", backup.string(), "--with-factory-defaults"}).status,
        0);
    const json manifest = read_json(backup / "manifest.json");
    std::vector<std::string> kinds;
    for (const json& part : manifest["adapters"][0]["partitions"])
        kinds.push_back(part["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"dynamic-cfg", "bootrom-cfg", "dynamic-cfg-defaults",
                                               "bootrom-cfg-defaults"}));
    EXPECT_EQ(file_bytes(backup / "adapter0-bootrom-cfg-defaults.bin"),
              sim.partition("damson2-0", "bootrom-cfg-defaults"));
    EXPECT_EQ(manifest["url"], sim.url());
    EXPECT_EQ(manifest["adapters"][0]["serial"], "100000000000000000058231");
    EXPECT_EQ(manifest["adapters"][0]["mcfw_subtype"], 47);
    EXPECT_EQ(manifest["adapters"][0]["firmware_version"], "7.4.1.1005");

    // The defaults themselves changed meanwhile: a restore leaves them alone.
    std::vector<uint8_t> defaults = sim.partition("damson2-0", "bootrom-cfg-defaults");
    defaults[1] = 0x00;
    defaults[0] = static_cast<uint8_t>(defaults[0] + 0xFF);
    sim.stop();
    write_bytes(sim.state_dir() / "damson2-0" / "bootrom-cfg-defaults.bin", defaults);
    sim.restart();
    const result r = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_TRUE(contains(r.out, "nothing to restore")) << describe(r);
    EXPECT_EQ(sim.count("NVWriteAll"), 0u);
}

// On a terminal, work that takes longer than a second shows one line that
// counts what is done, redrawn in place and taken away before the report; -q
// and a standard error that is no terminal show nothing of it.
TEST(twnv_progress, CountsOnATerminalOnly) {
    twsim_process sim(
        {.preset = "default",
         .faults_json = runtest::faults(R"({"method": "*", "kind": "delay", "ms": 60})")});
    const std::vector<std::string> env = {"TWNV_PASSWORD=" + sim.password()};
    const std::vector<std::string> show = {"--url", sim.url(), "--user", sim.user(),
                                           "-j",    "1",       "show"};
    const result shown = twnvtest::run_on_terminal(show, env);
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_TRUE(contains(shown.out, "\rtwnv: reading adapters [")) << shown.out;
    EXPECT_TRUE(contains(shown.out, " of 3")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "\r\033[Kadapter ")) << shown.out;

    std::vector<std::string> quiet = show;
    quiet.push_back("-q");
    const result hushed = twnvtest::run_on_terminal(quiet, env);
    EXPECT_EQ(hushed.status, 0) << hushed.out;
    EXPECT_FALSE(contains(hushed.out, "reading adapters")) << hushed.out;

    const result piped = twnvtest::run_on(sim, {"-j", "1", "show"});
    EXPECT_EQ(piped.status, 0) << describe(piped);
    EXPECT_EQ(piped.err, "") << describe(piped);
}

// A damaged read of the shared boot-ROM partition makes what twnv read differ from what the
// adapter holds: apply and restore read the partition again just before writing it, find it
// is not what they planned from, and leave it as it is.
TEST(twnv_write, DamagedReadIsNeverWrittenBack) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    {
        twsim_process clean({.preset = "damson"});
        ASSERT_EQ(runtest::twboot(clean, {"-y", "-i", "eth2", "boot-image=uefi"}).status, 0);
        ASSERT_EQ(twnvtest::run_on(clean, {"backup", "-o", backup.string()}).status, 0);
    }
    const std::string flip_first_read = runtest::faults(
        R"({"method": "NVRead", "call": 1, "kind": "corrupt-data", "mode": "flip"})");
    const std::vector<std::vector<std::string>> commands = {{"apply", "-", "--yes"},
                                                            {"restore", backup.string(), "--yes"}};
    for (const auto& command : commands) {
        SCOPED_TRACE(command[0]);
        twsim_process sim({.preset = "damson", .faults_json = flip_first_read});
        const std::vector<uint8_t> before = sim.partition("damson0", "bootrom-cfg");
        const result r = twnvtest::run_on(
            sim, command, R"({"format": 1, "ports": {"eth2": {"boot-image": "uefi"}}})");
        EXPECT_NE(r.status, 0) << describe(r);
        EXPECT_TRUE(contains(r.err, "changed on the adapter since it was read")) << describe(r);
        EXPECT_EQ(sim.partition("damson0", "bootrom-cfg"), before);
    }
}

// A virtual function of the backup that is gone does not stop a restore (VFs
// come and go with vf-count and hold no partitions); a physical port does.
TEST(twnv_restore, VirtualFunctionsMayBeGone) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth1", "msix-limit=64"}).status, 0);
    json manifest = read_json(backup / "manifest.json");
    json vf = manifest["adapters"][0]["ports"][1];
    vf["interface"] = "eth9";
    vf["virtual_function"] = true;
    vf["bootrom"] = false;
    manifest["adapters"][0]["ports"].push_back(vf);
    write_json(backup / "manifest.json", manifest);
    const result restored = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(restored.status, 0) << describe(restored);
    EXPECT_TRUE(contains(restored.out, "restored dynamic-cfg of adapter SCD01R000117"))
        << describe(restored);

    manifest["adapters"][0]["ports"].back()["virtual_function"] = false;
    write_json(backup / "manifest.json", manifest);
    const result refused = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(refused.status, 2) << describe(refused);
    EXPECT_TRUE(
        contains(refused.err, "twnv: refused: port eth9 of the backup is not on the server"))
        << describe(refused);
}

// Naming ports restores their adapters only; a port the backup does not hold is an error.
TEST(twnv_restore, NamedPortsChooseTheAdapters) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim;
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "boot-image=uefi"}).status, 0);
    const result unknown =
        twnvtest::run_on(sim, {"restore", backup.string(), "-i", "eth9", "--yes"});
    EXPECT_EQ(unknown.status, 2) << describe(unknown);
    EXPECT_TRUE(contains(unknown.err, "twnv: refused: port eth9 is not in the backup"))
        << describe(unknown);

    const result r =
        twnvtest::run_on(sim, {"restore", backup.string(), "-i", "2:1d:5a:b:0:31", "--yes"});
    EXPECT_EQ(r.status, 0) << describe(r);
    // The named port gets its settings back through the engine, which stores
    // them as twboot would: the settings are the backup's, not the bytes.
    EXPECT_TRUE(contains(r.out, "restored bootrom-cfg of adapter 100000000000000000058231"))
        << describe(r);
    EXPECT_NE(sim.partition("cedar0", "bootrom-cfg-port0"),
              file_bytes(backup / "adapter0-bootrom-cfg-eth0.bin"));
    EXPECT_NE(sim.partition("damson0", "bootrom-cfg"),
              file_bytes(backup / "adapter1-bootrom-cfg.bin"));
    const result rest = twnvtest::run_on(sim, {"diff", backup.string()});
    EXPECT_EQ(rest.status, 1);
    EXPECT_FALSE(contains(rest.out, "@@ eth4 @@")) << rest.out;
    EXPECT_TRUE(contains(rest.out, "@@ eth0 @@")) << rest.out;
}

// The URL is written down without the credentials it may carry.
TEST(twnv_backup, ManifestUrlHasNoCredentials) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "cedar"});
    std::string url = sim.url();
    url.insert(url.find("://") + 3, "admin:twsim@");
    const result r =
        twnvtest::run({"--url", url, "--user", sim.user(), "backup", "-o", backup.string()}, "",
                      {"TWNV_PASSWORD=" + sim.password()});
    ASSERT_EQ(r.status, 0) << describe(r);
    EXPECT_EQ(read_json(backup / "manifest.json")["url"], sim.url());
}

// --- Connection ----------------------------------------------------------------------

struct password_case {
    const char* name;
    std::vector<std::string> args; // after --url and --user
    std::vector<std::string> env;
    std::string input;
    int status;
    const char* err; // standard error holds this ("" for nothing at all)
};

class password_source : public testing::TestWithParam<password_case> {};

TEST_P(password_source, ReachesTheServerOrSaysWhy) {
    const password_case& c = GetParam();
    twsim_process sim({.preset = "cedar", .password = "two words"});
    std::vector<std::string> args = {"--url", sim.url(), "--user", sim.user()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("list");
    const result r = twnvtest::run(args, c.input, c.env);
    EXPECT_EQ(r.status, c.status) << describe(r);
    EXPECT_TRUE(contains(r.err, c.err)) << describe(r);
    if (c.status == 0) {
        EXPECT_TRUE(contains(r.out, "eth0")) << describe(r);
    }
}

const password_case password_cases[] = {
    {"file", {"--password-file", cli::temp_file("two words\n")}, {}, "", 0, ""},
    {"file_crlf", {"--password-file", cli::temp_file("two words\r\nsecond line\n")}, {}, "", 0, ""},
    {"environment", {}, {"TWNV_PASSWORD=two words"}, "", 0, ""},
    {"prompt_whole_line", {}, {}, "two words\n", 0, "Password for admin: "},
    {"command_line_warns",
     {"--password", "two words"},
     {},
     "",
     0,
     "twnv: warning: --password shows the password"},
    {"file_before_environment",
     {"--password-file", cli::temp_file("two words")},
     {"TWNV_PASSWORD=wrong"},
     "",
     0,
     ""},
    {"wrong", {}, {"TWNV_PASSWORD=two"}, "", 4, "twnv: cannot enumerate the adapters at"},
    {"no_input", {}, {}, "", 2, "twnv: no password given"},
    {"missing_file",
     {"--password-file", "/nonexistent/twnv"},
     {},
     "",
     2,
     "cannot read password file"},
};

INSTANTIATE_TEST_SUITE_P(sources, password_source, testing::ValuesIn(password_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The certificate is verified unless --insecure says otherwise: twsim's own
// self-signed one is refused, and accepted only when asked to.
TEST(twnv_connection, CertificateIsVerifiedUnlessInsecure) {
    twsim_process sim({.preset = "cedar", .https = true});
    const result checked = twnvtest::run_on(sim, {"list"});
    EXPECT_EQ(checked.status, 5) << describe(checked);
    EXPECT_TRUE(contains(checked.err, "twnv: cannot enumerate the adapters")) << describe(checked);
    const result insecure = twnvtest::run_on(sim, {"--insecure", "list"});
    EXPECT_EQ(insecure.status, 0) << describe(insecure);
    EXPECT_EQ(insecure.err, "twnv: warning: --insecure: the server's certificate is not checked; "
                            "whoever is between here and 127.0.0.1 can read the password and "
                            "change what is read and written\n");
}

// A host without adapters ends list with 1, as grep ends when it finds
// nothing, so a loop over hosts can tell it from a listed host and from an
// error; standard output holds no table header, and the JSON stays a document.
TEST(twnv_list, HostWithoutAdaptersEndsOneAndSaysSo) {
    twsim_process sim({.preset = "empty"});
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"list"}, ""},
        {{"list", "--json"}, "{\n  \"format\": 1,\n  \"ports\": []\n}\n"},
    };
    for (const auto& [args, out] : cases) {
        const result r = twnvtest::run_on(sim, args);
        EXPECT_EQ(r.status, 1) << describe(r);
        EXPECT_EQ(r.out, out) << describe(r);
        EXPECT_EQ(r.err, "twnv: no Tarnwick adapters at 127.0.0.1\n") << describe(r);
    }
}

// A port on the loopback interface where nothing listens, or where a socket
// listens but never answers; open for as long as the record lives.
struct loopback_port {
    int fd = -1;
    int port = 0;
    explicit loopback_port(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        port = ntohs(address.sin_port);
        if (listening)
            ::listen(fd, 1);
        else
            ::close(std::exchange(fd, -1));
    }
    ~loopback_port() {
        if (fd >= 0)
            ::close(fd);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// A server that cannot be used is named with what went wrong and what to do,
// on standard error, with an exit status for each kind of cause; standard
// output stays empty, with --json too. The transport's own lines ("File x,
// Line y") are left to -v.
struct reach_case {
    const char* name;
    result (*attempt)(const std::vector<std::string>& command);
    std::vector<std::string> said; // standard error holds each
    int status;
};

const std::vector<std::string> twsim_env = {"TWNV_PASSWORD=twsim"};

// twnv against a twsim whose made certificate has `flaw`, trusting that
// certificate with --cacert.
result against_flawed_certificate(const char* flaw, const std::vector<std::string>& command) {
    scratch dir;
    const fs::path pem = dir.dir / "served.pem";
    twsim_process sim({.preset = "cedar",
                       .https = true,
                       .extra_args = {"--cert-out", pem.string(), "--cert-flaw", flaw}});
    std::vector<std::string> args = {"--cacert", pem.string()};
    args.insert(args.end(), command.begin(), command.end());
    return twnvtest::run_on(sim, args);
}

// twnv with the other scheme than the one twsim serves.
result with_other_scheme(bool https_served, const std::vector<std::string>& command) {
    twsim_process sim({.preset = "cedar", .https = https_served});
    std::string url = sim.url();
    url = https_served ? "http" + url.substr(5) : "https" + url.substr(4);
    std::vector<std::string> args = {"--url", url, "--user", sim.user(), "--insecure"};
    args.insert(args.end(), command.begin(), command.end());
    return twnvtest::run(args, "", twsim_env);
}

const reach_case reach_cases[] = {
    {"wrong_password",
     [](const std::vector<std::string>& command) {
         twsim_process sim({.preset = "cedar"});
         std::vector<std::string> args = {"--url", sim.url(), "--user", sim.user()};
         args.insert(args.end(), command.begin(), command.end());
         return twnvtest::run(args, "", {"TWNV_PASSWORD=wrong"});
     },
     {"the server refused user admin: check the user name and the password"},
     4},
    {"nothing_listening",
     [](const std::vector<std::string>& command) {
         const loopback_port closed(false);
         std::vector<std::string> args = {"--url", closed.url(), "--user", "admin"};
         args.insert(args.end(), command.begin(), command.end());
         return twnvtest::run(args, "", twsim_env);
     },
     {"connection to 127.0.0.1 port ", " refused: no CIM server listens there"},
     3},
    {"name_that_does_not_resolve",
     [](const std::vector<std::string>& command) {
         std::vector<std::string> args = {"--url", "http://no-such-host.invalid:5988/", "--user",
                                          "admin"};
         args.insert(args.end(), command.begin(), command.end());
         return twnvtest::run(args, "", twsim_env);
     },
     {"cannot find the host no-such-host.invalid: the name does not resolve"},
     3},
    {"listener_that_never_answers",
     [](const std::vector<std::string>& command) {
         const loopback_port silent(true);
         std::vector<std::string> args = {"--url", silent.url(), "--user",
                                          "admin", "--timeout",  "1"};
         args.insert(args.end(), command.begin(), command.end());
         return twnvtest::run(args, "", twsim_env);
     },
     {"127.0.0.1 port ", " took the connection but did not answer within 1 second"},
     3},
    {"self_signed_certificate",
     [](const std::vector<std::string>& command) {
         twsim_process sim({.preset = "cedar", .https = true});
         return twnvtest::run_on(sim, command);
     },
     {"the certificate of 127.0.0.1 is self-signed and not trusted here: give that certificate "
      "(or its CA) with --cacert FILE, or use --insecure"},
     5},
    {"expired_certificate",
     [](const std::vector<std::string>& command) {
         return against_flawed_certificate("expired", command);
     },
     {"the certificate of 127.0.0.1 has expired: the server needs a new certificate"},
     5},
    {"certificate_not_yet_valid",
     [](const std::vector<std::string>& command) {
         return against_flawed_certificate("not-yet-valid", command);
     },
     {"the certificate of 127.0.0.1 is not valid yet: check the clock"},
     5},
    {"certificate_for_another_name",
     [](const std::vector<std::string>& command) {
         return against_flawed_certificate("other-name", command);
     },
     {"the certificate of 127.0.0.1 is for another name: put a name the certificate holds into "
      "--url"},
     5},
    {"certificate_of_an_unknown_issuer",
     [](const std::vector<std::string>& command) {
         twsim_process sim(
             {.preset = "cedar", .https = true, .extra_args = {"--cert-flaw", "unknown-issuer"}});
         return twnvtest::run_on(sim, command);
     },
     {"the certificate of 127.0.0.1 is signed by a CA this machine does not trust: give the CA "
      "that signed it with --cacert FILE"},
     5},
    {"http_to_an_https_server",
     [](const std::vector<std::string>& command) { return with_other_scheme(true, command); },
     {" closed the connection without an HTTP reply: if it serves HTTPS, use https:// in --url"},
     3},
    {"https_to_an_http_server",
     [](const std::vector<std::string>& command) { return with_other_scheme(false, command); },
     {"the TLS handshake with 127.0.0.1 port ",
      " failed: if it serves plain HTTP, use http:// in --url"},
     5},
    {"web_page_instead_of_cim",
     [](const std::vector<std::string>& command) {
         twsim_process sim(
             {.preset = "cedar", .faults_json = runtest::faults(R"({"method": "EnumerateInstances",
                                "kind": "html", "status": 200, "call": "every"})")});
         return twnvtest::run_on(sim, command);
     },
     {"is not a CIM server (the reply is not CIM-XML); check --url"},
     8},
    {"page_not_found",
     [](const std::vector<std::string>& command) {
         twsim_process sim(
             {.preset = "cedar", .faults_json = runtest::faults(R"({"method": "EnumerateInstances",
                                "kind": "html", "status": 404, "call": "every"})")});
         return twnvtest::run_on(sim, command);
     },
     {"is not a CIM server (HTTP status 404); check --url"},
     8},
};

class unusable_server : public testing::TestWithParam<reach_case> {};

TEST_P(unusable_server, SaysWhatWentWrongOnStandardErrorOnly) {
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"list", "--json"}, std::vector<std::string>{"show"}}) {
        const result r = GetParam().attempt(command);
        EXPECT_EQ(r.status, GetParam().status) << describe(r);
        EXPECT_EQ(r.out, "") << describe(r);
        EXPECT_TRUE(contains(r.err, "twnv: cannot enumerate the adapters at ")) << describe(r);
        for (const std::string& text : GetParam().said)
            EXPECT_TRUE(contains(r.err, text)) << text << "\n" << describe(r);
        EXPECT_FALSE(contains(r.err, "File ")) << describe(r);
        // twnv's own line, the one that says what to do, comes last.
        const size_t last_line = r.err.find_last_of('\n', r.err.size() - 2) + 1;
        EXPECT_EQ(r.err.find("twnv: cannot enumerate"), last_line) << describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(servers, unusable_server, testing::ValuesIn(reach_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// -v adds the transport's own lines, each naming where it was seen, before
// twnv's one-line error.
TEST(twnv_connection, VerboseShowsTheTransportsLines) {
    twsim_process sim({.preset = "cedar"});
    const std::vector<std::string> args = {"--url", sim.url(), "--user", sim.user(), "-v", "list"};
    const result r = twnvtest::run(args, "", {"TWNV_PASSWORD=wrong"});
    EXPECT_EQ(r.status, 4) << describe(r);
    EXPECT_TRUE(contains(r.err, "File cim_nv.cpp, Line ")) << describe(r);
    EXPECT_TRUE(r.err.ends_with("check the user name and the password\n")) << describe(r);
}

// twsim --cert-out hands out the certificate it serves, and --cacert trusts
// exactly that one: another twsim's certificate is refused.
TEST(twnv_connection, CertificateWrittenByTwsimIsTrustedWithCacert) {
    scratch dir;
    const fs::path first_pem = dir.dir / "first.pem";
    const fs::path second_pem = dir.dir / "second.pem";
    twsim_process first(
        {.preset = "cedar", .https = true, .extra_args = {"--cert-out", first_pem.string()}});
    twsim_process second(
        {.preset = "cedar", .https = true, .extra_args = {"--cert-out", second_pem.string()}});
    const std::vector<uint8_t> bytes = file_bytes(first_pem);
    const std::string pem(bytes.begin(), bytes.end());
    EXPECT_TRUE(pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << pem;
    EXPECT_FALSE(contains(pem, "PRIVATE KEY")) << pem;

    const result trusted = twnvtest::run_on(first, {"--cacert", first_pem.string(), "list"});
    EXPECT_EQ(trusted.status, 0) << describe(trusted);
    EXPECT_EQ(trusted.err, "");
    const result unchecked = twnvtest::run_on(first, {"list"});
    EXPECT_EQ(unchecked.status, 5) << describe(unchecked);
    const result other = twnvtest::run_on(first, {"--cacert", second_pem.string(), "list"});
    EXPECT_EQ(other.status, 5) << describe(other);
    EXPECT_TRUE(contains(other.err, "twnv: cannot enumerate the adapters")) << describe(other);
}

// A stalled server ends the command after --timeout with an error instead of
// hanging.
TEST(twnv_connection, StalledServerEndsAfterTimeout) {
    twsim_process sim({.preset = "cedar",
                       .faults_json = runtest::faults(
                           R"({"method": "GetTWUDevices", "kind": "delay", "ms": 600000})")});
    // Without the limit the reply would come after ten minutes, past the
    // test's own time limit.
    const result r = twnvtest::run_on(sim, {"--timeout", "2", "list"});
    EXPECT_EQ(r.status, 3) << describe(r);
    EXPECT_TRUE(contains(r.err, "twnv: cannot enumerate the adapters")) << describe(r);
}

// A block whose options end in padding without an end tag reads as twboot
// reads it: the end tag goes where the padding starts.
TEST(twnv_show, BlockEndingInPaddingReadsAsTwbootReadsIt) {
    twsim_process sim({.preset = "cedar"});
    std::vector<uint8_t> block(4096, 0);
    const uint8_t items[] = {0xAF, 0x03, 0xD7, 0x01, 0x01}; // boot-image=optionrom, no end tag
    std::copy(std::begin(items), std::end(items), block.begin() + 1);
    unsigned sum = 0;
    for (uint8_t b : block)
        sum += b;
    block[0] = static_cast<uint8_t>(-sum);
    runtest::plant_partition(sim, runtest::cedar, "bootrom-cfg-port0", block);
    const result report = runtest::twboot(sim, {"-i", "eth0"});
    ASSERT_TRUE(contains(report.out, "Option ROM only")) << describe(report);
    const result shown = twnvtest::run_on(sim, {"show", "-i", "eth0"});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_TRUE(contains(shown.out, "\n  boot-image=optionrom\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "\n  eth0:\n    link-speed=auto\n")) << shown.out;
}

// Boards shipped without a boot ROM have empty boot-ROM partitions: nothing
// to back up or restore there, and no failure either.
TEST(twnv_backup, BoardsWithoutBootRom) {
    const std::string host = R"({"name": "no-rom", "adapters": [
      {"id": "c0", "family": "CEDAR", "serial": "SCD01R000999",
       "ports": [{"netif": "eth0", "mac": "02:1d:5a:09:00:10", "pci_addr": "0000:03:00.0"},
                 {"netif": "eth1", "mac": "02:1d:5a:09:00:11", "pci_addr": "0000:03:00.1", "bootrom_cfg_size": 0}]},
      {"id": "d0", "family": "DAMSON", "serial": "SDM02R000999", "bootrom_cfg_size": 0,
       "ports": [{"netif": "eth2", "mac": "02:1d:5a:0a:00:20", "pci_addr": "0000:04:00.0"}]}]})";
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.host_json = host});
    const result shown = twnvtest::run_on(sim, {"show"});
    EXPECT_EQ(shown.status, 0) << describe(shown);
    EXPECT_TRUE(contains(shown.out, "  eth1: no-bootrom\n")) << shown.out;
    EXPECT_TRUE(contains(shown.out, "  eth2: no-bootrom\n")) << shown.out;
    const result made = twnvtest::run_on(sim, {"backup", "-o", backup.string()});
    ASSERT_EQ(made.status, 0) << describe(made);
    std::vector<std::string> files;
    const json manifest = read_json(backup / "manifest.json");
    for (const json& adapter : manifest["adapters"])
        for (const json& part : adapter["partitions"])
            files.push_back(part["file"]);
    EXPECT_EQ(files,
              (std::vector<std::string>{"adapter0-dynamic-cfg.bin", "adapter0-bootrom-cfg-eth0.bin",
                                        "adapter1-dynamic-cfg.bin"}));
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth0", "msix-limit=64"}).status, 0);
    const result restored = twnvtest::run_on(sim, {"restore", backup.string(), "--yes"});
    EXPECT_EQ(restored.status, 0) << describe(restored);
    EXPECT_EQ(twnvtest::run_on(sim, {"diff", backup.string()}).status, 0);
}

// --- Decoding ------------------------------------------------------------------------

TEST(twnv_decode, ReadsItemsAndSettingsOfABackupFile) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "damson"});
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth2", "boot-image=uefi", "msix-limit=64"}).status,
              0);
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);

    const result block = twnvtest::run({"decode", (backup / "adapter0-bootrom-cfg.bin").string()});
    EXPECT_EQ(block.status, 0) << describe(block);
    EXPECT_TRUE(contains(block.out, "kind bootrom-cfg, 65536 bytes, validates\n")) << block.out;
    EXPECT_TRUE(contains(block.out, "block 0\n  0xafd7 (boot-image) 02\n")) << block.out;
    EXPECT_TRUE(contains(block.out, "eth2:\n  boot-image=uefi\n")) << block.out;

    const result dyn =
        twnvtest::run({"decode", (backup / "adapter0-dynamic-cfg.bin").string(), "--json"});
    EXPECT_EQ(dyn.status, 0) << describe(dyn);
    const json doc = json::parse(dyn.out);
    EXPECT_EQ(doc["kind"], "dynamic-cfg");
    EXPECT_EQ(doc["validates"], true);
    EXPECT_EQ(doc["items"][0]["record"], "partition header");
    EXPECT_EQ(doc["settings"][0]["interface"], "eth2");
    EXPECT_EQ(doc["settings"][0]["settings"]["msix-limit"], "64");

    // Alone, a file is still decoded; its settings need the manifest.
    const fs::path alone = tmp.dir / "alone.bin";
    fs::copy_file(backup / "adapter0-dynamic-cfg.bin", alone);
    const result bare = twnvtest::run({"decode", alone.string(), "--json"});
    EXPECT_EQ(bare.status, 0) << describe(bare);
    EXPECT_EQ(json::parse(bare.out)["kind"], "dynamic-cfg");
    EXPECT_FALSE(json::parse(bare.out).contains("settings"));
}

// A boot-ROM file shows the settings its block holds, not those of the
// dynamic configuration beside it, and the other way round.
TEST(twnv_decode, SettingsComeFromTheFileDecoded) {
    scratch tmp;
    const fs::path backup = tmp.dir / "backup";
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", backup.string()}).status, 0);
    const result block =
        twnvtest::run({"decode", (backup / "adapter0-bootrom-cfg-eth0.bin").string()});
    EXPECT_EQ(block.status, 0) << describe(block);
    EXPECT_TRUE(contains(block.out, "eth0:\n  boot-image=")) << block.out;
    for (const char* elsewhere : {"pf-count=", "port-mode=", "msix-limit="})
        EXPECT_FALSE(contains(block.out, elsewhere)) << elsewhere << "\n" << block.out;
    const result dyn = twnvtest::run({"decode", (backup / "adapter0-dynamic-cfg.bin").string()});
    EXPECT_EQ(dyn.status, 0) << describe(dyn);
    EXPECT_TRUE(contains(dyn.out, "port-mode=")) << dyn.out;
    EXPECT_FALSE(contains(dyn.out, "boot-image=")) << dyn.out;
}

// A file that does not validate is still shown, and the status says so;
// what is no partition file at all is refused before it is read.
TEST(twnv_decode, EndsTwoOnWhatDoesNotValidate) {
    scratch tmp;
    std::vector<uint8_t> noise(1000);
    uint32_t state = 12345;
    for (uint8_t& b : noise)
        b = static_cast<uint8_t>((state = state * 1103515245u + 12345u) >> 24);
    write_bytes(tmp.dir / "noise.bin", noise);
    const result r = twnvtest::run({"decode", (tmp.dir / "noise.bin").string()});
    EXPECT_EQ(r.status, 2) << describe(r);
    EXPECT_TRUE(contains(r.out, "DOES NOT VALIDATE")) << describe(r);
    EXPECT_TRUE(contains(r.err, "noise.bin does not validate as a bootrom-cfg partition"))
        << describe(r);

    fs::create_symlink("/dev/zero", tmp.dir / "zero.bin");
    const result endless = twnvtest::run({"decode", (tmp.dir / "zero.bin").string()});
    EXPECT_EQ(endless.status, 2) << describe(endless);
    EXPECT_TRUE(contains(endless.err, "zero.bin is not a regular file")) << describe(endless);
}

// Two backups compared offline: the exit status says whether they differ.
TEST(twnv_diff, TwoBackupsOffline) {
    scratch tmp;
    twsim_process sim({.preset = "cedar"});
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", (tmp.dir / "a").string()}).status, 0);
    ASSERT_EQ(runtest::twboot(sim, {"-y", "-i", "eth0", "msix-limit=128"}).status, 0);
    ASSERT_EQ(twnvtest::run_on(sim, {"backup", "-o", (tmp.dir / "b").string()}).status, 0);
    sim.stop();
    const std::string a = (tmp.dir / "a").string();
    const std::string b = (tmp.dir / "b").string();
    const result same = twnvtest::run({"diff", a, a});
    EXPECT_EQ(same.status, 0) << describe(same);
    EXPECT_EQ(same.out, "");
    const result differ = twnvtest::run({"diff", a, b});
    EXPECT_EQ(differ.status, 1) << describe(differ);
    EXPECT_EQ(differ.out,
              "--- " + a + "\n+++ " + b + "\n@@ eth0 @@\n-msix-limit=32\n+msix-limit=128\n");
    const result missing = twnvtest::run({"diff", a, (tmp.dir / "c").string()});
    EXPECT_EQ(missing.status, 2) << describe(missing);
}

// --- The same store as twboot ---------------------------------------------------------

// twnv reads through the partition layer twboot uses: a show or a backup of every port asks
// the server no more than twboot's report of every port does.
TEST(twnv_store, ShowAndBackupAskNoMoreThanTwbootsReport) {
    scratch tmp;
    size_t twboot_calls = 0;
    {
        twsim_process sim;
        ASSERT_EQ(runtest::twboot(sim, {}).status, 0);
        twboot_calls = sim.calls().size();
    }
    EXPECT_LE(twboot_calls, 97u);
    const std::vector<std::vector<std::string>> commands = {
        {"show"}, {"show", "--json"}, {"backup", "-o", (tmp.dir / "backup").string()}};
    for (const auto& args : commands) {
        twsim_process sim;
        const result r = twnvtest::run_on(sim, args);
        ASSERT_EQ(r.status, 0) << args[0] << "\n" << describe(r);
        EXPECT_LE(sim.calls().size(), twboot_calls) << args[0];
        // Every handle the run opened is closed again.
        size_t opened = 0;
        for (const twtest::twsim_call& call : sim.calls())
            opened += call.method == "NVOpen" && call.result == "0";
        EXPECT_EQ(opened, sim.count("NVClose")) << args[0];
    }
}

// Faults of the controller's pass-through leave twnv to the search: the tests of
// the search make the controller refuse.
const std::string controller_refuses =
    R"({"method": "MCDIV1Command", "kind": "cim-error", "code": 1, "call": "every"})";

// twnv asks each adapter's controller for its subtype and confirms it with one probe,
// where the search probes the subtypes one by one: the same subtypes in far fewer calls.
TEST(twnv_store, ControllerNamesTheSubtypeTheSearchFinds) {
    twsim_process asked;
    const result by_controller = twnvtest::run_on(asked, {"show", "--json"});
    ASSERT_EQ(by_controller.status, 0) << describe(by_controller);
    twsim_process searched({.faults_json = runtest::faults(controller_refuses)});
    const result by_search = twnvtest::run_on(searched, {"show", "--json"});
    ASSERT_EQ(by_search.status, 0) << describe(by_search);

    const json adapters = json::parse(by_controller.out)["adapters"];
    const json found = json::parse(by_search.out)["adapters"];
    ASSERT_EQ(adapters.size(), found.size());
    for (size_t i = 0; i < adapters.size(); i++)
        EXPECT_EQ(adapters[i]["mcfw_subtype"], found[i]["mcfw_subtype"]) << i;
    EXPECT_EQ(asked.count("NVExists"), adapters.size());
    EXPECT_GT(searched.count("NVExists"), 3 * adapters.size());
}

// A provider that answers a probe of one controller firmware subtype with an error has
// answered: both programs go on to the next subtype, find the adapter's own and end alike.
TEST(twnv_store, SubtypeProbeErrorEndsBothProgramsAlike) {
    twsim_process sim({.faults_json = runtest::faults(
                           controller_refuses + "," +
                           R"({"method": "NVExists", "when": {"Type": "0", "Subtype": "6"},
                               "kind": "cim-error", "code": 1})")});
    const result twboot = runtest::twboot(sim, {"-i", "eth4"});
    const result twnv = twnvtest::run_on(sim, {"show", "-i", "eth4", "--json"});
    EXPECT_EQ(twboot.status, 0) << describe(twboot);
    EXPECT_EQ(twnv.status, twboot.status) << describe(twnv);
    ASSERT_EQ(twnv.status, 0);
    EXPECT_EQ(json::parse(twnv.out)["adapters"][0]["mcfw_subtype"], 47) << twnv.out;
}

// A server that does not answer a subtype probe at all stops the search in both programs:
// the unasked subtype may be the adapter's own.
TEST(twnv_store, SubtypeProbeWithoutAnswerStopsBothPrograms) {
    twsim_process sim({.faults_json = runtest::faults(
                           controller_refuses + "," +
                           R"({"method": "NVExists", "when": {"Type": "0", "Subtype": "6"},
                               "kind": "close"})")});
    const result twnv = twnvtest::run_on(sim, {"show", "-i", "eth4"});
    EXPECT_EQ(twnv.status, 3) << describe(twnv);
    EXPECT_TRUE(contains(twnv.err, "cannot ask eth4 for its controller firmware subtype"))
        << describe(twnv);
    const result twboot = runtest::twboot(sim, {"-i", "eth4"});
    EXPECT_NE(twboot.status, 0) << describe(twboot);
}

} // namespace

// --- Several connections at once ------------------------------------------------------

// Every file of a backup directory; of the manifest all but the time of the run and the
// server's URL (each run has a server of its own).
std::map<std::string, std::vector<uint8_t>> backup_files(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename() == "manifest.json") {
            json manifest = read_json(entry.path());
            manifest.erase("time");
            manifest.erase("url");
            const std::string text = manifest.dump();
            files[entry.path().filename().string()] = {text.begin(), text.end()};
        } else {
            files[entry.path().filename().string()] = file_bytes(entry.path());
        }
    }
    return files;
}

struct jobs_case {
    const char* name;
    std::vector<std::string> args;
    std::string faults_json;
};

class twnv_jobs : public testing::TestWithParam<jobs_case> {};

// The adapters are read over as many connections as --jobs allows, yet what twnv prints,
// how it ends and what it stores are those of a run over one connection, with faults too.
TEST_P(twnv_jobs, OutputIsTheSameForAnyNumberOfConnections) {
    const jobs_case& c = GetParam();
    scratch tmp;
    std::vector<result> results;
    std::vector<std::map<std::string, std::vector<uint8_t>>> backups;
    for (const char* jobs : {"1", "2", "8"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        twtest::twsim_config config;
        if (!c.faults_json.empty())
            config.faults_json = runtest::faults(c.faults_json);
        twsim_process sim(config);
        std::vector<std::string> args = {"--jobs", jobs};
        const fs::path out = tmp.dir / (std::string("backup-") + jobs);
        for (const std::string& arg : c.args)
            args.push_back(arg == "OUT" ? out.string() : arg);
        result r = twnvtest::run_on(sim, args);
        for (std::string* text : {&r.out, &r.err})
            for (size_t at; (at = text->find(out.string())) != std::string::npos;)
                text->replace(at, out.string().size(), "OUT");
        results.push_back(r);
        if (fs::exists(out))
            backups.push_back(backup_files(out));
        // Each connection closes the handles it opened.
        size_t opened = 0;
        for (const twtest::twsim_call& call : sim.calls())
            opened += call.method == "NVOpen" && call.result == "0";
        EXPECT_EQ(opened, sim.count("NVClose"));
    }
    for (size_t i = 1; i < results.size(); i++) {
        EXPECT_EQ(results[i].status, results[0].status) << describe(results[i]);
        EXPECT_EQ(results[i].out, results[0].out);
        EXPECT_EQ(results[i].err, results[0].err);
    }
    for (size_t i = 1; i < backups.size(); i++)
        EXPECT_EQ(backups[i], backups[0]);
}

const jobs_case jobs_cases[] = {
    {"show", {"show"}, ""},
    {"show_json", {"show", "--json"}, ""},
    {"backup", {"backup", "-o", "OUT", "--with-factory-defaults"}, ""},
    // The second adapter's dynamic configuration cannot be opened: the run stops there
    // whichever connection read the adapter after it.
    {"open_fault",
     {"show"},
     R"({"method": "NVOpen", "when": {"Device": "eth2", "Type": "1"}, "kind": "return",
         "value": "1"})"},
};

INSTANTIATE_TEST_SUITE_P(twnv, twnv_jobs, testing::ValuesIn(jobs_cases),
                         [](const auto& param) { return std::string(param.param.name); });
