// What the tests of the whole daemon with its ring thread share, whichever compositor they run
// on: the configuration, the marks that tell a batch of reports handled, and the clicks
// elsewhere, which come from the test as there is no evdev here.
#pragma once

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "daemon_harness.h"

namespace orveld::testing {

using Key = std::pair<std::uint16_t, std::int32_t>;

// The back button types "x": once it shows on the virtual device, every report sent before it
// has been handled.
inline constexpr const char* kRingConfig =
    "[bindings.haptic_panel]\ntap = { action = \"show_actions_ring\" }\n"
    "[bindings.back]\ntap = { action = \"shortcut\", key = \"x\" }\n"
    "[ring.top]\naction = \"shortcut\"\nkey = \"c\"\nctrl = true\n";
// The top slot's centre lies this far above the ring's centre (a ring of 360).
inline constexpr double kTopSlot = 122;

class RingDaemonTest : public ::testing::Test {
protected:
    virtual DaemonHarness& daemon() = 0;
    virtual const Recorded& recorded() const = 0;

    // Takes the click watchers the daemon starts while a ring is up as the test's own: counts
    // the openings and the watchers alive.
    void watch_clicks(Options& options) {
        options.watch_clicks = [this](ClickSender sender) -> std::shared_ptr<void> {
            {
                std::lock_guard lock(mutex_);
                clicks_.emplace(std::move(sender));
            }
            ++opened_;
            ++watching_;
            return std::shared_ptr<void>(nullptr, [this](void*) { --watching_; });
        };
    }
    // A click from the watchers the daemon started last.
    void click_elsewhere() {
        std::lock_guard lock(mutex_);
        ASSERT_TRUE(clicks_);
        clicks_->send(ClickElsewhere{});
    }

    // Presses in one batch, then waits until the daemon has handled them.
    void send(std::vector<Report> reports) {
        const auto marks = count(KEY_X);
        reports.insert(reports.end(), {held({orvel_core::Control::Back}), held({})});
        daemon().send(*mouse_, reports);
        ASSERT_TRUE(DaemonHarness::wait_until([&] { return count(KEY_X) > marks; }, std::chrono::seconds(10)));
    }
    std::size_t count(std::uint16_t code) const { return recorded().count(code, 1); }
    std::vector<Key> keys_but_marks() const {
        std::vector<Key> out;
        for (const auto& key : recorded().keys())
            if (key.first != KEY_X) out.push_back(key);
        return out;
    }
    std::vector<std::uint8_t> waveforms() {
        return mouse_->state([](auto& s) { return s.waveforms_played; });
    }

    std::mutex mutex_;
    std::optional<ClickSender> clicks_;
    std::atomic<int> opened_ = 0;
    std::atomic<int> watching_ = 0;
    Mouse* mouse_ = nullptr;
};

}  // namespace orveld::testing
