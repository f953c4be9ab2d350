// A directory of its own under /tmp for one test, removed with everything in
// it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

struct scratch_dir {
    std::filesystem::path path;
    explicit scratch_dir(const std::string& prefix = "twboot_test") {
        std::string name = "/tmp/" + prefix + "_XXXXXX";
        if (mkdtemp(name.data()) != nullptr)
            path = name;
    }
    ~scratch_dir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
};
