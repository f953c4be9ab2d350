// twnv's pieces that need no server: the command line, the URL written into
// a manifest, block and partition checks, the setting-level difference and a
// backup read back from disk.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backup_dir.h"
#include "cli.h"
#include "json_input.h"
#include "settings.h"
#include "snapshot.h"
#include "tlv/tlv_partition.h"

namespace {

namespace fs = std::filesystem;

TEST(twnv_url, CredentialsAreLeftOut) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://host:5989/", "https://host:5989/"},
        {"https://admin:secret@host:5989/", "https://host:5989/"},
        {"http://admin@host/cimom", "http://host/cimom"},
        {"https://a:b@host/path@x", "https://host/path@x"},
        {"https://host/path@x", "https://host/path@x"},
        {"https://p%40ss:w@host", "https://host"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(url_without_credentials(url), expected) << url;
}

struct parse_case {
    std::vector<std::string> args;
    const char* error; // "" when the line parses
};

TEST(twnv_parse, RefusesWhatItCannotUse) {
    const parse_case cases[] = {
        {{"list"}, ""},
        {{"--url", "https://h/", "--user", "u", "show", "-i", "eth0,eth1", "--json"}, ""},
        {{"--url=https://h/", "restore", "DIR", "--dry-run", "-y"}, ""},
        {{}, "no command given"},
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"--url", "file:///etc/hostname", "list"}, "--url must be an http:// or https:// URL"},
        {{"--url", "ftp://h/", "list"}, "--url must be an http:// or https:// URL"},
        {{"--timeout", "0", "list"}, "--timeout takes a number of seconds"},
        {{"--timeout", "5s", "list"}, "--timeout takes a number of seconds"},
        {{"list", "--user"}, "option --user needs a value"},
        {{"list", "--json=yes"}, "option --json=yes takes no value"},
        {{"list", "--jsn"}, "unknown option --jsn"},
        {{"list", "-x"}, "unknown option -x"},
        {{"list", "-yx"}, "unknown option -x"},
        {{"backup", "-o"}, "option -o needs a value"},
        {{"list", "--yes=1"}, "option --yes=1 takes no value"},
        {{"list", "--help=1"}, "option --help=1 takes no value"},
        {{"--json", "show", "--user"}, "option --user needs a value"},
        {{"help", "nosuch"}, "unknown command nosuch"},
        {{"help", "show", "list"}, "help takes one command name at most"},
    };
    for (const parse_case& c : cases) {
        twnv_options opts;
        EXPECT_EQ(twnv_parse(c.args, opts).substr(0, std::string(c.error).size()), c.error)
            << (c.args.empty() ? "" : c.args[0]);
    }
    twnv_options opts;
    ASSERT_EQ(
        twnv_parse({"--insecure", "--timeout", "7", "--cacert", "ca.pem", "-i",
                    "eth0,,02:1d:5a:09:00:11", "backup", "-o", "out", "--with-factory-defaults"},
                   opts),
        "");
    EXPECT_FALSE(opts.conn.verify_peer);
    EXPECT_EQ(opts.conn.timeout_seconds, 7);
    EXPECT_EQ(opts.conn.cacert, "ca.pem");
    EXPECT_EQ(opts.ports.names, (std::vector<std::string>{"eth0", "02:1d:5a:09:00:11"}));
    EXPECT_EQ(opts.output_dir, "out");
    EXPECT_TRUE(opts.with_factory_defaults);
    for (const char* version : {"-V", "--version", "--vers"}) {
        twnv_options asked;
        EXPECT_EQ(twnv_parse({version, "--bogus"}, asked), "") << version;
        EXPECT_EQ(asked.command, "version") << version;
    }
    EXPECT_TRUE(twnv_options{}.conn.verify_peer);
    EXPECT_EQ(twnv_options{}.conn.timeout_seconds, 60);
}

// Which help a command line asks for: a command's, named before or after
// --help or by "help COMMAND", else the general one.
TEST(twnv_parse, AsksForTheHelpOfTheCommandNamed) {
    struct help_case {
        std::vector<std::string> args;
        const char* topic; // "" for the general help
    };
    const help_case cases[] = {
        {{"--help"}, ""},
        {{"help"}, ""},
        {{"show", "--help"}, "show"},
        {{"--url", "https://h/", "-h", "restore", "DIR"}, "restore"},
        {{"help", "decode"}, "decode"},
        {{"help", "apply", "--help"}, "apply"},
        {{"help", "help"}, "help"},
        {{"nosuch", "--help"}, ""},
        {{"diff", "backup-1", "-h"}, "diff"},
    };
    for (const help_case& c : cases) {
        twnv_options opts;
        ASSERT_EQ(twnv_parse(c.args, opts), "") << c.args[0];
        EXPECT_EQ(opts.command, "help") << c.args[0];
        EXPECT_EQ(opts.operands.empty() ? "" : opts.operands.front(), c.topic) << c.args[0];
    }
}

std::vector<uint8_t> block_of(std::vector<uint8_t> items, size_t size) {
    std::vector<uint8_t> block(size, 0);
    std::copy(items.begin(), items.end(), block.begin() + 1);
    uint8_t sum = 0;
    for (uint8_t b : block)
        sum = static_cast<uint8_t>(sum + b);
    block[0] = static_cast<uint8_t>(-sum);
    return block;
}

TEST(twnv_block, ValidWhenSummedAndWalkable) {
    EXPECT_TRUE(bootrom_block_valid(block_of({0xFF}, 2048)));
    EXPECT_TRUE(bootrom_block_valid(block_of({0xAF, 0x03, 0xD7, 0x01, 0x02, 0xFF}, 2048)));
    EXPECT_TRUE(bootrom_block_valid(std::vector<uint8_t>(2048, 0xFF))); // erased flash
    EXPECT_TRUE(bootrom_block_valid(std::vector<uint8_t>(2048, 0x00)));
    std::vector<uint8_t> bad_sum = block_of({0xFF}, 2048);
    bad_sum[0] ^= 1;
    EXPECT_FALSE(bootrom_block_valid(bad_sum));
    // An item whose length runs past the end of the block.
    std::vector<uint8_t> overrun(16, 0);
    overrun[13] = 0xAF;
    overrun[14] = 0x20;
    overrun[0] = static_cast<uint8_t>(-(0xAF + 0x20));
    EXPECT_FALSE(bootrom_block_valid(overrun));
    EXPECT_FALSE(bootrom_block_valid(std::vector<uint8_t>(1, 0)));
}

TEST(twnv_block, SlotsFollowTheFamilyLayout) {
    std::vector<uint8_t> image(65536);
    for (size_t i = 0; i < image.size(); i++)
        image[i] = static_cast<uint8_t>(i / 2048);
    const uint32_t damson = 0x1d5a0a03;
    const uint32_t cedar = 0x1d5a0903;
    EXPECT_EQ(bootrom_slot(image, damson, 3).size(), 2048u);
    EXPECT_EQ(bootrom_slot(image, damson, 3)[0], 3);
    EXPECT_TRUE(bootrom_slot(image, damson, 16).empty());
    EXPECT_EQ(bootrom_slot(std::span(image).first(4096), cedar, 5).size(), 4096u);
    EXPECT_TRUE(bootrom_slot(image, 0x1d5a0c03, 0).empty());
    EXPECT_TRUE(bootrom_slot(std::span(image).first(4096), damson, 2).empty());
}

std::vector<uint8_t> empty_dyncfg(size_t size) {
    std::vector<uint8_t> image(size);
    EXPECT_EQ(tlv_init_dynamic_config_buf(image.data(), static_cast<unsigned>(size)), TLV_OK);
    return image;
}

TEST(twnv_partition, DynamicConfigurationMustBeFramedAndSummed) {
    partition_image part{part_kind::dynamic_cfg, "", empty_dyncfg(4096), ""};
    EXPECT_TRUE(partition_validates(part, 0x1d5a0a03));
    part.bytes[28] ^= 0x01; // inside the trailer
    EXPECT_FALSE(partition_validates(part, 0x1d5a0a03));
    part.bytes = std::vector<uint8_t>(4096, 0xFF);
    EXPECT_FALSE(partition_validates(part, 0x1d5a0a03));
    part.bytes = {};
    EXPECT_FALSE(partition_validates(part, 0x1d5a0a03));
    // A board without a boot ROM has an empty partition, which is sound.
    EXPECT_TRUE(
        partition_validates(partition_image{part_kind::bootrom_cfg, "", {}, ""}, 0x1d5a0a03));
}

TEST(twnv_partition, EveryBlockSlotCounts) {
    std::vector<uint8_t> image(65536, 0xFF);
    for (unsigned slot = 0; slot < 16; slot++) {
        const std::vector<uint8_t> block = block_of({0xFF}, 2048);
        std::copy(block.begin(), block.end(), image.begin() + slot * 2048);
    }
    partition_image part{part_kind::bootrom_cfg, "", image, ""};
    EXPECT_TRUE(partition_validates(part, 0x1d5a0b03));
    part.bytes[15 * 2048 + 7] = 0x33; // the last slot's sum is off
    EXPECT_FALSE(partition_validates(part, 0x1d5a0b03));
    part.bytes = image;
    part.bytes[40000] = 0x12; // the second half is not ours
    EXPECT_TRUE(partition_validates(part, 0x1d5a0b03));
}

TEST(twnv_partition, RecordedFirmwareVersion) {
    EXPECT_EQ(recorded_firmware_version(empty_dyncfg(1024)), "0.0.0.0");
    EXPECT_EQ(recorded_firmware_version(std::vector<uint8_t>(16, 0)), "0.0.0.0");
}

TEST(twnv_partition, Sha256OfKnownText) {
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

port_settings port_of(const char* name, std::vector<setting> settings) {
    return {name, "S", port_state::ok, std::move(settings)};
}

TEST(twnv_diff, SettingBySetting) {
    const std::vector<port_settings> before = {
        port_of("eth0", {{"boot-image", "disabled"}, {"vf-count", "0"}}),
        port_of("eth1", {{"boot-image", "disabled"}}),
    };
    const std::vector<port_settings> after = {
        port_of("eth0", {{"boot-image", "all"}, {"link-speed", "auto"}, {"vf-count", "0"}}),
        port_of("eth2", {{"boot-image", "uefi"}}),
    };
    const auto changes = diff_settings(before, after);
    EXPECT_EQ(diff_text("a", "b", changes),
              "--- a\n+++ b\n"
              "@@ eth0 @@\n-boot-image=disabled\n+boot-image=all\n+link-speed=auto\n"
              "@@ eth2 @@\n+boot-image=uefi\n"
              "@@ eth1 @@\n-boot-image=disabled\n");
    EXPECT_EQ(diff_json(changes)["changes"][2].dump(),
              R"({"port":"eth2","setting":"boot-image","old":null,"new":"uefi","shown":true})");
    EXPECT_TRUE(diff_settings(after, after).empty());
    EXPECT_EQ(diff_text("a", "b", {}), "");
}

struct scratch {
    fs::path dir;
    scratch() {
        char pattern[] = "/tmp/twnv_unit_XXXXXX";
        dir = mkdtemp(pattern);
    }
    ~scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

snapshot small_snapshot() {
    snapshot snap;
    snap.time = "2026-01-01T00:00:00Z";
    snap.url = "https://host/";
    adapter_record adapter;
    adapter.serial = "SCD01R000117";
    adapter.pci_device_id = 0x1d5a0903;
    adapter.pci_subsystem_id = 0x1d5a0021;
    adapter.mcfw_subtype = 28;
    adapter.firmware_version = "4.3.0.1002";
    adapter.ports.push_back(
        {"eth0/odd", "02-1D-5A-09-00-10", "0000:03:00.0", 0, true, false, true});
    adapter.partitions.push_back({part_kind::dynamic_cfg, "", empty_dyncfg(1024), ""});
    adapter.partitions.push_back({part_kind::bootrom_cfg, "eth0/odd", block_of({0xFF}, 4096), ""});
    snap.adapters.push_back(adapter);
    return snap;
}

TEST(twnv_backup_dir, WrittenAndReadBack) {
    scratch tmp;
    const snapshot snap = small_snapshot();
    ASSERT_EQ(write_backup(snap, tmp.dir / "b"), "");
    EXPECT_TRUE(fs::exists(tmp.dir / "b" / "adapter0-bootrom-cfg-eth0_odd.bin"));
    EXPECT_EQ(write_backup(snap, tmp.dir / "b"), (tmp.dir / "b").string() + " already exists");
    snapshot back;
    ASSERT_EQ(load_backup(tmp.dir / "b", back), "");
    ASSERT_EQ(back.adapters.size(), 1u);
    EXPECT_EQ(back.adapters[0].partitions[1].bytes, snap.adapters[0].partitions[1].bytes);
    EXPECT_EQ(back.adapters[0].partitions[1].port, "eth0/odd");
    EXPECT_EQ(back.adapters[0].mcfw_subtype, 28u);
    EXPECT_EQ(manifest_of(back).dump(), manifest_of(snap).dump());
    // Nothing is left beside it.
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(tmp.dir))
        entries++;
    EXPECT_EQ(entries, 1u);
}

// Folders above the backup are made as mkdir -p makes them; a file where a
// folder must go is reported, and nothing is written.
TEST(twnv_backup_dir, MissingParentsAreMade) {
    scratch tmp;
    const snapshot snap = small_snapshot();
    ASSERT_EQ(write_backup(snap, tmp.dir / "backups" / "host1" / "b"), "");
    snapshot back;
    ASSERT_EQ(load_backup(tmp.dir / "backups" / "host1" / "b", back), "");
    EXPECT_EQ(manifest_of(back).dump(), manifest_of(snap).dump());

    std::ofstream(tmp.dir / "plain") << "a file";
    EXPECT_EQ(write_backup(snap, tmp.dir / "plain" / "b"),
              "cannot create the directory " + (tmp.dir / "plain").string());
}

// A manifest promising a huge file is refused on the file's size, before
// anything is read; one whose file was swapped for another, on its hash.
TEST(twnv_backup_dir, FilesMustBeWhatTheManifestSays) {
    scratch tmp;
    ASSERT_EQ(write_backup(small_snapshot(), tmp.dir / "b"), "");
    const fs::path manifest_path = tmp.dir / "b" / "manifest.json";
    nlohmann::ordered_json manifest;
    std::ifstream(manifest_path) >> manifest;
    manifest["adapters"][0]["partitions"][0]["size"] = 1000000000000000ull;
    std::ofstream(manifest_path, std::ios::trunc) << manifest.dump();
    snapshot back;
    EXPECT_EQ(load_backup(tmp.dir / "b", back),
              (tmp.dir / "b" / "adapter0-dynamic-cfg.bin").string() +
                  ": size 1024, manifest says 1000000000000000");

    manifest["adapters"][0]["partitions"][0]["size"] = 4096;
    manifest["adapters"][0]["partitions"][0]["file"] = "adapter0-bootrom-cfg-eth0_odd.bin";
    std::ofstream(manifest_path, std::ios::trunc) << manifest.dump();
    snapshot swapped;
    EXPECT_EQ(load_backup(tmp.dir / "b", swapped),
              (tmp.dir / "b" / "adapter0-bootrom-cfg-eth0_odd.bin").string() +
                  ": SHA-256 does not match the manifest");
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Files of a backup are checked before a byte of them is read: what is not a
// regular file of the backup's own, or is larger than its kind of partition
// can be, is refused however well the manifest agrees with it.
TEST(twnv_backup_dir, FilesAreCheckedBeforeTheyAreRead) {
    using json = nlohmann::ordered_json;
    struct refusal {
        const char* what;
        void (*prepare)(const fs::path& dir, json& manifest);
        const char* problem;
    };
    const refusal cases[] = {
        {"a 1 GiB file the manifest agrees with",
         [](const fs::path& dir, json& manifest) {
             fs::resize_file(dir / "adapter0-dynamic-cfg.bin", uintmax_t{1} << 30);
             manifest["adapters"][0]["partitions"][0]["size"] = uintmax_t{1} << 30;
         },
         "adapter0-dynamic-cfg.bin: 1073741824 bytes, more than a dynamic-cfg partition can "
         "hold"},
        {"a link to a file outside the backup with the same bytes",
         [](const fs::path& dir, json&) {
             const fs::path outside = dir.parent_path() / "elsewhere.bin";
             fs::copy_file(dir / "adapter0-dynamic-cfg.bin", outside);
             fs::remove(dir / "adapter0-dynamic-cfg.bin");
             fs::create_symlink(outside, dir / "adapter0-dynamic-cfg.bin");
         },
         "adapter0-dynamic-cfg.bin is a symbolic link"},
        {"a link to /dev/zero",
         [](const fs::path& dir, json&) {
             fs::remove(dir / "adapter0-dynamic-cfg.bin");
             fs::create_symlink("/dev/zero", dir / "adapter0-dynamic-cfg.bin");
         },
         "adapter0-dynamic-cfg.bin is a symbolic link"},
        {"a FIFO",
         [](const fs::path& dir, json&) {
             fs::remove(dir / "adapter0-dynamic-cfg.bin");
             ASSERT_EQ(::mkfifo((dir / "adapter0-dynamic-cfg.bin").c_str(), 0600), 0);
         },
         "adapter0-dynamic-cfg.bin is not a regular file"},
        {"a manifest that is a link",
         [](const fs::path& dir, json&) {
             fs::rename(dir / "manifest.json", dir.parent_path() / "manifest.json");
             fs::create_symlink(dir.parent_path() / "manifest.json", dir / "manifest.json");
         },
         "manifest.json is a symbolic link"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        scratch tmp;
        const fs::path dir = tmp.dir / "b";
        ASSERT_EQ(write_backup(small_snapshot(), dir), "");
        json manifest;
        std::ifstream(dir / "manifest.json") >> manifest;
        c.prepare(dir, manifest);
        if (fs::is_regular_file(fs::symlink_status(dir / "manifest.json")))
            std::ofstream(dir / "manifest.json", std::ios::trunc) << manifest.dump();
        const long rss_before = peak_rss_kib();
        snapshot back;
        const std::string problem = load_backup(dir, back);
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
        EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024) << "the file was read";
    }
}

// What a backup killed half-way leaves beside its target is removed by the
// next backup into the same directory; nothing else is.
TEST(twnv_backup_dir, InterruptedBackupsAreRemovedByTheNext) {
    scratch tmp;
    const std::time_t now = std::time(nullptr);
    // Folders twnv made carry its marker; a look-alike of the user's own has none.
    auto make = [&](const std::string& name, std::time_t changed, bool marked = true) {
        const fs::path dir = tmp.dir / name;
        fs::create_directories(dir);
        std::ofstream(dir / "adapter0-dynamic-cfg.bin") << "half";
        if (marked)
            std::ofstream(dir / ".twnv-backup-in-progress") << "twnv backup\n";
        const timespec times[2] = {{changed, 0}, {changed, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
        return dir;
    };
    const fs::path stale = make(".b.partial-a1B2c3", now - 3600);
    const fs::path stale_other = make(".nightly.partial-ZZ9zz9", now - 3600);
    const fs::path just_made = make(".b.partial-x1y2z3", now);
    const fs::path locked = make(".b.partial-L0cked", now - 3600);
    const fs::path not_ours = make(".b.partial-abc", now - 3600);
    const fs::path visible = make("b.partial-abc123", now - 3600);
    const fs::path look_alike = make(".photos.partial-xyz789", now - 3600, false);
    const fs::path link = tmp.dir / ".b.partial-l1nk00";
    fs::create_directory_symlink(visible, link);
    const int held = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    std::vector<fs::path> removed = remove_interrupted_backups(tmp.dir / "new", now);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<fs::path>{stale, stale_other}));
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(stale_other));
    for (const fs::path& kept : {just_made, locked, not_ours, visible, link, look_alike})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    ::close(held);
}

TEST(twnv_text, ControlCharactersNeverReachTheTerminal) {
    EXPECT_EQ(terminal_safe("eth0\x1b[2J\r\x07x\x7f\tok\n"), "eth0?[2J??x?\tok\n");
    EXPECT_EQ(terminal_safe("S\xc3\xa9R"), "S\xc3\xa9R"); // UTF-8 is left as it is
}

TEST(twnv_json, BytesThatAreNotUtf8DoNotFailTheDocument) {
    const nlohmann::ordered_json doc = {{"serial", std::string("S\xff\xfeR")}};
    EXPECT_EQ(json_text(doc), "{\n  \"serial\": \"S\xef\xbf\xbd\xef\xbf\xbdR\"\n}");
}

TEST(twnv_backup_dir, ManifestMistakesAreNamed) {
    using json = nlohmann::ordered_json;
    const json good = manifest_of(small_snapshot());
    struct mistake {
        const char* name;
        void (*edit)(json&);
        const char* problem;
    };
    const mistake mistakes[] = {
        {"format", [](json& m) { m["format"] = "1"; }, "not a backup manifest of format 1"},
        {"kind", [](json& m) { m["adapters"][0]["partitions"][0]["kind"] = "mcfw"; },
         "unknown partition kind \"mcfw\""},
        {"device", [](json& m) { m["adapters"][0]["pci_device_id"] = "2304"; },
         "PCI ids are not 0x hexadecimal texts"},
        {"absolute", [](json& m) { m["adapters"][0]["partitions"][0]["file"] = "/etc/passwd"; },
         "leaves the backup"},
        {"missing", [](json& m) { m["adapters"][0].erase("ports"); }, "manifest: "},
        {"type", [](json& m) { m["adapters"][0]["ports"][0]["port_index"] = "zero"; },
         "manifest: "},
    };
    for (const mistake& m : mistakes) {
        json doc = good;
        m.edit(doc);
        snapshot snap;
        const std::string problem = snapshot_from_manifest(doc, snap, nullptr);
        EXPECT_NE(problem.find(m.problem), std::string::npos) << m.name << ": " << problem;
    }
}

// Documents from users and backups: a key given twice is refused with where it is, instead of
// the later value silently replacing the earlier one; nesting and size are bounded.
TEST(twnv_json_input, RefusesDuplicateKeysAndOversizedOrDeepDocuments) {
    struct refused_case {
        std::string text;
        std::string problem;
    };
    const refused_case cases[] = {
        {R"({"format": 1, "ports": {"eth4": {"vf-count": "2"}, "eth4": {"msix-limit": "64"}}})",
         R"(duplicate key "eth4" in ports)"},
        {R"({"format": 1, "format": 1})", R"(duplicate key "format")"},
        {R"({"adapters": [{"ports": [{"settings": {"a": "1", "a": "2"}}]}]})",
         R"(duplicate key "a" in adapters[0].ports[0].settings)"},
        {std::string(100, '[') + std::string(100, ']'), "nested more than 64 levels deep"},
        {R"({"format": 1,)", "not a JSON document"},
        {std::string(json_input_limit + 1, ' '), "larger than 16 MiB"},
    };
    for (const refused_case& c : cases) {
        nlohmann::ordered_json doc;
        const std::string problem = parse_json_input(c.text, doc);
        EXPECT_NE(problem.find(c.problem), std::string::npos)
            << c.text.substr(0, 80) << ": " << problem;
    }
}

// Objects keep their order, and a document with 100,000 keys in one object parses (in time
// that grows with its size: inserting key by key into the order-keeping map took minutes).
TEST(twnv_json_input, LargeObjectsKeepTheirOrder) {
    std::string text = "{";
    for (int i = 0; i < 100000; i++)
        text += (i ? ",\"k" : "\"k") + std::to_string(99999 - i) + "\":" + std::to_string(i);
    text += "}";
    nlohmann::ordered_json doc;
    ASSERT_EQ(parse_json_input(text, doc), "");
    ASSERT_EQ(doc.size(), 100000u);
    EXPECT_EQ(doc.begin().key(), "k99999");
    EXPECT_EQ(doc["k0"], 99999);
    nlohmann::ordered_json nested;
    ASSERT_EQ(parse_json_input(R"({"b": [1, {"c": null, "a": true}], "a": "x"})", nested), "");
    EXPECT_EQ(nested.dump(), R"({"b":[1,{"c":null,"a":true}],"a":"x"})");
}

} // namespace
