// Partitions kept in a state directory.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "contents.h"
#include "host.h"
#include "store.h"

namespace {

using namespace twsim;
namespace fs = std::filesystem;

// Parses the built-in text of a named preset into a host. The parse error text is not inspected,
// so only preset names the tests expect to exist are passed.
host preset(const char* name) {
    std::string error;
    return *host_from_text(*preset_text(name), error);
}

class SimStore : public ::testing::Test {
  protected:
    // The directory name includes the process id and the test name, and it is cleared first, so no
    // test sees state left by another.
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("sim_store_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::optional<partition_store> open(const host& h, bool reset = false) {
        // Cleared so that a message checked after a call comes from that call alone.
        error_.clear();
        return partition_store::open(h, dir_, reset, error_);
    }

    fs::path dir_;
    std::string error_;
};

TEST_F(SimStore, ChangesSurviveReopening) {
    const host h = preset("cedar");
    std::vector<uint8_t> changed(h.partitions[1].size, 0x5A);
    {
        auto store = open(h);
        ASSERT_TRUE(store) << error_;
        EXPECT_EQ(store->contents(1).size(), h.partitions[1].size);
        ASSERT_TRUE(store->replace(1, changed, error_)) << error_;
        // A replacement must match the partition size. Three bytes are refused and the earlier
        // contents stay.
        EXPECT_FALSE(
            store->replace(1, std::vector<uint8_t>(3), error_)); // a size that does not fit
    }
    auto again = open(h);
    ASSERT_TRUE(again) << error_;
    EXPECT_TRUE(std::equal(changed.begin(), changed.end(), again->contents(1).begin()));
    // Partition 0 was never replaced, so it still starts with the fresh magic.
    EXPECT_EQ(again->contents(0)[0], kMcfwMagic[0]);
    // Nothing is left behind from the replacement.
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << entry.path();

    // Starting afresh on request.
    again.reset();
    auto fresh = open(h, true);
    ASSERT_TRUE(fresh) << error_;
    EXPECT_EQ(std::vector<uint8_t>(fresh->contents(1).begin(), fresh->contents(1).end()),
              fresh_partition(h, h.partitions[1]));
}

TEST_F(SimStore, RefusesDirectoriesItCannotUse) {
    { ASSERT_TRUE(open(preset("cedar"))) << error_; }
    EXPECT_FALSE(open(preset("damson")));
    EXPECT_NE(error_.find("another host description"), std::string::npos) << error_;

    auto first = open(preset("cedar"));
    ASSERT_TRUE(first);
    EXPECT_FALSE(open(preset("cedar")));
    EXPECT_NE(error_.find("in use by another twsim"), std::string::npos) << error_;
    first.reset();

    // A file of the wrong size is reported rather than used.
    std::ofstream(dir_ / "cedar0" / "mcfw.bin", std::ios::trunc) << "short";
    EXPECT_FALSE(open(preset("cedar")));
    EXPECT_NE(error_.find("mcfw.bin holds 5 bytes"), std::string::npos) << error_;

    const fs::path foreign = dir_ / "foreign";
    fs::create_directories(foreign);
    std::ofstream(foreign / "notes.txt") << "mine";
    // Called directly because the fixture helper always opens dir_.
    EXPECT_FALSE(partition_store::open(preset("cedar"), foreign, false, error_));
    EXPECT_NE(error_.find("is not empty"), std::string::npos) << error_;
}

// Relative paths of every entry below dir, used to compare a directory before and after a refused
// open.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        names.insert(fs::relative(entry.path(), dir).string());
    return names;
}

// A directory twsim refuses keeps exactly what it held: no lock file is left behind.
TEST_F(SimStore, RefusedDirectoriesKeepNoLockFile) {
    struct refusal {
        const char* what;
        void (*prepare)(const fs::path& dir);
        const char* message;
    };
    const refusal cases[] = {
        {"a directory of other files",
         [](const fs::path& dir) { std::ofstream(dir / "notes.txt") << "mine"; }, "is not empty"},
        {"a directory of other files, one named like twsim's temporary",
         [](const fs::path& dir) {
             std::ofstream(dir / "notes.txt") << "mine";
             // A file named like twsim's temporary is not removed from a directory twsim does not
             // own.
             std::ofstream(dir / "twsim-state.json.tmp") << "also mine";
         },
         "is not empty"},
        {"a state directory of another host, its lock file removed",
         [](const fs::path& dir) {
             std::string error;
             // A failed ASSERT here returns only from this lambda. The refusal checks that follow
             // still run.
             ASSERT_TRUE(partition_store::open(preset("damson"), dir, false, error)) << error;
             // With the lock file gone, the refusal has to come from the other host's description.
             fs::remove(dir / ".twsim.lock");
         },
         "another host description"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        c.prepare(dir_);
        const std::set<std::string> before = names_in(dir_);
        EXPECT_FALSE(open(preset("cedar")));
        EXPECT_NE(error_.find(c.message), std::string::npos) << error_;
        EXPECT_EQ(names_in(dir_), before);
    }
}

// A directory in use stays locked by its user: the refused start takes nothing from it.
TEST_F(SimStore, InUseDirectoryKeepsItsLock) {
    auto first = open(preset("cedar"));
    ASSERT_TRUE(first) << error_;
    // Refused twice, to show the first refusal did not remove the holder's lock.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(open(preset("cedar")));
        EXPECT_NE(error_.find("in use by another twsim"), std::string::npos) << error_;
    }
    EXPECT_TRUE(fs::exists(dir_ / ".twsim.lock"));
    first.reset();
    // Once the first store is released, the same directory opens again.
    EXPECT_TRUE(open(preset("cedar"))) << error_;
}

// What a crash in the middle of a replacement leaves: the temporary file beside the old one.
TEST_F(SimStore, LeftoverTemporaryFilesAreRemovedAtStart) {
    const host h = preset("cedar");
    { ASSERT_TRUE(open(h)) << error_; }
    const std::vector<uint8_t> kept = [&] {
        std::ifstream in(dir_ / "cedar0" / "dynamic-cfg.bin", std::ios::binary);
        return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    }();
    // The leftover temporary partition file must be removed without replacing the real file.
    std::ofstream(dir_ / "cedar0" / "dynamic-cfg.bin.tmp") << "half of a write";
    std::ofstream(dir_ / "twsim-state.json.tmp") << "{\"form";
    auto store = open(h);
    ASSERT_TRUE(store) << error_;
    EXPECT_FALSE(fs::exists(dir_ / "cedar0" / "dynamic-cfg.bin.tmp"));
    EXPECT_FALSE(fs::exists(dir_ / "twsim-state.json.tmp"));
    bool found = false;
    // Contents are indexed by position in the host, so the partition is found by name first.
    for (size_t i = 0; i < h.partitions.size(); ++i)
        if (h.partitions[i].name == "dynamic-cfg") {
            found = true;
            EXPECT_TRUE(std::equal(kept.begin(), kept.end(), store->contents(i).begin(),
                                   store->contents(i).end()));
        }
    EXPECT_TRUE(found);
}

// A crash during the very first start leaves only the temporary description: the directory
// is still twsim's own.
TEST_F(SimStore, FirstStartInterruptedBeforeTheDescriptionLanded) {
    fs::create_directories(dir_);
    // A lock file and a half-written temporary description are all that exist, and the directory
    // is still accepted as twsim's own.
    std::ofstream(dir_ / ".twsim.lock");
    std::ofstream(dir_ / "twsim-state.json.tmp") << "{";
    EXPECT_TRUE(open(preset("cedar"))) << error_;
}

TEST_F(SimStore, MissingPartitionFilesStartFresh) {
    const host h = preset("damson2");
    { ASSERT_TRUE(open(h)) << error_; }
    // A removed partition file is recreated on the next open rather than refused.
    fs::remove(dir_ / "damson2-0" / "bundle-metadata.bin");
    auto store = open(h);
    ASSERT_TRUE(store) << error_;
    EXPECT_TRUE(fs::exists(dir_ / "damson2-0" / "bundle-metadata.bin"));
}

// The text of a regular file; a mark for anything else, which is never read.
std::string file_text(const fs::path& path) {
    // symlink_status does not follow links, so a link to /dev/zero is marked instead of being read
    // without end.
    if (!fs::is_regular_file(fs::symlink_status(path)))
        return "(not a regular file)";
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is the peak resident size in KiB on Linux. Because a peak never falls, the
    // difference between two readings is how much an open grew it.
    return usage.ru_maxrss;
}

// A damaged state directory is refused as it is: nothing in it is rewritten, nothing huge or
// endless is read, and nothing throws.
TEST_F(SimStore, RefusesDamagedStateWithoutRewritingIt) {
    const host h = preset("cedar");
    struct damage {
        const char* what;
        const char* file; // relative to the state directory
        void (*make)(const fs::path& path);
        const char* message;
    };
    // Each case damages either the description or one partition file of a valid cedar directory.
    const damage cases[] = {
        {"empty description", "twsim-state.json",
         [](const fs::path& p) { std::ofstream(p, std::ios::trunc); }, "is empty"},
        {"cut-short description", "twsim-state.json",
         [](const fs::path& p) {
             const std::string whole = file_text(p);
             std::ofstream(p, std::ios::trunc) << whole.substr(0, whole.size() / 2);
         },
         "is not JSON"},
        {"garbage description", "twsim-state.json",
         [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "\x01garbage"; },
         "is not JSON"},
        {"description that is a directory", "twsim-state.json",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "is not a regular file"},
        {"description that is a link to /dev/zero", "twsim-state.json",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink("/dev/zero", p);
         },
         "is a symbolic link"},
        {"partition that is a directory", "cedar0/dynamic-cfg.bin",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_directory(p);
         },
         "is not a regular file"},
        {"partition that is a link to /dev/zero", "cedar0/dynamic-cfg.bin",
         [](const fs::path& p) {
             fs::remove(p);
             fs::create_symlink("/dev/zero", p);
         },
         "is a symbolic link"},
        {"partition that is a FIFO", "cedar0/dynamic-cfg.bin",
         [](const fs::path& p) {
             fs::remove(p);
             // A FIFO with no writer would block a reader, so the store must refuse it without
             // opening it for reading.
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "is not a regular file"},
        {"partition that is a 1 GiB sparse file", "cedar0/dynamic-cfg.bin",
         [](const fs::path& p) { fs::resize_file(p, uintmax_t{1} << 30); },
         "holds 1073741824 bytes"},
    };
    for (const damage& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        { ASSERT_TRUE(open(h)) << error_; }
        const fs::path damaged = dir_ / c.file;
        c.make(damaged);
        // Taken after the damage, so the last check shows the refused open rewrote nothing.
        const std::string description = file_text(dir_ / "twsim-state.json");
        const long rss_before = peak_rss_kib();
        std::optional<partition_store> store;
        EXPECT_NO_THROW(store = open(h));
        EXPECT_FALSE(store);
        EXPECT_NE(error_.find(c.message), std::string::npos) << error_;
        EXPECT_NE(error_.find(damaged.string()), std::string::npos) << error_;
        // 64 * 1024 KiB is 64 MiB, far below the 1 GiB a read of the sparse file would add.
        EXPECT_LT(peak_rss_kib() - rss_before, 64 * 1024) << "the damaged file was read";
        EXPECT_EQ(file_text(dir_ / "twsim-state.json"), description);
    }
}

// Starting afresh on request replaces a damaged description.
TEST_F(SimStore, ResetReplacesDamagedDescription) {
    const host h = preset("cedar");
    { ASSERT_TRUE(open(h)) << error_; }
    std::ofstream(dir_ / "twsim-state.json", std::ios::trunc) << "{\"format\": 1, \"ho";
    // Without a reset the damaged description is refused. With a reset it is replaced, and the
    // plain open that follows accepts the rewritten one.
    EXPECT_FALSE(open(h));
    EXPECT_TRUE(open(h, true)) << error_;
    EXPECT_TRUE(open(h)) << error_;
}

TEST(SimAtomicWrite, ReplacesTheWholeFile) {
    const fs::path file =
        fs::path(::testing::TempDir()) / ("sim_atomic_" + std::to_string(::getpid()));
    std::string error;
    ASSERT_TRUE(write_file_atomically(file, std::vector<uint8_t>(100, 1), error)) << error;
    // A shorter second write must leave only 10 bytes, not the tail of the first write, and no
    // .tmp file beside it.
    ASSERT_TRUE(write_file_atomically(file, std::vector<uint8_t>(10, 2), error)) << error;
    EXPECT_EQ(fs::file_size(file), 10u);
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    fs::remove(file);
    // A missing parent directory makes the write fail with a "cannot create" message.
    EXPECT_FALSE(write_file_atomically("/nonexistent-dir/x", std::vector<uint8_t>(1), error));
    EXPECT_NE(error.find("cannot create"), std::string::npos);
}

} // namespace
