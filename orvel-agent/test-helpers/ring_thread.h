// The ring thread driven as the daemon drives it, for the tests against real compositors. It
// talks to the compositor that WAYLAND_DISPLAY names when it starts.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <cairo.h>

#include "ring/client_impl.h"
#include "ring/paint.h"

namespace orvel_testing {

// Colours a screenshot tells apart at a glance.
inline constexpr orvel_core::Colour kPanel{10, 20, 30, 255}, kSlot{200, 40, 40, 255}, kHovered{40, 200, 40, 255},
    kCancel{40, 40, 200, 255};

inline orvel_core::Style opaque_style(orvel_core::Animation animation = orvel_core::Animation::None) {
    orvel_core::Style style;
    style.panel = kPanel;
    style.slot = kSlot;
    style.hovered = kHovered;
    style.cancel = kCancel;
    style.animation = animation;
    return style;
}

// Slots 0 and 2 only, drawn as bare discs (their pictures do not exist).
inline orvel_core::Ring two_slots() {
    orvel_core::Ring ring;
    ring[orvel_core::Slot::Top] = orvel_core::Entry{std::filesystem::path("/nonexistent/a.png"),
                                                    orvel_core::Action(orvel_core::ActionKind::Copy)};
    ring[orvel_core::Slot::Right] = orvel_core::Entry{std::filesystem::path("/nonexistent/b.png"),
                                                      orvel_core::Action(orvel_core::ActionKind::Paste)};
    return ring;
}

// The ring painted whole at an output's scale: what a compositor that shows the ring's buffer
// pixel for pixel shows of it. Pixels 0xAARRGGBB, premultiplied, `side` a row.
struct PaintedRing {
    std::uint32_t side = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(std::uint32_t x, std::uint32_t y) const { return pixels[y * side + x]; }
};
inline PaintedRing paint_ring(const orvel_core::Ring& ring, const orvel_core::Style& style, std::uint16_t size,
                              int scale, std::uint8_t hovered = orveld::kNoSlot) {
    PaintedRing out{static_cast<std::uint32_t>(size * scale), {}};
    out.pixels.resize(static_cast<std::size_t>(out.side) * out.side);
    orveld::ring::paint::Surface surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(out.pixels.data()), CAIRO_FORMAT_ARGB32, static_cast<int>(out.side),
        static_cast<int>(out.side), static_cast<int>(4 * out.side)));
    orveld::ring::paint::Painter painter;
    painter.paint(surface.get(), ring, size, style, hovered, static_cast<float>(scale));
    return out;
}

// How many opaque pixels of the ring inside its panel (but its rim, which blends with what lies
// beneath) the screen shows more than `tolerance` levels apart in a channel. `shown(x, y)` is
// the screen's pixel (0xAARRGGBB) at pixel (x, y) of the ring's square. A ring drawn at scale 1
// and enlarged by the compositor differs along every edge inside: the discs, the cross, icons.
template <class Shown>
std::size_t differing_inside(const PaintedRing& painted, Shown&& shown, int tolerance = 1) {
    const double centre = painted.side / 2.0, inside = 0.45 * painted.side - 2;
    const auto channel = [](std::uint32_t v, int shift) { return static_cast<int>(v >> shift & 0xff); };
    std::size_t differing = 0;
    for (std::uint32_t y = 0; y < painted.side; ++y)
        for (std::uint32_t x = 0; x < painted.side; ++x) {
            const double dx = x + 0.5 - centre, dy = y + 0.5 - centre;
            const std::uint32_t want = painted.at(x, y);
            if (dx * dx + dy * dy > inside * inside || want >> 24 != 0xff) continue;
            const std::uint32_t got = shown(x, y);
            for (const int shift : {0, 8, 16})
                if (std::abs(channel(want, shift) - channel(got, shift)) > tolerance) {
                    ++differing;
                    break;
                }
        }
    return differing;
}

class RingThread {
public:
    void start(orveld::ring::client::Options options = {}) {
        globals_wait_ = options.globals_wait;
        auto [request_tx, request_rx] = hidpp::sync::make_queue<orveld::ring::Request>();
        auto [event_tx, event_rx] = hidpp::sync::make_queue<orveld::RingEvent>();
        events_.emplace(std::move(event_rx));
        thread_ = std::jthread([rx = std::move(request_rx), tx = std::move(event_tx), options]() mutable {
            orveld::ring::client::run(std::move(rx), std::move(tx), options);
        });
        requests_.emplace(std::move(request_tx));
    }

    void send(orveld::ring::Request request) { requests_->send(std::move(request)); }

    void send_open(orveld::GlobalCursor cursor, orvel_core::Style style, orvel_core::Ring ring,
                   std::uint16_t size = 360) {
        send(orveld::ring::Open{std::make_unique<orvel_core::Ring>(std::move(ring)),
                                std::make_unique<orvel_core::Style>(std::move(style)), size, cursor});
    }

    std::optional<orveld::RingEvent> next(std::chrono::milliseconds within = std::chrono::seconds(5)) {
        return events_->pop_until(std::chrono::steady_clock::now() + within);
    }

    // Opens a ring; an output plugged since the thread started may not have told its place
    // yet, and the thread then answers with Dismiss, so ask again until it is shown. A late
    // Hover of a ring closed before is passed over. The thread may hold the first opening
    // while it waits for the compositor's globals.
    std::optional<orveld::ring_event::Shown> open(orveld::GlobalCursor cursor, const orvel_core::Style& style,
                                                  const orvel_core::Ring& ring, std::uint16_t size = 360) {
        const auto answer = globals_wait_ + std::chrono::seconds(5);
        for (const auto until = std::chrono::steady_clock::now() + globals_wait_ + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < until;) {
            send_open(cursor, style, ring, size);
            auto event = next(answer);
            while (event && std::holds_alternative<orveld::ring_event::Hover>(*event)) event = next(answer);
            if (!event) return std::nullopt;
            if (auto* shown = std::get_if<orveld::ring_event::Shown>(&*event)) return *shown;
        }
        return std::nullopt;
    }

    // Closes the requests' channel without waiting for the thread to end.
    void close_requests() { requests_.reset(); }

    // Ends the thread: it stops once the requests' channel closes.
    void stop() {
        requests_.reset();
        if (thread_.joinable()) thread_.join();
    }

    orveld::ring::EventReceiver& events() { return *events_; }
    void join() { thread_.join(); }

private:
    std::chrono::milliseconds globals_wait_{};
    std::optional<orveld::ring::EventReceiver> events_;
    std::jthread thread_;
    std::optional<orveld::ring::RequestSender> requests_;  // dropped first: the thread then ends
};

}  // namespace orvel_testing
