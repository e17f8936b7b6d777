// The reading layer's fallback for a fault whose place is unknown: the reason and the path
// of keys that leads to it. Files parsed by toml++ always give a place, so this is reached
// only from here.
#include <gtest/gtest.h>

#include "../src/detail/read.h"

namespace orvel_core::detail {
namespace {

Fault first_fault(std::string_view text) {
    const auto read = read_config(toml::parse(text));
    if (read) {
        ADD_FAILURE() << "read without a fault";
        return {};
    }
    return read.error();
}

TEST(ReadLayer, FaultsCarryTheirPathOfKeys) {
    const struct {
        std::string_view text;
        std::string_view keys;
    } cases[] = {
        {"[bindings.back.up]\naction = \"switch_host\"\nhost = 256", "bindings.back.up.host"},
        {"[ring.left]\naction = \"nothing\"", "ring.left.action"},
        {"[profiles.work.ring.top]\naction = 1", "profiles.work.ring.top.action"},
        {"device = [[1, \"x\"]]", "device.dpi_presets"},
        {"[device]\nthumbwheel = \"Zoom\"", "device.thumbwheel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(first_fault(c.text).keys, c.keys);
    }
}

TEST(ReadLayer, FrameWithoutAPlaceNamesThePath) {
    Fault fault = first_fault("[ring_style]\nopening = -1");
    fault.place = {};
    EXPECT_EQ(frame("", fault), "invalid value: integer `-1`, expected u16\nin `ring_style.opening`");
    fault.keys.clear();
    EXPECT_EQ(frame("", fault), "invalid value: integer `-1`, expected u16");
}

}  // namespace
}  // namespace orvel_core::detail
