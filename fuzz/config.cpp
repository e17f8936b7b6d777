// The configuration text, as Config::load hands it on once the file is read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "detail/read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto config = orvel_core::detail::config_from_text("config.toml", text);
    if (!config) (void)config.error().message();
    return 0;
}
