#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "orvel_testing/interrupt_probe.h"

#include "hidpp/feature/hires_wheel.h"
#include "hidpp/feature/reprog_controls.h"
#include "hidpp/feature/thumbwheel.h"
#include "hidpp/feature/wireless_device_status.h"
#include "orvel_device/capture.h"
#include "orvel_log/log.h"
#include "orvel_testing/simulated_mouse.h"

namespace orvel_device {
namespace {

using namespace std::chrono_literals;
using orvel_core::Control;
using orvel_core::Gesture;
using testing::SimulatedMouse;
using Instant = std::chrono::steady_clock::time_point;

// One notification as the mouse sends it.
struct Report {
    std::uint16_t feature;
    std::uint8_t event;
    std::vector<std::uint8_t> params;
};

std::uint8_t hi(int value) { return static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8); }
std::uint8_t lo(int value) { return static_cast<std::uint8_t>(value); }

// The diverted controls now held, by control id.
Report held(std::initializer_list<std::uint16_t> ids) {
    std::vector<std::uint8_t> params;
    for (const auto id : ids) params.insert(params.end(), {hi(id), lo(id)});
    return {hidpp::ReprogControls5::kId, 0, params};
}
Report moved(int dx, int dy) { return {hidpp::ReprogControls5::kId, 1, {hi(dx), lo(dx), hi(dy), lo(dy)}}; }
Report analytics() { return {hidpp::ReprogControls5::kId, 2, {0x00, 0x52, 0x01}}; }
Report raw_wheel() { return {hidpp::ReprogControls5::kId, 4, {0x11, 0x00, 0x05}}; }
Report thumb(int rotation, bool touch) {
    return {hidpp::Thumbwheel::kId, 0, {hi(rotation), lo(rotation), 0x12, 0x34, 0x01, static_cast<std::uint8_t>(touch ? 0x02 : 0x00)}};
}
Report wheel(int delta) { return {hidpp::HiResWheel::kId, 0, {0x18, hi(delta), lo(delta)}}; }
Report status(std::uint8_t status, std::uint8_t request) {
    return {hidpp::WirelessDeviceStatus::kId, 0, {status, request, 0x00}};
}
Report ratchet(bool state) { return {hidpp::HiResWheel::kId, 1, {static_cast<std::uint8_t>(state)}}; }

CaptureEvent pressed(Control c) { return CaptureEvent::pressed(c); }
CaptureEvent swipe(Control c, Gesture g) { return CaptureEvent::swipe(c, g); }
CaptureEvent released(Control c, Gesture g = Gesture::Tap) { return CaptureEvent::released(c, g); }

// Which forwarding an event comes from; events of one forwarding keep their order.
enum class Source { Buttons, Thumbwheel, Wheel };
Source source(CaptureEvent event) {
    switch (event.kind()) {
        case CaptureEvent::Kind::ThumbRotated:
        case CaptureEvent::Kind::ThumbTouched: return Source::Thumbwheel;
        case CaptureEvent::Kind::Wheel: return Source::Wheel;
        default: return Source::Buttons;
    }
}

std::string show(const std::vector<CaptureEvent>& events) {
    std::string text;
    for (const auto event : events) text += event.debug() + " ";
    return text;
}

// A clock that moves 100 ms on for every reading: the buttons forwarding reads it once per
// notification, so the n-th notification of a case happens at n * 100 ms.
struct SteppingClock {
    std::shared_ptr<std::atomic<int>> readings = std::make_shared<std::atomic<int>>(0);
    CaptureOptions options() const {
        return {.clock = [readings = readings] { return Instant{} + 1h + readings->fetch_add(1) * 100ms; }};
    }
};

// Sends `reports`, then one marker per forwarding, and collects what the capture yields up to the
// markers. A case ends with no control held and the thumb wheel untouched, so the markers'
// events are known: pressing the middle button, and the largest rotation and wheel movement.
std::vector<CaptureEvent> run(SimulatedMouse& mouse, Capture& capture, const std::vector<Report>& reports) {
    for (const auto& report : reports) mouse.notify(report.feature, report.event, report.params);
    for (const auto& marker : {held({0x52}), thumb(32767, false), wheel(32767)})
        mouse.notify(marker.feature, marker.event, marker.params);

    const CaptureEvent markers[] = {pressed(Control::Middle), CaptureEvent::thumb_rotated(32767),
                                    CaptureEvent::wheel(32767)};
    std::vector<CaptureEvent> events;
    int seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (seen < 3) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "markers missing after " << show(events);
            break;
        }
        pollfd fd{capture.fd(), POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) continue;
        while (const auto event = capture.try_next()) {
            if (std::find(std::begin(markers), std::end(markers), *event) != std::end(markers))
                ++seen;
            else
                events.push_back(*event);
        }
    }
    return events;
}

std::vector<CaptureEvent> from(const std::vector<CaptureEvent>& events, Source wanted) {
    std::vector<CaptureEvent> out;
    for (const auto event : events)
        if (source(event) == wanted) out.push_back(event);
    return out;
}

struct Case {
    const char* name;
    std::vector<Report> reports;
    std::vector<CaptureEvent> events;
};

const Case kCases[] = {
    {"press and release", {held({0x53}), held({})}, {pressed(Control::Back), released(Control::Back)}},
    {"two controls held at once",
     {held({0x53}), held({0x53, 0x56}), held({0x56}), held({})},
     // Back went up while two were held: the tracker had no start, so it is a tap.
     {pressed(Control::Back), pressed(Control::Forward), released(Control::Back), released(Control::Forward)}},
    {"both go up in one report, releases in held order",
     {held({0x56, 0x53}), held({})},
     {pressed(Control::Forward), pressed(Control::Back), released(Control::Forward), released(Control::Back)}},
    {"one goes up and another down in one report: the release comes first",
     {held({0x53}), held({0x56}), held({})},
     {pressed(Control::Back), released(Control::Back), pressed(Control::Forward), released(Control::Forward)}},
    {"a swipe is decided after the hold, then released with its direction",
     {held({0xC3}), moved(0, -60), moved(0, -10), moved(0, 200), held({})},
     {pressed(Control::GestureButton), swipe(Control::GestureButton, Gesture::Up),
      released(Control::GestureButton, Gesture::Up)}},
    {"a second control after a swipe makes both releases taps",
     {held({0xC3}), moved(0, -60), moved(0, -10), held({0xC3, 0x53}), held({})},
     {pressed(Control::GestureButton), swipe(Control::GestureButton, Gesture::Up), pressed(Control::Back),
      released(Control::GestureButton), released(Control::Back)}},
    {"the same list again restarts the tracker",
     {held({0xC3}), moved(60, 0), moved(0, 0), held({0xC3}), moved(-60, 0), moved(0, 0), held({})},
     {pressed(Control::GestureButton), swipe(Control::GestureButton, Gesture::Right),
      swipe(Control::GestureButton, Gesture::Left), released(Control::GestureButton, Gesture::Left)}},
    {"an unmapped control counts for nothing",
     {held({0x00C5, 0x56}), moved(0, 60), moved(0, 0), held({})},
     {pressed(Control::Forward), swipe(Control::Forward, Gesture::Down), released(Control::Forward, Gesture::Down)}},
    {"without the panel's skip the first movement counts",
     {held({0x53}), moved(-80, 0), moved(0, 0), moved(0, -60), held({})},
     {pressed(Control::Back), swipe(Control::Back, Gesture::Left), released(Control::Back, Gesture::Left)}},
    {"the haptic panel's first movement is skipped",
     {held({0x1A0}), moved(-80, 0), moved(0, 0), moved(0, -60), held({})},
     {pressed(Control::HapticPanel), swipe(Control::HapticPanel, Gesture::Up),
      released(Control::HapticPanel, Gesture::Up)}},
    {"movement with none or two controls held",
     {moved(0, -90), moved(0, -90), held({0x53, 0x56}), moved(0, -90), moved(0, -90), held({})},
     {pressed(Control::Back), pressed(Control::Forward), released(Control::Back), released(Control::Forward)}},
    {"other controls events are only logged",
     {analytics(), raw_wheel()},
     {}},
    {"thumb wheel touch and rotation",
     {thumb(0, false), thumb(-3, true), thumb(5, true), thumb(0, true), thumb(0, false)},
     {CaptureEvent::thumb_touched(true), CaptureEvent::thumb_rotated(-3), CaptureEvent::thumb_rotated(5),
      CaptureEvent::thumb_touched(false)}},
    {"wheel movement",
     {wheel(0), ratchet(true), wheel(-120), ratchet(false), wheel(240)},
     {CaptureEvent::wheel(-120), CaptureEvent::wheel(240)}},
    {"a reconnection broadcast lets go of what was held, in the stream's order",
     {held({0x53}), thumb(0, true), status(0x01, 0x00), held({0x53}), thumb(0, true), thumb(0, false), held({})},
     {pressed(Control::Back), CaptureEvent::thumb_touched(true), CaptureEvent::forgotten(true), pressed(Control::Back),
      CaptureEvent::thumb_touched(true), CaptureEvent::thumb_touched(false), released(Control::Back)}},
    {"so does a request to be configured again",
     {held({0x56}), status(0x00, 0x01), held({})},
     {pressed(Control::Forward), CaptureEvent::forgotten(true)}},
    {"a broadcast that says neither forgets nothing",
     {held({0x56}), status(0x02, 0x00), held({})},
     {pressed(Control::Forward), released(Control::Forward)}},
    {"all at once",
     {held({0xC4}), thumb(1, true), wheel(8), moved(0, 70), moved(0, 0), wheel(-8), thumb(0, false), held({})},
     {pressed(Control::ModeShift), CaptureEvent::thumb_touched(true), CaptureEvent::thumb_rotated(1),
      CaptureEvent::wheel(8), swipe(Control::ModeShift, Gesture::Down), CaptureEvent::wheel(-8),
      CaptureEvent::thumb_touched(false), released(Control::ModeShift, Gesture::Down)}},
};

TEST(Capture, TurnsReportsIntoEvents) {
    SimulatedMouse mouse;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        SteppingClock clock;
        auto capture = capture::start(mouse.link(), clock.options());
        ASSERT_TRUE(capture) << capture.error().message();
        const auto events = run(mouse, *capture, c.reports);
        for (const Source s : {Source::Buttons, Source::Thumbwheel, Source::Wheel})
            EXPECT_EQ(show(from(events, s)), show(from(c.events, s)));
        // The clock is read once for every controls notification (the marker's included).
        int controls = 1;
        for (const auto& report : c.reports) controls += report.feature == hidpp::ReprogControls5::kId;
        EXPECT_EQ(clock.readings->load(), controls);
    }
}

// Behind a receiver the mouse's held controls go when the receiver says its link is lost; the
// reconnection broadcast when it is back says so again.
TEST(Capture, AMouseBehindAReceiverLetsGoOfWhatItHeldWhenItsLinkIsLost) {
    SimulatedMouse mouse(3, orvel_testing::mx_master_4());
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture) << capture.error().message();
    mouse.notify(hidpp::ReprogControls5::kId, 0, {0x00, 0x53});
    mouse.link_lost();
    mouse.link_back();
    const auto events = run(mouse, *capture, {held({0x53}), held({})});
    EXPECT_EQ(show(events), show({pressed(Control::Back), CaptureEvent::forgotten(false), CaptureEvent::forgotten(true),
                                  pressed(Control::Back), released(Control::Back)}));
}

TEST(Capture, LogsUnexpectedControlsEvents) {
    orvel_log::Capture log;
    SimulatedMouse mouse;
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    EXPECT_TRUE(run(mouse, *capture, {analytics()}).empty());
    const auto records = log.with_message("unexpected 0x1b04 event");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, orvel_log::Level::Debug);
    EXPECT_EQ(records[0].target, "orvel_device::capture");
    ASSERT_NE(records[0].find("other"), nullptr);
    EXPECT_NE(records[0].find("other")->find("AnalyticsKeyEvents"), std::string::npos) << *records[0].find("other");
}

TEST(Capture, NeedsTheControlsFeature) {
    SimulatedMouse mouse(testing::without_feature(hidpp::ReprogControls5::kId));
    const auto capture = capture::start(mouse.link());
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().message(), "the device does not report feature 0x1b04");
}

TEST(Capture, MouseWithoutThumbWheelHasNoThumbEvents) {
    SimulatedMouse mouse(testing::without_feature(hidpp::Thumbwheel::kId));
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    // Only two markers can come: collect up to them by hand.
    mouse.notify(hidpp::Thumbwheel::kId, 0, thumb(5, true).params);
    mouse.notify(hidpp::ReprogControls5::kId, 0, held({0x53}).params);
    mouse.notify(hidpp::HiResWheel::kId, 0, wheel(3).params);
    std::vector<CaptureEvent> events;
    while (events.size() < 2) {
        const auto event = capture->next();
        ASSERT_TRUE(event);
        events.push_back(*event);
    }
    EXPECT_EQ(from(events, Source::Thumbwheel).size(), 0u);
    EXPECT_EQ(capture->try_next(), std::nullopt);
    EXPECT_FALSE(capture->ended());
}

TEST(Capture, KeepsListeningAfterTheLinkIsGone) {
    SimulatedMouse mouse;
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    mouse.link_slot().reset();  // the capture holds the features, and so the channel
    EXPECT_EQ(show(run(mouse, *capture, {held({0x56}), held({})})),
              show({pressed(Control::Forward), released(Control::Forward)}));
    EXPECT_FALSE(capture->ended());
}

// Its forwarding runs on the channel's reader, which starts with every signal blocked: a SIGINT
// that the program blocks only later and reads through a signalfd never reaches them.
TEST(Capture, ForwardingThreadsTakeNoSignal) {
    EXPECT_EQ(orvel_testing::interrupt_reaches_only_the_signalfd([](const auto& raise) {
                  SimulatedMouse mouse;
                  auto capture = capture::start(mouse.link());
                  if (!capture) return false;
                  raise();
                  // Events through the forwarding before the signal is read.
                  return !run(mouse, *capture, {held({0x56}), held({}), thumb(1, true), wheel(8)}).empty();
              }),
              "");
}

TEST(Capture, DroppingItWithEventsQueuedStopsEverything) {
    SimulatedMouse mouse;
    {
        auto capture = capture::start(mouse.link());
        ASSERT_TRUE(capture);
        // A second subscriber tells when the reader has handed out every notification, so none
        // is still on its way when the next capture subscribes.
        auto witness = (*mouse.link().require<hidpp::HiResWheel>())->subscribe();
        for (int i = 1; i <= 50; ++i) mouse.notify(hidpp::HiResWheel::kId, 0, wheel(i).params);
        // Wait for the first so the reader is busy, then drop the rest undelivered.
        EXPECT_EQ(capture->next(), CaptureEvent::wheel(1));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        for (int i = 1; i <= 50; ++i) ASSERT_TRUE(witness.pop_until(deadline)) << "notification " << i;
    }
    // A new capture on the same mouse starts afresh: nothing of the old one reaches it.
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    EXPECT_TRUE(run(mouse, *capture, {}).empty());
}

// Destroying the capture while the reader is in the middle of a burst of every kind of report:
// no forwarding runs once the destructor has returned (the clock is read by the buttons
// forwarding for each controls report), the reader goes on serving the mouse's other
// subscribers, and a later capture sees nothing of the earlier ones.
TEST(Capture, TeardownRacesABurstOfReports) {
    SimulatedMouse mouse;
    constexpr int kRounds = 20;
    constexpr int kBurst = 60;  // of each of five reports
    auto destroyed = std::make_shared<std::atomic<bool>>(false);
    auto late = std::make_shared<std::atomic<int>>(0);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        destroyed->store(false);
        auto witness = (*mouse.link().require<hidpp::HiResWheel>())->subscribe();
        {
            std::optional<Capture> capture;
            {
                auto started = capture::start(mouse.link(), {.clock = [destroyed, late] {
                                                                 if (destroyed->load()) late->fetch_add(1);
                                                                 return std::chrono::steady_clock::now();
                                                             }});
                ASSERT_TRUE(started);
                capture.emplace(std::move(*started));
            }
            std::jthread burst([&] {
                for (int i = 0; i < kBurst; ++i)
                    for (const auto& report : {held({0xC3}), moved(0, -60), thumb(i % 7 - 3, i % 2 == 0),
                                               wheel(i + 1), held({})})
                        mouse.notify(report.feature, report.event, report.params);
            });
            // Some rounds drop it as soon as the first event is in, others a little later.
            for (int taken = 0; taken <= round % 4; ++taken) ASSERT_TRUE(capture->next());
            capture.reset();
            destroyed->store(true);
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (int i = 1; i <= kBurst; ++i) {
            const auto event = witness.pop_until(deadline);
            ASSERT_TRUE(event) << "wheel report " << i;
            const auto* movement = std::get_if<hidpp::HiResWheelEvent::WheelMovement>(&event->event);
            ASSERT_NE(movement, nullptr);
            EXPECT_EQ(movement->delta, i);
        }
    }
    EXPECT_EQ(late->load(), 0);
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    EXPECT_EQ(show(run(mouse, *capture, {held({0x53}), held({})})),
              show({pressed(Control::Back), released(Control::Back)}));
}

TEST(Capture, NextReturnsWhenStopped) {
    SimulatedMouse mouse;
    auto capture = capture::start(mouse.link());
    ASSERT_TRUE(capture);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(capture->next(stop.get_token()), std::nullopt);
}

TEST(CaptureEvent, PacksIntoOneWord) {
    EXPECT_EQ(CaptureEvent::pressed(Control::HapticPanel).word(), 0x0600u);
    EXPECT_EQ(CaptureEvent::swipe(Control::Back, Gesture::Right).word(), 0x030101u);
    EXPECT_EQ(CaptureEvent::released(Control::Forward, Gesture::Tap).word(), 0x040202u);
    EXPECT_EQ(CaptureEvent::thumb_rotated(-3).word(), 0xFFFD0003u);
    EXPECT_EQ(CaptureEvent::thumb_touched(true).word(), 0x0104u);
    EXPECT_EQ(CaptureEvent::wheel(-32768).word(), 0x80000005u);
    EXPECT_EQ(CaptureEvent::wheel(-32768).amount(), -32768);
    EXPECT_EQ(CaptureEvent::swipe(Control::Back, Gesture::Right).gesture(), Gesture::Right);
    EXPECT_EQ(CaptureEvent::released(Control::Forward, Gesture::Tap).debug(), "Released(2, 4)");
}

}  // namespace
}  // namespace orvel_device
