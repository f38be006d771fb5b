#pragma once
// A temporary data folder per test, with APPDATA and LOCALAPPDATA pointing
// into it for the duration of the test.
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "platform/deployment.h"

namespace velmora::test_support {

class TempEnv {
public:
    TempEnv() {
        std::random_device rd;
        // The system folder, read before TEMP is pointed into a test's folder.
        static const std::filesystem::path base = std::filesystem::temp_directory_path();
        root_ = base /
                ("velmora-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(root_);
        set("APPDATA", (root_ / "roaming").string());
        set("LOCALAPPDATA", (root_ / "local").string());
        set("TEMP", (root_ / "tmp").string());
        std::filesystem::create_directories(root_ / "tmp");
        platform::reload_deployment();
    }
    ~TempEnv() {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    static void set(const char* k, const std::string& v) { ::setenv(k, v.c_str(), 1); }

private:
    std::filesystem::path root_;
};

}  // namespace velmora::test_support
