// The per-server lock: its key and file name, the directory it lives in and
// what a planted file or directory gets, and the bounded wait for a holder.
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frontend/host_lock.h"
#include "unit/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// --- Key and file name ---------------------------------------------------------------------

struct key_case {
    const char* host;
    std::vector<std::string> addresses;
    const char* key;
};

class lock_key : public ::testing::TestWithParam<key_case> {};

TEST_P(lock_key, ChosenFromTheAddresses) {
    const key_case& c = GetParam();
    EXPECT_EQ(lock_key_of(c.host, c.addresses), c.key);
}

INSTANTIATE_TEST_SUITE_P(hosts, lock_key,
                         ::testing::Values(
                             // Unresolved: the name itself, whatever its case.
                             key_case{"Host.Example", {}, "host.example"},
                             // The smallest address by number, not by text, in any order.
                             key_case{"many", {"10.0.0.10", "10.0.0.9"}, "10.0.0.9"},
                             key_case{"many", {"10.0.0.9", "10.0.0.10"}, "10.0.0.9"},
                             // IPv4 first; an IPv4 address mapped into IPv6 is that IPv4 address.
                             key_case{"dual", {"2001:db8::1", "192.0.2.7"}, "192.0.2.7"},
                             key_case{"mapped", {"::ffff:192.0.2.7"}, "192.0.2.7"},
                             key_case{"v6", {"2001:DB8:0:0::1"}, "2001:db8::1"},
                             // Every loopback address is the one machine.
                             key_case{"localhost", {"::1", "127.0.0.1"}, "loopback"},
                             key_case{"alias", {"127.0.1.1"}, "loopback"},
                             key_case{"odd", {"not an address"}, "odd"}));

// Any name and scheme and port of the local machine is one queue: the
// standard HTTP and HTTPS ports of one CIM server must not be two locks.
TEST(lock_target, EveryNameOfTheLoopbackIsOneKey) {
    for (const char* url : {"http://127.0.0.1:5988/", "https://localhost:5989/cimom",
                            "http://[::1]:5988", "HTTPS://LOCALHOST", "localhost:1"}) {
        const std::optional<lock_target> target = lock_target_of(url, resolve_host_addresses);
        ASSERT_TRUE(target.has_value()) << url;
        EXPECT_EQ(host_lock_file_name(target->key), "twboot-loopback.lock") << url;
    }
}

// The messages keep the server as the URL names it, with libcurl's default
// port where it gives none.
TEST(lock_target, ServerAsTheUrlNamesIt) {
    const host_resolver nothing = [](const std::string&) { return std::vector<std::string>{}; };
    const std::optional<lock_target> named = lock_target_of("https://Host.Example/x", nothing);
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->server, "host.example:443");
    EXPECT_EQ(named->key, "host.example");
    const std::optional<lock_target> numeric =
        lock_target_of("http://user:secret@10.0.0.7:5988/", resolve_host_addresses);
    ASSERT_TRUE(numeric.has_value());
    EXPECT_EQ(numeric->server, "10.0.0.7:5988");
    EXPECT_EQ(numeric->key, "10.0.0.7");
    EXPECT_FALSE(lock_target_of("http://:5988/", nothing).has_value());
}

// Nothing of a key may leave the directory or reach the terminal.
TEST(host_lock_file_name, KeepsOnlyLettersDigitsDotsAndDashes) {
    EXPECT_EQ(host_lock_file_name("../../etc/x y\x1b"), "twboot-.._.._etc_x_y_.lock");
    EXPECT_EQ(host_lock_file_name("2001:db8::1"), "twboot-2001_db8__1.lock");
}

// --- The directory -------------------------------------------------------------------------

struct dir_case {
    uid_t euid;
    const char* lock_dir;
    const char* xdg;
    const char* dir;
};

class lock_dir_choice : public ::testing::TestWithParam<dir_case> {};

TEST_P(lock_dir_choice, ByUserAndEnvironment) {
    const dir_case& c = GetParam();
    host_lock_places places;
    places.euid = c.euid;
    places.lock_dir = c.lock_dir;
    places.xdg_runtime_dir = c.xdg;
    EXPECT_EQ(host_lock_dir(places), c.dir);
}

INSTANTIATE_TEST_SUITE_P(users, lock_dir_choice,
                         ::testing::Values(
                             // root's runs share one directory, whatever session they come from.
                             dir_case{0, nullptr, "/run/user/0", "/run/twboot"},
                             dir_case{0, nullptr, nullptr, "/run/twboot"},
                             dir_case{1000, nullptr, "/run/user/1000", "/run/user/1000"},
                             dir_case{1000, nullptr, "", "/tmp/twboot-1000"},
                             dir_case{1000, nullptr, nullptr, "/tmp/twboot-1000"},
                             dir_case{1000, "/srv/locks", "/run/user/1000", "/srv/locks"},
                             dir_case{0, "/srv/locks", nullptr, "/srv/locks"},
                             dir_case{0, "", nullptr, "/run/twboot"}));

// --- Taking the lock -----------------------------------------------------------------------

// The lines the lock says, kept instead of printed: the library prints nothing
// itself.
struct said_lines {
    std::vector<std::string> lines;
    static void keep(void* context, const std::string& text) {
        static_cast<said_lines*>(context)->lines.push_back(text);
    }
    cim_messages sink() { return {keep, nullptr, this}; }
};

const host_resolver unresolved = [](const std::string&) { return std::vector<std::string>{}; };

// The places of this process's user with both bases in `base`, so that the
// directory made is base/twboot (root) or base/twboot-UID.
host_lock_places places_in(const fs::path& base) {
    host_lock_places places;
    places.euid = geteuid();
    places.run_base = base;
    places.tmp_base = base;
    return places;
}

host_lock_request request_of(const char* program, long timeout_seconds) {
    return {.program = program,
            .prefix = "twnv: ",
            .timeout_seconds = timeout_seconds,
            .timeout_knob = "--lock-timeout"};
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The directory is made private, and the file names its holder for the runs
// that wait.
TEST(take_host_lock, MakesItsDirectoryAndNamesTheHolder) {
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    said_lines said;
    const host_lock_outcome taken =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 1), said.sink());
    EXPECT_TRUE(taken.lock.held());
    EXPECT_EQ(taken.error, "");
    EXPECT_TRUE(said.lines.empty());
    const fs::path dir = host_lock_dir(places);
    struct stat st {};
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(read_text(dir / "twboot-h.lock"), std::to_string(getpid()) + " twnv\n");
}

// Where the directory cannot be made for a reason of the system's, not
// another user's doing, the run goes on, after one line saying why.
TEST(take_host_lock, WithoutADirectoryGoesOnAndSaysSoOnce) {
    said_lines said;
    const host_lock_outcome taken =
        take_host_lock("http://h:1/", unresolved, places_in("/nonexistent/base"),
                       request_of("twnv", 1), said.sink());
    EXPECT_FALSE(taken.lock.held());
    EXPECT_EQ(taken.error, "");
    const std::string dir = host_lock_dir(places_in("/nonexistent/base"));
    EXPECT_EQ(said.lines, std::vector<std::string>{
                              "twnv: WARNING: Could not lock " + dir +
                              "/twboot-h.lock (No such file or directory); going on without "
                              "waiting for other runs against h:1."});
}

// What another user could have planted where the lock goes stops the run: a
// symbolic link would create or lock another file, a FIFO would hang it, a
// directory others can write lets them take the lock file's place.
struct planted_case {
    const char* name;
    void (*plant)(const fs::path& dir, const fs::path& file);
    const char* what;   // "directory" or "file"
    const char* reason; // what the refusal says is wrong
};

class planted : public ::testing::TestWithParam<planted_case> {};

TEST_P(planted, IsRefusedAndNamed) {
    const planted_case& c = GetParam();
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    const fs::path dir = host_lock_dir(places);
    const fs::path file = dir / "twboot-h.lock";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    c.plant(dir, file);
    said_lines said;
    const host_lock_outcome taken =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 1), said.sink());
    EXPECT_FALSE(taken.lock.held());
    const fs::path refused = std::string(c.what) == "directory" ? dir : file;
    EXPECT_EQ(taken.error, "refusing the lock " + std::string(c.what) + " " + refused.string() +
                               ": " + c.reason + "; remove it or fix its owner and mode");
    EXPECT_TRUE(said.lines.empty());
    EXPECT_FALSE(fs::exists(base.path / "elsewhere"));
}

INSTANTIATE_TEST_SUITE_P(
    things, planted,
    ::testing::Values(planted_case{"symlink",
                                   [](const fs::path& dir, const fs::path& file) {
                                       fs::create_symlink(dir.parent_path() / "elsewhere", file);
                                   },
                                   "file", "it is a symbolic link"},
                      planted_case{"fifo",
                                   [](const fs::path&, const fs::path& file) {
                                       ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
                                   },
                                   "file", "it is a FIFO"},
                      planted_case{
                          "directory",
                          [](const fs::path&, const fs::path& file) { fs::create_directory(file); },
                          "file", "it is a directory"},
                      planted_case{"group_writable_dir",
                                   [](const fs::path& dir, const fs::path&) {
                                       ASSERT_EQ(chmod(dir.c_str(), 0770), 0);
                                   },
                                   "directory", "other users can write it (mode 0770)"},
                      planted_case{"symlinked_dir",
                                   [](const fs::path& dir, const fs::path&) {
                                       const fs::path real = dir.string() + ".real";
                                       fs::rename(dir, real);
                                       fs::create_directory_symlink(real, dir);
                                   },
                                   "directory", "it is a symbolic link"}),
    [](const ::testing::TestParamInfo<planted_case>& param) { return param.param.name; });

// Another user's lock file is not used: as root, one given to nobody.
TEST(take_host_lock, RefusesAnotherUsersFile) {
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can give a file to another user";
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    const fs::path dir = host_lock_dir(places);
    const fs::path file = dir / "twboot-h.lock";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::ofstream(file).put('\n');
    ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
    said_lines said;
    const host_lock_outcome taken =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 1), said.sink());
    EXPECT_FALSE(taken.lock.held());
    EXPECT_EQ(taken.error, "refusing the lock file " + file.string() +
                               ": it belongs to uid 65534, not to uid 0; remove it or fix its "
                               "owner and mode");
}

// --- Waiting --------------------------------------------------------------------------------

// flock locks belong to open file descriptions: a second take in this process
// waits for the first as another process would.
TEST(take_host_lock, WaitEndsWhenTheTimeRunsOutNamingTheHolder) {
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    said_lines said;
    const host_lock_outcome first =
        take_host_lock("http://h:1/", unresolved, places, request_of("twboot", 1), said.sink());
    ASSERT_TRUE(first.lock.held());
    const std::string holder = " (pid " + std::to_string(getpid()) + ", twboot)";
    const host_lock_outcome second =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 1), said.sink());
    EXPECT_FALSE(second.lock.held());
    EXPECT_EQ(second.error, "another run" + holder +
                                " has held the lock for h:1 for 1 second; not waiting longer "
                                "(--lock-timeout)");
    EXPECT_EQ(said.lines, std::vector<std::string>{"twnv: Waiting for another run against h:1 "
                                                   "to finish" +
                                                   holder + " ..."});
}

TEST(take_host_lock, NoWaitAtAllWithTimeoutZero) {
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    said_lines said;
    const host_lock_outcome first =
        take_host_lock("http://h:1/", unresolved, places, request_of("twboot", 1), said.sink());
    ASSERT_TRUE(first.lock.held());
    const host_lock_outcome second =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 0), said.sink());
    EXPECT_FALSE(second.lock.held());
    EXPECT_EQ(second.error, "another run (pid " + std::to_string(getpid()) +
                                ", twboot) holds the lock for h:1; not waiting for it "
                                "(--lock-timeout is 0)");
    EXPECT_TRUE(said.lines.empty());
}

// A holder that ends within the time lets the waiting run go on, which then
// names itself in the file.
TEST(take_host_lock, WaitEndsWithTheLockWhenTheHolderGoes) {
    const scratch_dir base("twboot_lock");
    const host_lock_places places = places_in(base.path);
    said_lines said;
    host_lock_outcome first =
        take_host_lock("http://h:1/", unresolved, places, request_of("twboot", 1), said.sink());
    ASSERT_TRUE(first.lock.held());
    std::thread holder([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        first.lock = host_lock();
    });
    const host_lock_outcome second =
        take_host_lock("http://h:1/", unresolved, places, request_of("twnv", 30), said.sink());
    holder.join();
    EXPECT_TRUE(second.lock.held());
    EXPECT_EQ(second.error, "");
    EXPECT_EQ(said.lines.size(), 1u);
    EXPECT_EQ(read_text(fs::path(host_lock_dir(places)) / "twboot-h.lock"),
              std::to_string(getpid()) + " twnv\n");
}

// --- TWBOOT_LOCK_TIMEOUT ---------------------------------------------------------------------

TEST(lock_timeout_of_text, SecondsUpToADay) {
    EXPECT_EQ(lock_timeout_of_text("0"), 0);
    EXPECT_EQ(lock_timeout_of_text("300"), 300);
    EXPECT_EQ(lock_timeout_of_text("86400"), 86400);
    for (const char* bad : {"86401", "", "-1", "5s", " 5", "1e3", "999999"})
        EXPECT_FALSE(lock_timeout_of_text(bad).has_value()) << bad;
    EXPECT_FALSE(lock_timeout_of_text(nullptr).has_value());
}

} // namespace
