#pragma once
// A private directory for configuration files, removed with the fixture.
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvel_core/config.h"

namespace orvel_core::testing {

class ConfigDir {
public:
    ConfigDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvel-config-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
        root_ = pattern;
    }
    ~ConfigDir() {
        std::error_code ignored;
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(root_, ignored);
    }
    ConfigDir(const ConfigDir&) = delete;
    ConfigDir& operator=(const ConfigDir&) = delete;

    std::filesystem::path path(std::string_view name = "config.toml") const { return root_ / name; }

    std::filesystem::path write(std::string_view bytes, std::string_view name = "config.toml") const {
        const auto file = path(name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file;
    }

    std::expected<Config, ConfigError> load(std::string_view text) const { return Config::load(write(text)); }

    // The message a file that breaks the reading rules gives, or what came instead.
    std::string fault(std::string_view text) const {
        const auto loaded = load(text);
        if (loaded) return "(loaded)";
        if (!std::holds_alternative<ConfigError::Parse>(loaded.error().kind())) return loaded.error().debug();
        return loaded.error().message();
    }

    // The message Parse gives for this reader text.
    std::string parse_message(std::string_view framed) const {
        return path().string() + " is not a valid configuration: " + std::string(framed);
    }

private:
    std::filesystem::path root_;
};

}  // namespace orvel_core::testing
