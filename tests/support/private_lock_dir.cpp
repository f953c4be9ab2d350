// Every test program gives the twboot and twnv runs it starts a lock
// directory of its own. The runs of one test wait for each other as on one
// machine, but tests run in parallel against servers that are all on the
// loopback address, which would otherwise make them wait for each other and
// add "Waiting for another run" lines to outputs the tests compare.
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

struct private_lock_dir {
    std::string path = "/tmp/twboot_test_locks_XXXXXX";
    private_lock_dir() {
        if (mkdtemp(path.data()) != nullptr)
            setenv("TWBOOT_LOCK_DIR", path.c_str(), 1);
    }
    ~private_lock_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    private_lock_dir(const private_lock_dir&) = delete;
    private_lock_dir& operator=(const private_lock_dir&) = delete;
};

// Set before main, while the program has no other thread to read the
// environment.
const private_lock_dir lock_dir;

} // namespace
