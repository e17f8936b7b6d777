#pragma once
// The ring thread's internals that tests reach: its tunable time-out, the placement of the
// ring square on an output, the quantities of one frame and the writing of a frame.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvel_core/ring/style.h"
#include "orveld/ring/client.h"
#include "ring/paint.h"

namespace orveld::ring::client {

struct Options {
    // How long a shown ring waits for a pick before it dismisses itself.
    std::chrono::milliseconds timeout{15000};
    // How long requests wait for the compositor's globals before they are handled with what is
    // known: a compositor that never answers must not hold them for good. KWin takes most of a
    // second to answer a new client, and several on a loaded machine.
    std::chrono::milliseconds globals_wait{10000};
};

// As run(requests, events), with the time-out given.
void run(RequestReceiver requests, EventSender events, const Options& options);

// An output's logical rectangle in global coordinates; empty until xdg-output reports it.
struct OutputRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

struct Placement {
    std::size_t output;  // index of the output that holds the cursor
    double left;         // margins inside that output, before truncation
    double top;
    std::int32_t margin_left;  // as sent to the compositor
    std::int32_t margin_top;
};

// The first output whose rectangle holds the cursor (left and top edges inclusive), and the
// margins that centre a square of side `size` on the cursor while keeping it on the output.
std::optional<Placement> place(std::span<const OutputRect> outputs, std::uint16_t size, GlobalCursor cursor);

struct FrameParams {
    float scale;            // scale_f
    std::uint32_t pixels;   // P, the buffer's side
    float opacity;
    float factor;           // growth about the centre
    float progress;         // t / D, not limited to 1
};

// One frame of a ring of side `size` at output scale `scale`, `elapsed_ms` after opening.
FrameParams frame_params(std::int32_t scale, std::uint16_t size, const orvel_core::Style& style,
                         std::uint64_t elapsed_ms);

// The most bytes of a frame painted at once.
inline constexpr std::size_t kBandBytes = 256 * 1024;

// What a frame shows, its animation aside.
struct FrameContent {
    const orvel_core::Ring& ring;
    std::uint16_t size;
    const orvel_core::Style& style;
    std::uint8_t hovered;
};

// Paints one frame onto `cr`: the ring as it is, or for an animated frame through the scaling
// about its centre and faded.
void paint_frame(cairo_t* cr, paint::Painter& painter, const FrameContent& content, const FrameParams& frame);

// Writes frames into a buffer's file with pwrite, never through a mapping of the file, so no
// fresh shared page is faulted in by this process: each frame is painted band by band through
// one small band kept from frame to frame. An animated frame paints the ring's shapes through
// the scaling about its centre and fades the result, rather than scaling a pixmap of the whole
// ring painted once: that would need two frame-sized pixmaps, whose fresh pages cost more than
// the first frame may take, or keeping them for the daemon's life.
class FrameWriter {
public:
    // One frame of side frame.pixels at `offset` in `fd`. False when the file refused the bytes.
    bool write(int fd, off_t offset, paint::Painter& painter, const FrameContent& content, const FrameParams& frame);

private:
    std::vector<std::uint32_t> band_;
};

}  // namespace orveld::ring::client
