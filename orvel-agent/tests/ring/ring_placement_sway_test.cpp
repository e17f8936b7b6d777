// Where the ring lands on real compositors: a nested sway whose output is unplugged and another
// plugged at its place, a headless sway with panels on its top and left edges, and the frame
// that must stay on screen through sway's second configure of the same size.
// g++ 12 under AddressSanitizer warns falsely on copying an optional<RingEvent> out.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <cairo.h>
#include <wayland-client.h>

#include "orvel_log/log.h"
#include "orvel_testing/headless_sway.h"
#include "orvel_testing/scoped_env.h"
#include "orvel_testing/virtual_pointer.h"
#include "ring/client_impl.h"
#include "ring/paint.h"
#include "ring_thread.h"
// The protocol names a parameter `namespace`.
#define namespace namespace_
#include "wlr-layer-shell-client.h"
#undef namespace

namespace {

namespace fs = std::filesystem;
using namespace orveld;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvel_core::Action;
using orvel_core::ActionKind;
using orvel_core::Entry;
using orvel_core::Slot;
using orvel_testing::HeadlessSway;
using orvel_testing::kHovered;
using orvel_testing::kPanel;
using orvel_testing::kSlot;
using orvel_testing::opaque_style;
using orvel_testing::sway_installed;
using orvel_testing::VirtualPointer;

// Every slot, drawn as bare discs (their pictures do not exist).
orvel_core::Ring full_ring() {
    orvel_core::Ring ring;
    for (int slot = 0; slot < 8; ++slot)
        ring[static_cast<Slot>(slot)] = Entry{fs::path("/nonexistent/p.png"), Action(ActionKind::Copy)};
    return ring;
}

// Ring-local centres of slot 0 (top), 2 (right) and 6 (left) of a ring of 360.
constexpr double kTop[2] = {180, 58}, kRight[2] = {302, 180}, kLeft[2] = {58, 180};

// The ring thread on the compositor at `socket`, opening every slot.
class RingThread : public orvel_testing::RingThread {
public:
    explicit RingThread(const std::string& socket) : display_("WAYLAND_DISPLAY", socket.c_str()) { start(); }
    ~RingThread() { stop(); }  // before WAYLAND_DISPLAY goes back

    std::optional<ring_event::Shown> open(GlobalCursor cursor) {
        return orvel_testing::RingThread::open(cursor, opaque_style(), full_ring());
    }
    void close() { send(ring::Close{}); }
    // One opening and the event that answers it.
    std::optional<RingEvent> open_once(GlobalCursor cursor) {
        send_open(cursor, opaque_style(), full_ring());
        return next();
    }

    // Moves onto (x, y) until the ring reports that slot hovered; the surface may be mapped
    // after the pointer got there, so the pointer is nudged until the ring sees it. On a loaded
    // machine the compositor may show the pointer somewhere on its way first: only the slot
    // it comes to rest on counts.
    bool hover(VirtualPointer& pointer, double x, double y, std::uint8_t slot) {
        for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
            for (int nudge = 0; nudge < 2; ++nudge) {
                pointer.move(x + nudge, y);
                while (auto event = next(100ms)) {
                    if (std::holds_alternative<ring_event::Dismiss>(*event)) {
                        dismissed_ = true;
                        return false;
                    }
                    // The answer to an opening asked for twice while the thread was starting.
                    if (std::holds_alternative<ring_event::Shown>(*event)) continue;
                    EXPECT_TRUE(std::holds_alternative<ring_event::Hover>(*event));
                    if (*event == RingEvent(ring_event::Hover{slot})) return true;
                }
            }
        }
        return false;
    }

    // Whether a hover ended because the compositor closed the surface.
    bool dismissed() const { return dismissed_; }

private:
    orvel_testing::ScopedEnv display_;
    bool dismissed_ = false;
};

std::array<int, 4> rgba(orvel_core::Colour c) { return {c.red, c.green, c.blue, 255}; }

// Shoots `output` until every spot (output-local logical x, y) shows its colour: a frame may
// still be on its way to the output.
bool shows(const std::string& output, std::initializer_list<std::tuple<double, double, orvel_core::Colour>> spots) {
    const fs::path path = fs::temp_directory_path() / fmt::format("orvel-place-shot-{}.png", ::getpid());
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (std::system(fmt::format("grim -o {} {}", output, path.string()).c_str()) != 0) return false;
        orveld::ring::paint::Surface shot(cairo_image_surface_create_from_png(path.c_str()));
        if (cairo_surface_status(shot.get()) != CAIRO_STATUS_SUCCESS) return false;
        bool all = true;
        for (const auto& [x, y, colour] : spots) {
            const auto* row = cairo_image_surface_get_data(shot.get()) +
                              static_cast<int>(y) * cairo_image_surface_get_stride(shot.get());
            const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[static_cast<int>(x)];
            const std::array<int, 4> pixel{static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff),
                                           static_cast<int>(v & 0xff), static_cast<int>(v >> 24)};
            all = all && pixel == rgba(colour);
            if (attempt == 29 && pixel != rgba(colour))
                ADD_FAILURE() << fmt::format("({}, {}) shows {},{},{},{}", x, y, pixel[0], pixel[1], pixel[2], pixel[3]);
        }
        if (all) {
            fs::remove(path);
            return true;
        }
    }
    ADD_FAILURE() << "the last screenshot: " << path.string();
    return false;
}

// Waits until `probe` holds, asking sway again and again (each ask is a round trip).
bool until(const std::function<bool()>& probe, std::chrono::seconds limit = 10s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;)
        if (probe()) return true;
    return false;
}

// --- nested sway: unplugging and plugging outputs ---

TEST(RingOnNestedSway, AnOutputPluggedWhereAnUnpluggedOneWasTakesTheRing) {
    if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
    std::string error;
    // The outer sway floats the inner one's output windows, so each keeps 1280x720.
    HeadlessSway::Setup outer_setup;
    outer_setup.config = "for_window [title=\"^wlroots - \"] floating enable";
    auto outer = HeadlessSway::start(outer_setup, error);
    ASSERT_TRUE(outer) << error;
    HeadlessSway::Setup inner_setup;
    inner_setup.parent_socket = outer->socket();
    inner_setup.outputs = 2;
    inner_setup.config = "output WL-1 position 0 0\noutput WL-2 position 2000 0\noutput WL-3 position 0 0";
    auto inner = HeadlessSway::start(inner_setup, error);
    ASSERT_TRUE(inner) << error;
    const auto outputs = [&] { return inner->swaymsg("-p -t get_outputs").value_or(""); };
    // An output is settled once the outer sway has floated its window to its full size and
    // the inner one has placed it: a window still tiled is resized again, under the ring.
    const auto settled = [&](std::string_view name, std::string_view position) {
        const std::string text = outputs();
        const auto at = text.find(fmt::format("Output {}", name));
        if (at == std::string::npos) return false;
        const std::string block = text.substr(at, text.find("Output ", at + 1) - at);
        return block.find("1280x720") != std::string::npos &&
               block.find(fmt::format("Position: {}", position)) != std::string::npos;
    };
    ASSERT_TRUE(until([&] { return settled("WL-1", "0,0") && settled("WL-2", "2000,0"); })) << outputs();

    RingThread ring(inner->socket());
    // The layout spans 0..3280 x 0..720.
    VirtualPointer pointer(inner->socket(), 3280, 720);
    ASSERT_TRUE(pointer.ok());
    auto first = ring.open({640, 360});
    ASSERT_TRUE(first) << inner->log();
    // The nested outputs are windows the outer sway may still be arranging: should the inner
    // one close the ring's surface meanwhile, the ring is opened once more.
    bool hovered = ring.hover(pointer, first->x + kRight[0], first->y + kRight[1], 2);
    if (!hovered && ring.dismissed()) {
        first = ring.open({640, 360});
        ASSERT_TRUE(first) << inner->log();
        hovered = ring.hover(pointer, first->x + kRight[0], first->y + kRight[1], 2);
    }
    ASSERT_TRUE(hovered);
    EXPECT_EQ(*first, (ring_event::Shown{460, 180, 360}));
    ring.close();
    pointer.move(1500, 100);  // off every output's ring

    // Unplug WL-1, under the pointer, and plug WL-3 at its place.
    ASSERT_TRUE(outer->swaymsg("'[title=\"wlroots - WL-1\"] kill'"));
    ASSERT_TRUE(until([&] { return outputs().find("Output WL-1") == std::string::npos; })) << outputs();
    ASSERT_TRUE(inner->swaymsg("create_output"));
    ASSERT_TRUE(until([&] { return settled("WL-3", "0,0"); })) << outputs();
    // What came of the first ring since (the compositor may have closed its surface while
    // arranging the outputs) is passed over, so the next answer is the next opening's.
    while (ring.next(200ms)) {
    }

    // The ring opens on the live output at the pointer; the thread may still be hearing the
    // new output's place, and turns openings away until then.
    const auto shown = ring.open({300, 400});
    ASSERT_TRUE(shown) << inner->log();
    EXPECT_EQ(*shown, (ring_event::Shown{120, 220, 360}));
    ASSERT_TRUE(ring.hover(pointer, shown->x + kTop[0], shown->y + kTop[1], 0)) << "the ring is not under the pointer";
    // Spots up and left of the pointer: the screenshot has the cursor, below and right of it.
    EXPECT_TRUE(shows("WL-3", {{shown->x + kTop[0] - 8, shown->y + kTop[1] - 8, kHovered},
                               {shown->x + kLeft[0], shown->y + kLeft[1], kSlot}}));

    // The reported square is where the surface is: a click just outside its left edge reaches
    // no ring (the daemon's watchers judge it outside), one just inside does (the corner of
    // the square holds nothing: dismissed).
    pointer.move(shown->x - 2, shown->y + 180);
    EXPECT_EQ(ring.next(), RingEvent(ring_event::Hover{kNoSlot}));
    pointer.click();
    EXPECT_FALSE(ring.next(300ms)) << "a click outside the square reached the ring";
    pointer.move(shown->x + 2, shown->y + 180);
    pointer.click();
    EXPECT_EQ(ring.next(), RingEvent(ring_event::Dismiss{}));
}

// A pointer off every output: the warning names it in the pointer source's own form.
TEST(RingOnSwayLogs, APointerOffEveryOutputIsNamedWithFloatingCoordinates) {
    if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
    std::string error;
    auto sway = HeadlessSway::start("", error);
    ASSERT_TRUE(sway) << error;
    orvel_log::Capture log;
    RingThread ring(sway->socket());
    ASSERT_TRUE(ring.open({640, 360})) << "the thread has heard the output";
    ring.close();
    // Off the 1280x720 output, and a coordinate that is not whole.
    const auto before = log.with_message("no display holds the pointer; not opening the ring").size();
    ASSERT_EQ(ring.open_once({1920, 360}), RingEvent(ring_event::Dismiss{}));
    ASSERT_EQ(ring.open_once({-0.5, 12}), RingEvent(ring_event::Dismiss{}));
    const auto warnings = log.with_message("no display holds the pointer; not opening the ring");
    ASSERT_EQ(warnings.size(), before + 2);
    EXPECT_EQ(*warnings[before].find("cursor"), "GlobalCursor { x: 1920.0, y: 360.0 }");
    EXPECT_EQ(*warnings[before + 1].find("cursor"), "GlobalCursor { x: -0.5, y: 12.0 }");
}

// A ring closed and another opened elsewhere while the pointer moves and clicks over the first:
// what the compositor sent for the first ring's surface and was not read yet is not the second
// ring's. A click read before the closing picks the first ring's slot; once the second ring is
// shown nothing comes, as the pointer is not over it.
TEST(RingOnSwayFocus, PointerEventsLeftOverFromAClosedRingDoNotActOnTheNextOne) {
    if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
    std::string error;
    auto sway = HeadlessSway::start("", error);
    ASSERT_TRUE(sway) << error;
    RingThread ring(sway->socket());
    VirtualPointer pointer(sway->socket(), 1280, 720);
    ASSERT_TRUE(pointer.ok());
    const RingEvent second_shown = ring_event::Shown{120, 220, 360};  // at (300, 400): clear of the first
    for (int round = 0; round < 10; ++round) {
        pointer.move(1200, 50);  // off both rings
        const auto first = ring.open({640, 360});
        ASSERT_TRUE(first);
        ASSERT_TRUE(ring.hover(pointer, first->x + kTop[0], first->y + kTop[1], 0)) << round;
        // The closing and the opening are asked for first: the compositor still sends what the
        // pointer does to the first ring's surface until it has read the closing.
        ring.close();
        ring.send_open({300, 400}, opaque_style(), full_ring());
        for (int nudge = 0; nudge < 20; ++nudge) pointer.move(first->x + kTop[0] + (nudge & 1) * 2, first->y + kTop[1]);
        pointer.click();

        std::vector<RingEvent> events;
        while (auto event = ring.next(300ms)) events.push_back(*event);
        const auto shown = std::ranges::find(events, second_shown);
        ASSERT_NE(shown, events.end()) << round;
        for (auto it = events.begin(); it != shown; ++it)
            EXPECT_EQ(*it, RingEvent(ring_event::Pick{0})) << "round " << round << ", before the second ring";
        EXPECT_THAT(std::vector<RingEvent>(std::next(shown), events.end()), testing::IsEmpty())
            << "round " << round << ": the second ring heard the first one's pointer";
        ring.close();
    }
}

// --- panels with exclusive zones ---

// A panel of our own: a layer surface on the top layer anchored along one edge, `thickness`
// logical pixels wide, with that as its exclusive zone, filled with one colour.
class Panel {
public:
    Panel(const std::string& socket, std::uint32_t edge, std::int32_t thickness) {
        display_ = wl_display_connect(socket.c_str());
        if (!display_) return;
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            .global =
                [](void* data, wl_registry* r, std::uint32_t name, const char* iface, std::uint32_t) {
                    auto* self = static_cast<Panel*>(data);
                    const std::string_view i(iface);
                    if (i == wl_compositor_interface.name)
                        self->compositor_ = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
                    else if (i == wl_shm_interface.name)
                        self->shm_ = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
                    else if (i == zwlr_layer_shell_v1_interface.name)
                        self->shell_ = static_cast<zwlr_layer_shell_v1*>(
                            wl_registry_bind(r, name, &zwlr_layer_shell_v1_interface, 4));
                },
            .global_remove = [](void*, wl_registry*, std::uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        wl_display_roundtrip(display_);
        if (!compositor_ || !shm_ || !shell_) return;
        surface_ = wl_compositor_create_surface(compositor_);
        layer_ = zwlr_layer_shell_v1_get_layer_surface(shell_, surface_, nullptr, ZWLR_LAYER_SHELL_V1_LAYER_TOP, "panel");
        static const zwlr_layer_surface_v1_listener layer_listener = {
            .configure =
                [](void* data, zwlr_layer_surface_v1* l, std::uint32_t serial, std::uint32_t w, std::uint32_t h) {
                    auto* self = static_cast<Panel*>(data);
                    zwlr_layer_surface_v1_ack_configure(l, serial);
                    self->width_ = w;
                    self->height_ = h;
                },
            .closed = [](void*, zwlr_layer_surface_v1*) {},
        };
        zwlr_layer_surface_v1_add_listener(layer_, &layer_listener, this);
        const bool across = edge == ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP || edge == ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM;
        zwlr_layer_surface_v1_set_anchor(layer_, edge | (across ? ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT
                                                                : ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM));
        zwlr_layer_surface_v1_set_size(layer_, across ? 0 : thickness, across ? thickness : 0);
        zwlr_layer_surface_v1_set_exclusive_zone(layer_, thickness);
        wl_surface_commit(surface_);
        wl_display_roundtrip(display_);
        if (width_ == 0 || height_ == 0) return;
        const std::size_t bytes = 4ull * width_ * height_;
        const int fd = ::memfd_create("panel", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(bytes)) != 0) return;
        void* pixels = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        for (std::size_t i = 0; i < bytes / 4; ++i) static_cast<std::uint32_t*>(pixels)[i] = 0xff808000;
        ::munmap(pixels, bytes);
        wl_shm_pool* pool = wl_shm_create_pool(shm_, fd, static_cast<std::int32_t>(bytes));
        ::close(fd);
        buffer_ = wl_shm_pool_create_buffer(pool, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_),
                                            static_cast<std::int32_t>(4 * width_), WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
        wl_surface_attach(surface_, buffer_, 0, 0);
        wl_surface_commit(surface_);
        wl_display_roundtrip(display_);
        ok_ = true;
    }
    ~Panel() {
        if (!display_) return;
        if (buffer_) wl_buffer_destroy(buffer_);
        if (layer_) zwlr_layer_surface_v1_destroy(layer_);
        if (surface_) wl_surface_destroy(surface_);
        if (shell_) zwlr_layer_shell_v1_destroy(shell_);
        if (shm_) wl_shm_destroy(shm_);
        if (compositor_) wl_compositor_destroy(compositor_);
        if (registry_) wl_registry_destroy(registry_);
        wl_display_disconnect(display_);
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;
    bool ok() const { return ok_; }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_compositor* compositor_ = nullptr;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* shell_ = nullptr;
    wl_surface* surface_ = nullptr;
    zwlr_layer_surface_v1* layer_ = nullptr;
    wl_buffer* buffer_ = nullptr;
    std::uint32_t width_ = 0, height_ = 0;
    bool ok_ = false;
};

// The ring square, slid into the output's top-left corner, lies over both panels: its slots
// answer where the reported square says, and show there.
TEST(RingBesidePanels, SlotsAreWhereTheReportedSquareSays) {
    if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
    std::string error;
    auto sway = HeadlessSway::start("", error);
    ASSERT_TRUE(sway) << error;
    Panel top(sway->socket(), ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP, 30);
    ASSERT_TRUE(top.ok());
    Panel left(sway->socket(), ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT, 40);
    ASSERT_TRUE(left.ok());
    RingThread ring(sway->socket());
    VirtualPointer pointer(sway->socket(), 1280, 720);
    ASSERT_TRUE(pointer.ok());

    const auto shown = ring.open({200, 150});
    ASSERT_TRUE(shown) << sway->log();
    EXPECT_EQ(*shown, (ring_event::Shown{20, 0, 360}));
    // Near the outer rim of slot 0 and of slot 6: a panel's thickness away they miss the discs.
    ASSERT_TRUE(ring.hover(pointer, shown->x + kTop[0], shown->y + kTop[1] - 22, 0)) << "slot 0 is not where reported";
    // The discs' centres, clear of the cursor's picture below and right of the pointer.
    EXPECT_TRUE(shows("HEADLESS-1", {{shown->x + kTop[0] - 6, shown->y + kTop[1], kHovered},
                                     {shown->x + kLeft[0], shown->y + kLeft[1] - 6, kSlot}}));
    ASSERT_TRUE(ring.hover(pointer, shown->x + kLeft[0] - 22, shown->y + kLeft[1], 6)) << "slot 6 is not where reported";
    EXPECT_TRUE(shows("HEADLESS-1", {{shown->x + kLeft[0], shown->y + kLeft[1] - 6, kHovered},
                                     {shown->x + kTop[0] - 6, shown->y + kTop[1], kSlot}}));
}

// sway configures a layer surface again, with the same size, once its first frame mapped it.
// That configure draws nothing new, and the frame stays on screen, opening after opening.
TEST(RingOnSwayConfigures, TheFrameStaysThroughASecondConfigureOfTheSameSize) {
    if (!sway_installed()) GTEST_SKIP() << "sway is not installed";
    std::string error;
    auto sway = HeadlessSway::start("", error);
    ASSERT_TRUE(sway) << error;
    orvel_log::Capture log;
    RingThread ring(sway->socket());
    VirtualPointer pointer(sway->socket(), 1280, 720);
    ASSERT_TRUE(pointer.ok());
    for (int opening = 0; opening < 12; ++opening) {
        SCOPED_TRACE(opening);
        const double cx = 400 + 40 * opening;
        const auto shown = ring.open({cx, 360});
        ASSERT_TRUE(shown) << sway->log();
        // The pointer on the panel between the slots, where hovering changes nothing: once the
        // ring hears it there, the surface is mapped and the configure that follows mapping,
        // sent before the pointer's enter, has been handled.
        const auto heard = log.with_message("the pointer moved over the ring").size();
        int nudge = 0;
        ASSERT_TRUE(until([&] {
            pointer.move(shown->x + 130 + (++nudge & 1), shown->y + 130);
            return log.with_message("the pointer moved over the ring").size() > heard;
        })) << "the ring's surface never took the pointer";
        EXPECT_TRUE(shows("HEADLESS-1", {{shown->x + 125, shown->y + 125, kPanel},
                                         {shown->x + kTop[0], shown->y + kTop[1], kSlot},
                                         {shown->x + kRight[0], shown->y + kRight[1], kSlot}}))
            << "no frame on screen";
        EXPECT_FALSE(ring.next(0ms)) << "no slot was hovered";
        pointer.move(5, 5);
        ring.close();
    }
}

}  // namespace
