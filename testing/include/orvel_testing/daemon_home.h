#pragma once
// An isolated home for one run of the real orveld binary: its own HOME, configuration and
// runtime directories under TMPDIR (the test VM's /tmp is read-only), removed at the end.
// No compositor and no session bus unless the test adds their variables.
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace orvel_testing {

class DaemonHome {
public:
    DaemonHome() {
        const char* tmpdir = std::getenv("TMPDIR");
        std::string dir = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/orveld-bin-XXXXXX";
        if (::mkdtemp(dir.data())) root_ = dir;
        std::filesystem::create_directories(root_ / "config/orvel");
        std::filesystem::create_directories(root_ / "run");
    }
    ~DaemonHome() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    DaemonHome(const DaemonHome&) = delete;
    DaemonHome& operator=(const DaemonHome&) = delete;

    // The environment of a run, with `extra` variables after the home's own.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + root_.string(),
                                        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                        "XDG_RUNTIME_DIR=" + (root_ / "run").string()};
        env.insert(env.end(), extra.begin(), extra.end());
        // A sanitizer build's child runs with the options (and suppressions) the tests run with,
        // unless the test set its own.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
            const char* value = std::getenv(name);
            const std::string prefix = std::string(name) + "=";
            const bool set = std::any_of(extra.begin(), extra.end(), [&](const std::string& e) { return e.starts_with(prefix); });
            if (value && !set) env.push_back(prefix + value);
        }
        return env;
    }
    std::filesystem::path config() const { return root_ / "config/orvel/config.toml"; }
    std::filesystem::path lock() const { return root_ / "run/orvel/orveld.lock"; }
    std::filesystem::path status() const { return root_ / "run/orvel/status.toml"; }

private:
    std::filesystem::path root_;
};

}  // namespace orvel_testing
