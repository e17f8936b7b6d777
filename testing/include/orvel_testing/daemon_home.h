#pragma once
// An isolated home for one run of the real orveld binary: its own HOME, configuration and
// runtime directories under TMPDIR (the test VM's /tmp is read-only), removed at the end.
// No compositor and no session bus unless the test adds their variables.
#include <stdlib.h>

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
        return env;
    }
    std::filesystem::path config() const { return root_ / "config/orvel/config.toml"; }
    std::filesystem::path lock() const { return root_ / "run/orvel/orveld.lock"; }
    std::filesystem::path status() const { return root_ / "run/orvel/status.toml"; }

private:
    std::filesystem::path root_;
};

}  // namespace orvel_testing
