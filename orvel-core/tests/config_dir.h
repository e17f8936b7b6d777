#pragma once
// A private directory for configuration files, removed with the fixture.
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "orvel_core/config.h"
#include "scratch_dir.h"

namespace orvel_core::testing {

class ConfigDir {
public:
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
    ScratchDir root_;
};

}  // namespace orvel_core::testing
