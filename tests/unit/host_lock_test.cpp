// The per-server lock file: its name from the URL, where it is made, and a
// run that goes on, after saying so once, where no lock can be taken.
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "frontend/host_lock.h"
#include "unit/scratch_dir.h"

namespace {

struct name_case {
    const char* url;
    const char* host;
    const char* port;
    const char* file;
};

class host_lock_name : public ::testing::TestWithParam<name_case> {};

TEST_P(host_lock_name, KeyedByHostAndPort) {
    const name_case& c = GetParam();
    const std::optional<host_key> key = host_key_of(c.url);
    ASSERT_TRUE(key.has_value()) << c.url;
    EXPECT_EQ(key->host, c.host);
    EXPECT_EQ(key->port, c.port);
    EXPECT_EQ(host_lock_file_name(*key), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    urls, host_lock_name,
    ::testing::Values(name_case{"https://Host.Example:5989/cimom", "host.example", "5989",
                                "twboot-host.example-5989.lock"},
                      // The same server however the URL spells it.
                      name_case{"https://host.example:5989", "host.example", "5989",
                                "twboot-host.example-5989.lock"},
                      name_case{"http://user:secret@10.0.0.7:5988/", "10.0.0.7", "5988",
                                "twboot-10.0.0.7-5988.lock"},
                      // libcurl's default ports, the ones it connects to.
                      name_case{"https://h", "h", "443", "twboot-h-443.lock"},
                      name_case{"http://h", "h", "80", "twboot-h-80.lock"},
                      name_case{"http://[::1]:5988/", "[::1]", "5988", "twboot-___1_-5988.lock"}));

// Nothing of a host name may leave the directory or reach the terminal.
TEST(host_lock_file_name, KeepsOnlyLettersDigitsDotsAndDashes) {
    EXPECT_EQ(host_lock_file_name({"../../etc/x y\x1b", "12"}), "twboot-.._.._etc_x_y_-12.lock");
}

TEST(host_lock_dirs, RuntimeDirectoryFirstThenRunLock) {
    EXPECT_EQ(host_lock_dirs("/run/user/1000"),
              (std::vector<std::string>{"/run/user/1000", "/run/lock"}));
    EXPECT_EQ(host_lock_dirs(""), std::vector<std::string>{"/run/lock"});
    EXPECT_EQ(host_lock_dirs(nullptr), std::vector<std::string>{"/run/lock"});
}

// The lines the lock says, kept instead of printed: the library prints nothing
// itself.
struct said_lines {
    std::vector<std::string> lines;
    static void keep(void* context, const std::string& text) {
        static_cast<said_lines*>(context)->lines.push_back(text);
    }
    cim_messages sink() { return {keep, nullptr, this}; }
};

TEST(take_host_lock, TakesTheFirstDirectoryThatServes) {
    const scratch_dir dir("twboot_lock");
    said_lines said;
    testing::internal::CaptureStderr();
    const host_lock lock =
        take_host_lock("http://h:1/", {"/nonexistent/twboot", dir.path}, "", said.sink());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(said.lines.empty());
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path / "twboot-h-1.lock"));
}

// Where no lock can be taken the run goes on, after one line saying why.
TEST(take_host_lock, WithoutAnyDirectoryGoesOnAndSaysSoOnce) {
    said_lines said;
    testing::internal::CaptureStderr();
    const host_lock lock =
        take_host_lock("http://h:1/", {"/nonexistent/twboot"}, "twnv: ", said.sink());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(lock.held());
    EXPECT_EQ(said.lines,
              std::vector<std::string>{
                  "twnv: WARNING: Could not lock /nonexistent/twboot/twboot-h-1.lock (No such "
                  "file or directory); going on without waiting for other runs against h:1."});
}

// Something else planted under the lock file's name is not used: a FIFO
// would hang the run, a symbolic link would create or lock another file.
TEST(take_host_lock, RefusesWhatIsNotARegularFile) {
    const scratch_dir dir("twboot_lock");
    ASSERT_EQ(mkfifo((dir.path / "twboot-h-1.lock").c_str(), 0600), 0);
    std::filesystem::create_symlink(dir.path / "elsewhere", dir.path / "twboot-h-2.lock");
    for (const char* url : {"http://h:1/", "http://h:2/"}) {
        said_lines said;
        const host_lock lock = take_host_lock(url, {dir.path}, "", said.sink());
        EXPECT_FALSE(lock.held()) << url;
        ASSERT_EQ(said.lines.size(), 1u) << url;
        EXPECT_NE(said.lines[0].find("WARNING: Could not lock"), std::string::npos)
            << said.lines[0];
    }
    EXPECT_FALSE(std::filesystem::exists(dir.path / "elsewhere"));
}

} // namespace
