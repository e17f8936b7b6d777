// The ring thread: a Wayland client that owns the connection, the outputs it tracks and the
// shown ring, driven by one poll loop over the Wayland socket, the request queue's eventfd and
// two timerfds (the time-out and the opening animation).
//
// Ring states:
//   closed --open--> shown --close/pick/dismiss/time-out/closed event--> closed
//   shown --open--> shown (the old ring is closed without an event)
//
// Requests wait until the compositor's globals are known: an opening taken before them would
// find no layer shell and no output. Nothing is open meanwhile, so only the last request taken
// counts. Two round trips tell:
//   announcing --first sync done: globals bound--> describing --second sync done--> known
//   announcing or describing --the wait's limit--> known (handled with what came)
// g++ 12 warns falsely on moving the queue's optional<variant<Open, Close>> out.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "orveld/ring/client.h"

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cairo.h>
#include <wayland-client.h>

#include "orvel_log/log.h"
#include "orveld/ring/cursor.h"
#include "ring/client_impl.h"
#include "ring/paint.h"
// The protocol names a parameter `namespace`.
#define namespace namespace_
#include "wlr-layer-shell-client.h"
#undef namespace
#include "xdg-output-client.h"

namespace orveld::ring::client {

namespace {

constexpr const char* kTarget = "orveld::ring::client";

// A frame that is not the ring as painted: scaled about its centre, or faded.
bool composed(const FrameParams& frame) {
    return frame.opacity < 1 || std::fabs(frame.factor - 1) >= std::numeric_limits<float>::epsilon();
}

using Clock = std::chrono::steady_clock;

std::string errno_text(int e) { return std::strerror(e); }

std::int32_t saturate_i32(double v) {
    if (std::isnan(v)) return 0;
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);  // toward zero
}

class Client;

// User data of the objects whose events must find both the client and an index.
struct Tag {
    Client* client;
    std::size_t index;
};

// One output; its wl_output and zxdg_output_v1 carry the record itself as user data, so an
// entry can leave the list when its global goes away.
struct OutputInfo {
    Client* client = nullptr;
    std::uint32_t name = 0;  // the registry's name of the global
    wl_output* output = nullptr;
    zxdg_output_v1* xdg_output = nullptr;  // kept to release it with its output
    std::uint32_t version = 1;
    OutputRect rect;
    std::int32_t scale = 1;

    ~OutputInfo() {
        if (xdg_output) zxdg_output_v1_destroy(xdg_output);
        if (!output) return;
        if (version >= 3) wl_output_release(output);
        else wl_output_destroy(output);
    }
};

struct Seat {
    Client* client;
    wl_seat* seat;
    std::uint32_t version;
    wl_pointer* pointer = nullptr;
};

// Up to two ARGB8888 buffers in one memfd: the second is made only when a frame is wanted
// while the compositor holds the first. Frames reach the file through pwrite, never through a
// mapping of ours: the kernel fills fresh pages without a page fault per page in this process,
// and on a virtual machine those faults cost more than the painting.
struct ShmBuffers {
    int fd = -1;  // the memfd, open while the buffers live
    wl_shm_pool* pool = nullptr;
    std::array<wl_buffer*, 2> buffers{};
    std::array<Tag, 2> tags{};
    std::size_t buffer_bytes = 0;
    std::uint32_t pixels = 0;
    std::array<bool, 2> busy{};
    // What a buffer holds: the hovered slot of a still frame, none for an animated one or for
    // one never written (fresh pages read as transparent).
    std::array<std::optional<std::uint8_t>, 2> holds{};

    ~ShmBuffers() {
        for (auto* b : buffers)
            if (b) wl_buffer_destroy(b);
        if (pool) wl_shm_pool_destroy(pool);
        if (fd >= 0) ::close(fd);
    }
};

struct OpenRing {
    std::unique_ptr<orvel_core::Style> style;
    Clock::time_point opened_at;
    std::unique_ptr<ShmBuffers> buffers;
    wl_surface* surface = nullptr;
    zwlr_layer_surface_v1* layer_surface = nullptr;
    std::unique_ptr<orvel_core::Ring> ring;
    bool animation_timer = false;
    bool timeout_timer = false;
    std::int32_t scale = 1;
    std::uint16_t size = 0;
    bool redraw_pending = false;
    std::uint8_t hovered = kNoSlot;
    // Buffers may be attached only once the first configure is acknowledged.
    bool configured = false;
    // A frame has been committed on the surface: a configure of the size already drawn needs
    // no new one.
    bool framed = false;
};

class Client {
public:
    Client(wl_display* display, wl_event_queue* queue, EventSender events, const Options& options, int timeout_fd,
           int animation_fd)
        : display_(display), queue_(queue), events_(std::move(events)), options_(options), timeout_fd_(timeout_fd),
          animation_fd_(animation_fd), wait_limit_(Clock::now() + options.globals_wait) {}
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Takes what the channel holds; until the globals are known, only the last request waits.
    void take_requests(RequestReceiver& requests);
    // Handles the requests taken, in order, once the globals are known or the wait is over.
    void handle_held();
    // The poll's time-out: the wait's end while requests wait, none otherwise.
    int poll_timeout() const;
    // Sends the first round trip, on the ring's queue, right after the registry request.
    void start_round_trips(wl_display* queued_display);
    void open(std::unique_ptr<orvel_core::Ring> ring, std::unique_ptr<orvel_core::Style> style, std::uint16_t size,
              GlobalCursor cursor);
    void close();
    void draw();
    void time_out();
    void animate();
    bool stopped() const { return stop_; }
    void set_registry(wl_registry* registry) { registry_ = registry; }

    static const wl_registry_listener registry_listener;
    static const wl_callback_listener sync_listener;
    static const wl_output_listener output_listener;
    static const zxdg_output_v1_listener xdg_output_listener;
    static const wl_seat_listener seat_listener;
    static const wl_pointer_listener pointer_listener;
    static const wl_surface_listener surface_listener;
    static const zwlr_layer_surface_v1_listener layer_surface_listener;
    static const wl_buffer_listener buffer_listener;

private:
    void handle(Request& request);
    void on_sync_done();
    void on_global(std::uint32_t name, const char* interface, std::uint32_t version);
    void on_global_remove(std::uint32_t name);
    void request_xdg_output(OutputInfo& out);
    void on_capabilities(Seat& seat, std::uint32_t caps);
    void on_enter(wl_surface* surface, double x, double y);
    void on_motion(double x, double y);
    void on_leave();
    void on_button(std::uint32_t button, std::uint32_t state);
    void on_configure(zwlr_layer_surface_v1* layer_surface, std::uint32_t serial, std::uint32_t width,
                      std::uint32_t height);
    void on_closed();
    void on_buffer_release(std::size_t index);
    void send(RingEvent event) { events_.send(std::move(event)); }  // a gone receiver drops it
    std::unique_ptr<ShmBuffers> make_buffers(std::uint32_t pixels);
    bool add_second_buffer(ShmBuffers& shm);
    bool write_frame(ShmBuffers& shm, int index, const FrameParams& frame);
    bool arm(int fd, std::chrono::nanoseconds in);
    void disarm(int fd);

    wl_display* display_;
    wl_event_queue* queue_;
    wl_registry* registry_ = nullptr;
    EventSender events_;
    Options options_;
    int timeout_fd_;
    int animation_fd_;
    bool stop_ = false;

    // The round trips that tell the globals known; requests wait in held_ meanwhile.
    wl_display* queued_display_ = nullptr;  // the display's wrapper on the ring's queue
    wl_callback* sync_ = nullptr;
    bool described_ = false;  // the first round trip was answered: the globals are known
    bool waiting_ = true;
    Clock::time_point wait_limit_;
    std::vector<Request> held_;

    // The surface the compositor last said the pointer entered; motion and buttons belong to
    // it. Events still in flight for a ring closed before are not the current ring's.
    wl_surface* pointer_focus_ = nullptr;
    std::optional<std::pair<double, double>> pointer_position_;
    paint::Painter painter_;
    std::vector<std::unique_ptr<OutputInfo>> outputs_;
    std::optional<OpenRing> ring_;
    wl_compositor* compositor_ = nullptr;
    std::uint32_t compositor_version_ = 0;
    wl_shm* shm_ = nullptr;
    zwlr_layer_shell_v1* layer_shell_ = nullptr;
    zxdg_output_manager_v1* xdg_output_manager_ = nullptr;
    std::vector<std::unique_ptr<Seat>> seats_;
    std::vector<wl_proxy*> retired_;
    FrameWriter writer_;
};

Client::~Client() {
    close();
    for (auto& seat : seats_) {
        if (seat->pointer) {
            if (seat->version >= 3) wl_pointer_release(seat->pointer);
            else wl_pointer_destroy(seat->pointer);
        }
        if (seat->version >= 5) wl_seat_release(seat->seat);
        else wl_seat_destroy(seat->seat);
    }
    outputs_.clear();
    if (xdg_output_manager_) zxdg_output_manager_v1_destroy(xdg_output_manager_);
    if (layer_shell_) zwlr_layer_shell_v1_destroy(layer_shell_);
    if (shm_) wl_shm_destroy(shm_);
    if (compositor_) wl_compositor_destroy(compositor_);
    for (auto* proxy : retired_) wl_proxy_destroy(proxy);
    if (sync_) wl_callback_destroy(sync_);
    if (queued_display_) wl_proxy_wrapper_destroy(queued_display_);
    if (registry_) wl_registry_destroy(registry_);
}

// --- requests ---

void Client::take_requests(RequestReceiver& requests) {
    while (auto request = requests.try_pop()) {
        // With nothing open before the wait ends, a request undoes the one held: handling both
        // would report a ring shown to a daemon that has closed it since.
        if (waiting_) held_.clear();
        held_.push_back(std::move(*request));
    }
    if (!requests.closed()) return;
    // A closed channel ends the thread at once, even while the globals are awaited.
    if (waiting_) held_.clear();
    else handle_held();
    close();
    stop_ = true;
}

void Client::handle_held() {
    if (waiting_ && Clock::now() < wait_limit_) return;
    waiting_ = false;
    for (auto& request : std::exchange(held_, {})) handle(request);
}

int Client::poll_timeout() const {
    if (!waiting_ || held_.empty()) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wait_limit_ - Clock::now()).count();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, std::numeric_limits<int>::max()));
}

void Client::handle(Request& request) {
    if (auto* open_request = std::get_if<ring::Open>(&request)) {
        // A request built without its slot map or style shows an empty default ring.
        if (!open_request->ring) open_request->ring = std::make_unique<orvel_core::Ring>();
        if (!open_request->style) open_request->style = std::make_unique<orvel_core::Style>();
        open(std::move(open_request->ring), std::move(open_request->style), open_request->size,
             open_request->cursor);
    } else {
        close();
    }
}

void Client::start_round_trips(wl_display* queued_display) {
    queued_display_ = queued_display;
    sync_ = wl_display_sync(queued_display_);
    wl_callback_add_listener(sync_, &sync_listener, this);
}

void Client::on_sync_done() {
    wl_callback_destroy(sync_);
    sync_ = nullptr;
    if (!described_) {
        // The globals are bound: what they send on binding comes before this second answer.
        described_ = true;
        sync_ = wl_display_sync(queued_display_);
        wl_callback_add_listener(sync_, &sync_listener, this);
        return;
    }
    wl_proxy_wrapper_destroy(queued_display_);
    queued_display_ = nullptr;
    waiting_ = false;
}

// --- globals and outputs ---

void Client::on_global(std::uint32_t name, const char* interface, std::uint32_t version) {
    const std::string_view iface(interface);
    const auto bind = [&](const wl_interface* type, std::uint32_t max) {
        return wl_registry_bind(registry_, name, type, std::min(version, max));
    };
    // A global announced again replaces the stored one; the old proxy is freed at the end
    // without a request.
    const auto retire = [&](void* old) {
        if (old) retired_.push_back(static_cast<wl_proxy*>(old));
    };
    if (iface == wl_compositor_interface.name) {
        retire(compositor_);
        compositor_ = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
        compositor_version_ = std::min(version, 4u);
    } else if (iface == wl_shm_interface.name) {
        retire(shm_);
        shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
    } else if (iface == wl_seat_interface.name) {
        auto seat = std::make_unique<Seat>(Seat{this, static_cast<wl_seat*>(bind(&wl_seat_interface, 7)), std::min(version, 7u)});
        wl_seat_add_listener(seat->seat, &seat_listener, seat.get());
        seats_.push_back(std::move(seat));
    } else if (iface == wl_output_interface.name) {
        auto info = std::make_unique<OutputInfo>();
        info->client = this;
        info->name = name;
        info->version = std::min(version, 4u);
        info->output = static_cast<wl_output*>(bind(&wl_output_interface, 4));
        wl_output_add_listener(info->output, &output_listener, info.get());
        if (xdg_output_manager_) request_xdg_output(*info);
        outputs_.push_back(std::move(info));
    } else if (iface == zwlr_layer_shell_v1_interface.name) {
        retire(layer_shell_);
        layer_shell_ = static_cast<zwlr_layer_shell_v1*>(bind(&zwlr_layer_shell_v1_interface, 4));
    } else if (iface == zxdg_output_manager_v1_interface.name) {
        retire(xdg_output_manager_);
        xdg_output_manager_ = static_cast<zxdg_output_manager_v1*>(bind(&zxdg_output_manager_v1_interface, 3));
        for (auto& out : outputs_) request_xdg_output(*out);
    }
}

// An unplugged output leaves the list: a later one at the same place must not lose to its
// stale rectangle. A ring shown on it gets the layer surface's closed event.
void Client::on_global_remove(std::uint32_t name) {
    std::erase_if(outputs_, [&](const auto& out) { return out->name == name; });
}

void Client::request_xdg_output(OutputInfo& out) {
    if (out.xdg_output) zxdg_output_v1_destroy(out.xdg_output);  // a second manager replaces the first
    out.xdg_output = zxdg_output_manager_v1_get_xdg_output(xdg_output_manager_, out.output);
    zxdg_output_v1_add_listener(out.xdg_output, &xdg_output_listener, &out);
}

// The pointer is asked for only while the seat has one: asking without the capability is a
// protocol error that ends the connection.
void Client::on_capabilities(Seat& seat, std::uint32_t caps) {
    const bool has = caps & WL_SEAT_CAPABILITY_POINTER;
    if (has && !seat.pointer) {
        seat.pointer = wl_seat_get_pointer(seat.seat);
        wl_pointer_add_listener(seat.pointer, &pointer_listener, this);
    } else if (!has && seat.pointer) {
        if (seat.version >= 3) wl_pointer_release(seat.pointer);
        else wl_pointer_destroy(seat.pointer);
        seat.pointer = nullptr;
    }
}

// --- opening and closing ---

void Client::open(std::unique_ptr<orvel_core::Ring> ring, std::unique_ptr<orvel_core::Style> style,
                  std::uint16_t size, GlobalCursor cursor) {
    close();
    if (!compositor_ || !layer_shell_) {
        // Only a compositor that answered has told what it lacks.
        if (!described_) ORVEL_WARN(kTarget, "the compositor did not answer; the ring cannot be placed");
        else ORVEL_WARN(kTarget, "the compositor advertises no layer shell; the ring cannot be placed");
        send(ring_event::Dismiss{});
        return;
    }
    std::vector<OutputRect> rects;
    rects.reserve(outputs_.size());
    for (const auto& out : outputs_) rects.push_back(out->rect);
    const auto placement = place(rects, size, cursor);
    if (!placement) {
        ORVEL_WARN(kTarget, "no display holds the pointer; not opening the ring",
                   orvel_log::field("cursor", cursor::debug(cursor)));
        send(ring_event::Dismiss{});
        return;
    }
    const auto& out = *outputs_[placement->output];
    OpenRing shown;
    shown.scale = std::max(out.scale, 1);
    shown.size = size;
    shown.surface = wl_compositor_create_surface(compositor_);
    wl_surface_add_listener(shown.surface, &surface_listener, this);
    shown.layer_surface = zwlr_layer_shell_v1_get_layer_surface(layer_shell_, shown.surface, out.output,
                                                                 ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "utility");
    zwlr_layer_surface_v1_add_listener(shown.layer_surface, &layer_surface_listener, this);
    zwlr_layer_surface_v1_set_size(shown.layer_surface, size, size);
    zwlr_layer_surface_v1_set_anchor(shown.layer_surface,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    zwlr_layer_surface_v1_set_margin(shown.layer_surface, placement->margin_top, 0, 0, placement->margin_left);
    zwlr_layer_surface_v1_set_keyboard_interactivity(shown.layer_surface, 0);
    // Margins count from the output's corner, not from beside a panel's exclusive zone.
    zwlr_layer_surface_v1_set_exclusive_zone(shown.layer_surface, -1);
    wl_surface_set_buffer_scale(shown.surface, shown.scale);
    wl_surface_commit(shown.surface);

    shown.timeout_timer = arm(timeout_fd_, options_.timeout);
    if (!shown.timeout_timer)
        ORVEL_WARN(kTarget, "the ring will not time out", orvel_log::field("error", errno_text(errno)));
    if (style->animation != orvel_core::Animation::None) {
        shown.animation_timer = arm(animation_fd_, std::chrono::nanoseconds(1));
        if (!shown.animation_timer)
            ORVEL_WARN(kTarget, "the ring will not animate", orvel_log::field("error", errno_text(errno)));
    }
    shown.style = std::move(style);
    shown.ring = std::move(ring);
    shown.opened_at = Clock::now();
    ring_ = std::move(shown);
    send(ring_event::Shown{out.rect.x + placement->left, out.rect.y + placement->top, static_cast<double>(size)});
    // The compositor answers the surface's first commit while the icons are rendered, the
    // buffer made and, for a still ring, its frame painted; the configure then only attaches it.
    wl_display_flush(display_);
    painter_.prepare(*ring_->ring, ring_->size, *ring_->style, static_cast<float>(ring_->scale));
    draw();
}

void Client::close() {
    if (!ring_) return;
    OpenRing shown = std::move(*ring_);
    ring_.reset();
    if (shown.timeout_timer) disarm(timeout_fd_);
    if (shown.animation_timer) disarm(animation_fd_);
    shown.buffers.reset();
    zwlr_layer_surface_v1_destroy(shown.layer_surface);
    if (pointer_focus_ == shown.surface) pointer_focus_ = nullptr;
    wl_surface_destroy(shown.surface);
    pointer_position_.reset();
}

// sway configures again, with the same size, once the first frame has mapped the surface; the
// frame on screen stands, and only the acknowledgement is committed. Any other configure, or
// one that comes while no frame is committed yet, draws (KWin configures only once).
void Client::on_configure(zwlr_layer_surface_v1* layer_surface, std::uint32_t serial, std::uint32_t width,
                          std::uint32_t height) {
    zwlr_layer_surface_v1_ack_configure(layer_surface, serial);
    if (!ring_ || ring_->layer_surface != layer_surface) return;
    ring_->configured = true;
    if (ring_->framed && !ring_->redraw_pending && width == ring_->size && height == ring_->size) {
        wl_surface_commit(ring_->surface);
        return;
    }
    draw();
}

void Client::on_closed() {
    if (!ring_) return;
    send(ring_event::Dismiss{});
    close();
}

void Client::time_out() {
    // A ring opened in the same pass re-armed the timer: only a real expiry counts.
    std::uint64_t ticks;
    if (::read(timeout_fd_, &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) return;
    disarm(timeout_fd_);
    if (!ring_) return;
    ring_->timeout_timer = false;
    send(ring_event::Dismiss{});
    close();
}

// --- frames ---

std::unique_ptr<ShmBuffers> Client::make_buffers(std::uint32_t pixels) {
    const std::uint64_t bytes = 4ull * pixels * pixels;
    if (pixels > 1073741823u || bytes > 1073741823u) return nullptr;
    auto shm = std::make_unique<ShmBuffers>();
    shm->fd = ::memfd_create("orvel-ring", MFD_CLOEXEC);
    if (shm->fd < 0) return nullptr;
    shm->buffer_bytes = static_cast<std::size_t>(bytes);
    shm->pixels = pixels;
    if (::ftruncate(shm->fd, static_cast<off_t>(bytes)) != 0) return nullptr;
    shm->pool = wl_shm_create_pool(shm_, shm->fd, static_cast<std::int32_t>(bytes));
    shm->buffers[0] = wl_shm_pool_create_buffer(shm->pool, 0, static_cast<std::int32_t>(pixels),
                                                static_cast<std::int32_t>(pixels), static_cast<std::int32_t>(4 * pixels),
                                                WL_SHM_FORMAT_ARGB8888);
    for (std::size_t i = 0; i < 2; ++i) shm->tags[i] = Tag{this, i};
    wl_buffer_add_listener(shm->buffers[0], &buffer_listener, &shm->tags[0]);
    return shm;
}

bool Client::add_second_buffer(ShmBuffers& shm) {
    const std::size_t bytes = shm.buffer_bytes;
    if (2 * bytes > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
    if (::ftruncate(shm.fd, static_cast<off_t>(2 * bytes)) != 0) return false;
    wl_shm_pool_resize(shm.pool, static_cast<std::int32_t>(2 * bytes));
    const auto p = static_cast<std::int32_t>(shm.pixels);
    shm.buffers[1] = wl_shm_pool_create_buffer(shm.pool, static_cast<std::int32_t>(bytes), p, p, 4 * p,
                                               WL_SHM_FORMAT_ARGB8888);
    wl_buffer_add_listener(shm.buffers[1], &buffer_listener, &shm.tags[1]);
    return true;
}

// Writes the frame into buffer `index`. False when the file refused the bytes (no memory for
// its pages).
bool Client::write_frame(ShmBuffers& shm, int index, const FrameParams& frame) {
    OpenRing& shown = *ring_;
    const off_t base = static_cast<off_t>(index) * static_cast<off_t>(shm.buffer_bytes);
    if (!writer_.write(shm.fd, base, painter_, FrameContent{*shown.ring, shown.size, *shown.style, shown.hovered}, frame))
        return false;
    shm.holds[index] = composed(frame) ? std::nullopt : std::optional<std::uint8_t>(shown.hovered);
    return true;
}

void Client::draw() {
    if (!ring_ || !shm_) return;
    OpenRing& shown = *ring_;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - shown.opened_at).count();
    const FrameParams frame = frame_params(shown.scale, shown.size, *shown.style,
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)));
    const std::uint32_t p = frame.pixels;
    if (p == 0 || p > paint::kMaxSide) return;
    if (!shown.buffers || shown.buffers->pixels != p) {
        shown.buffers.reset();
        shown.buffers = make_buffers(p);
        if (!shown.buffers) {
            ORVEL_WARN(kTarget, "could not allocate the ring's buffers");
            return;
        }
    }
    // Before the first configure nothing may be attached: the buffer is made and the still
    // frame painted meanwhile, and the configure only attaches it.
    if (!shown.configured) {
        if (shown.style->animation == orvel_core::Animation::None && !shown.buffers->holds[0] &&
            !write_frame(*shown.buffers, 0, frame))
            shown.buffers->holds[0].reset();
        return;
    }
    ShmBuffers& shm = *shown.buffers;
    // Choosing the buffer first spares painting a frame that would be dropped.
    int index = !shm.busy[0] ? 0 : !shm.busy[1] && shm.buffers[1] ? 1 : -1;
    if (index < 0 && !shm.buffers[1]) {
        if (add_second_buffer(shm)) index = 1;
        else ORVEL_WARN(kTarget, "could not allocate the ring's buffers");
    }
    if (index < 0) {
        shown.redraw_pending = true;
        return;
    }
    const bool still = frame.opacity >= 1 && std::fabs(frame.factor - 1) < std::numeric_limits<float>::epsilon();
    if (!(still && shm.holds[index] == shown.hovered) && !write_frame(shm, index, frame)) {
        shm.holds[index].reset();
        ORVEL_WARN(kTarget, "could not allocate the ring's buffers");
        return;
    }
    wl_surface_attach(shown.surface, shm.buffers[index], 0, 0);
    if (compositor_version_ >= 4)
        wl_surface_damage_buffer(shown.surface, 0, 0, static_cast<std::int32_t>(p), static_cast<std::int32_t>(p));
    else
        wl_surface_damage(shown.surface, 0, 0, shown.size, shown.size);
    wl_surface_commit(shown.surface);
    shm.busy[index] = true;
    shown.redraw_pending = false;
    shown.framed = true;
}

void Client::on_buffer_release(std::size_t index) {
    if (!ring_ || !ring_->buffers) return;
    if (index > 1) return;
    ring_->buffers->busy[index] = false;
    if (ring_->redraw_pending) draw();
}

void Client::animate() {
    std::uint64_t ticks;
    if (::read(animation_fd_, &ticks, sizeof ticks) != static_cast<ssize_t>(sizeof ticks)) return;
    if (!ring_) {
        disarm(animation_fd_);
        return;
    }
    if (ring_->style->animation == orvel_core::Animation::None) {
        draw();
        if (ring_) ring_->animation_timer = false;
        disarm(animation_fd_);
        return;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ring_->opened_at).count();
    const float progress = frame_params(ring_->scale, ring_->size, *ring_->style,
                                        static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)))
                               .progress;
    draw();
    if (!ring_) return;
    if (progress < 1 && arm(animation_fd_, std::chrono::milliseconds(8))) return;
    ring_->animation_timer = false;
    disarm(animation_fd_);
}

bool Client::arm(int fd, std::chrono::nanoseconds in) {
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(in.count() / 1000000000);
    spec.it_value.tv_nsec = static_cast<long>(in.count() % 1000000000);
    if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
    return ::timerfd_settime(fd, 0, &spec, nullptr) == 0;
}

void Client::disarm(int fd) {
    itimerspec spec{};
    ::timerfd_settime(fd, 0, &spec, nullptr);
    std::uint64_t ticks;
    (void)!::read(fd, &ticks, sizeof ticks);
}

// --- pointer ---

void Client::on_enter(wl_surface* surface, double x, double y) {
    pointer_focus_ = surface;
    on_motion(x, y);
}

void Client::on_motion(double x, double y) {
    if (!ring_ || pointer_focus_ != ring_->surface) return;
    ORVEL_TRACE(kTarget, "the pointer moved over the ring", orvel_log::field("x", x), orvel_log::field("y", y));
    pointer_position_ = std::pair{x, y};
    std::uint8_t slot = paint::hit_test(ring_->size, static_cast<float>(x), static_cast<float>(y));
    if (slot > 7 || !ring_->ring->contains(static_cast<orvel_core::Slot>(slot))) slot = kNoSlot;
    if (slot == ring_->hovered) return;
    ring_->hovered = slot;
    send(ring_event::Hover{slot});
    draw();
}

void Client::on_leave() {
    const bool current = ring_ && pointer_focus_ == ring_->surface;
    pointer_focus_ = nullptr;
    if (!current) return;
    pointer_position_.reset();
    if (ring_->hovered == kNoSlot) return;
    ring_->hovered = kNoSlot;
    send(ring_event::Hover{kNoSlot});
    draw();
}

void Client::on_button(std::uint32_t button, std::uint32_t state) {
    if (button != BTN_LEFT || state != WL_POINTER_BUTTON_STATE_PRESSED || !ring_ || pointer_focus_ != ring_->surface ||
        !pointer_position_)
        return;
    const std::uint8_t slot = paint::hit_test(ring_->size, static_cast<float>(pointer_position_->first),
                                              static_cast<float>(pointer_position_->second));
    if (slot <= 7 && ring_->ring->contains(static_cast<orvel_core::Slot>(slot)))
        send(ring_event::Pick{slot});
    else
        send(ring_event::Dismiss{});
    close();
}

// --- listeners ---

Client* of(void* data) { return static_cast<Client*>(data); }
Tag* tag(void* data) { return static_cast<Tag*>(data); }
OutputInfo* output_of(void* data) { return static_cast<OutputInfo*>(data); }

}  // namespace

// Listener tables reach the private handlers through these friends-by-membership.
const wl_registry_listener Client::registry_listener = {
    .global = [](void* data, wl_registry*, std::uint32_t name, const char* interface,
                 std::uint32_t version) { of(data)->on_global(name, interface, version); },
    .global_remove = [](void* data, wl_registry*, std::uint32_t name) { of(data)->on_global_remove(name); },
};

const wl_callback_listener Client::sync_listener = {
    .done = [](void* data, wl_callback*, std::uint32_t) { of(data)->on_sync_done(); },
};

const wl_output_listener Client::output_listener = {
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   const char*, const char*, std::int32_t) {},
    .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    .done = [](void*, wl_output*) {},
    .scale =
        [](void* data, wl_output*, std::int32_t factor) { output_of(data)->scale = factor >= 2 ? factor : 1; },
    .name = [](void*, wl_output*, const char*) {},
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener Client::xdg_output_listener = {
    .logical_position =
        [](void* data, zxdg_output_v1*, std::int32_t x, std::int32_t y) {
            output_of(data)->rect.x = x;
            output_of(data)->rect.y = y;
        },
    .logical_size =
        [](void* data, zxdg_output_v1*, std::int32_t w, std::int32_t h) {
            output_of(data)->rect.width = w;
            output_of(data)->rect.height = h;
        },
    .done = [](void*, zxdg_output_v1*) {},
    .name = [](void*, zxdg_output_v1*, const char*) {},
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const wl_seat_listener Client::seat_listener = {
    .capabilities =
        [](void* data, wl_seat*, std::uint32_t caps) {
            auto* seat = static_cast<Seat*>(data);
            seat->client->on_capabilities(*seat, caps);
        },
    .name = [](void*, wl_seat*, const char*) {},
};

const wl_pointer_listener Client::pointer_listener = {
    .enter = [](void* data, wl_pointer*, std::uint32_t, wl_surface* surface, wl_fixed_t x,
                wl_fixed_t y) { of(data)->on_enter(surface, wl_fixed_to_double(x), wl_fixed_to_double(y)); },
    .leave = [](void* data, wl_pointer*, std::uint32_t, wl_surface*) { of(data)->on_leave(); },
    .motion = [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x,
                 wl_fixed_t y) { of(data)->on_motion(wl_fixed_to_double(x), wl_fixed_to_double(y)); },
    .button = [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button,
                 std::uint32_t state) { of(data)->on_button(button, state); },
    .axis = [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    .frame = [](void*, wl_pointer*) {},
    .axis_source = [](void*, wl_pointer*, std::uint32_t) {},
    .axis_stop = [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    .axis_discrete = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    .axis_value120 = [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_surface_listener Client::surface_listener = {
    .enter = [](void*, wl_surface*, wl_output*) {},
    .leave = [](void*, wl_surface*, wl_output*) {},
};

const zwlr_layer_surface_v1_listener Client::layer_surface_listener = {
    .configure = [](void* data, zwlr_layer_surface_v1* surface, std::uint32_t serial, std::uint32_t width,
                    std::uint32_t height) { of(data)->on_configure(surface, serial, width, height); },
    .closed = [](void* data, zwlr_layer_surface_v1*) { of(data)->on_closed(); },
};

const wl_buffer_listener Client::buffer_listener = {
    .release = [](void* data, wl_buffer*) { tag(data)->client->on_buffer_release(tag(data)->index); },
};

std::optional<Placement> place(std::span<const OutputRect> outputs, std::uint16_t size, GlobalCursor cursor) {
    const double s = size;
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& o = outputs[i];
        if (!(o.x <= cursor.x && cursor.x < o.x + o.width && o.y <= cursor.y && cursor.y < o.y + o.height)) continue;
        const double left = std::min(std::max(cursor.x - o.x - s / 2, 0.0), std::max(o.width - s, 0.0));
        const double top = std::min(std::max(cursor.y - o.y - s / 2, 0.0), std::max(o.height - s, 0.0));
        return Placement{i, left, top, saturate_i32(left), saturate_i32(top)};
    }
    return std::nullopt;
}

FrameParams frame_params(std::int32_t scale, std::uint16_t size, const orvel_core::Style& style,
                         std::uint64_t elapsed_ms) {
    FrameParams f{};
    f.scale = scale >= std::numeric_limits<std::int16_t>::min() && scale <= std::numeric_limits<std::int16_t>::max()
                  ? static_cast<float>(scale)
                  : 1.0f;
    const float pixels = std::round(static_cast<float>(size) * f.scale);
    f.pixels = !(pixels > 0)                ? 0
               : pixels > 4294967040.0f     ? std::numeric_limits<std::uint32_t>::max()
                                            : static_cast<std::uint32_t>(pixels);
    const float duration = static_cast<float>(std::clamp<std::uint16_t>(style.opening, 40, 200));
    f.progress = static_cast<float>(elapsed_ms) / duration;
    const float p = std::min(1.0f, f.progress);
    switch (style.animation) {
    case orvel_core::Animation::None: f.opacity = 1; f.factor = 1; break;
    case orvel_core::Animation::Fade: f.opacity = p; f.factor = 1; break;
    case orvel_core::Animation::Grow: f.opacity = p; f.factor = 0.34f * p + 0.66f; break;
    }
    return f;
}

namespace {

bool pwrite_all(int fd, const unsigned char* data, std::size_t bytes, off_t offset) {
    for (std::size_t done = 0; done < bytes;) {
        const ssize_t n = ::pwrite(fd, data + done, bytes - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

void paint_frame(cairo_t* cr, paint::Painter& painter, const FrameContent& content, const FrameParams& frame) {
    if (!composed(frame)) {
        painter.paint(cr, content.ring, content.size, content.style, content.hovered, frame.scale);
        return;
    }
    if (frame.opacity <= 0) return;
    // The ring's shapes painted through the scaling about its centre, then faded: no pixmap of
    // the whole ring is made or kept (see FrameWriter).
    const double c = content.size * 0.5 * frame.scale;
    cairo_translate(cr, c, c);
    cairo_scale(cr, frame.factor, frame.factor);
    cairo_translate(cr, -c, -c);
    cairo_push_group(cr);
    painter.paint(cr, content.ring, content.size, content.style, content.hovered, frame.scale);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, frame.opacity);
}

bool FrameWriter::write(int fd, off_t offset, paint::Painter& painter, const FrameContent& content,
                        const FrameParams& frame) {
    const std::uint32_t p = frame.pixels;
    const std::size_t stride = 4 * static_cast<std::size_t>(p);
    const std::uint32_t rows = std::max<std::uint32_t>(1, std::min<std::uint32_t>(p, kBandBytes / stride));
    if (band_.size() * 4 < rows * stride) band_.assign(rows * stride / 4, 0);
    for (std::uint32_t y = 0; y < p; y += rows) {
        const std::uint32_t h = std::min(rows, p - y);
        const std::size_t bytes = h * stride;
        auto* data = reinterpret_cast<unsigned char*>(band_.data());
        std::memset(data, 0, bytes);
        paint::Surface band(cairo_image_surface_create_for_data(data, CAIRO_FORMAT_ARGB32, static_cast<int>(p),
                                                                static_cast<int>(h), static_cast<int>(stride)));
        if (cairo_surface_status(band.get()) != CAIRO_STATUS_SUCCESS) return false;
        cairo_surface_set_device_offset(band.get(), 0, -static_cast<double>(y));
        cairo_t* cr = cairo_create(band.get());
        paint_frame(cr, painter, content, frame);
        cairo_destroy(cr);
        cairo_surface_flush(band.get());
        // cairo's ARGB32 is premultiplied and, in memory, the byte order of wl_shm's ARGB8888.
        if (!pwrite_all(fd, data, bytes, offset + static_cast<off_t>(y * stride))) return false;
    }
    return true;
}

namespace {

// Runs the poll loop until the stop signal or a failure; the failure's text, or nothing.
std::optional<std::string> run_loop(wl_display* display, wl_event_queue* queue, Client& client,
                                    RequestReceiver& requests, int timeout_fd, int animation_fd) {
    const auto wayland_error = [&]() -> std::string {
        const int e = wl_display_get_error(display);
        if (e == EPROTO) {
            const wl_interface* iface = nullptr;
            std::uint32_t id = 0;
            const std::uint32_t code = wl_display_get_protocol_error(display, &iface, &id);
            return fmt::format("protocol error {} on {}@{}", code, iface ? iface->name : "unknown", id);
        }
        return errno_text(e ? e : errno);
    };
    pollfd fds[4] = {{wl_display_get_fd(display), POLLIN, 0},
                     {requests.fd(), POLLIN, 0},
                     {timeout_fd, POLLIN, 0},
                     {animation_fd, POLLIN, 0}};
    while (!client.stopped()) {
        // Prepare before polling, so events read by another reader are never missed.
        while (wl_display_prepare_read_queue(display, queue) != 0)
            if (wl_display_dispatch_queue_pending(display, queue) < 0) return wayland_error();
        short out = 0;
        while (wl_display_flush(display) < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                out = POLLOUT;  // a full socket only postpones the flush
                break;
            }
            const int e = errno;
            std::fprintf(stderr, "Error trying to flush the wayland display: %s\n", std::strerror(e));
            wl_display_cancel_read(display);
            return errno_text(e);
        }
        fds[0].events = static_cast<short>(POLLIN | out);
        if (::poll(fds, 4, client.poll_timeout()) < 0) {
            const int e = errno;
            wl_display_cancel_read(display);
            if (e == EINTR) continue;
            return errno_text(e);
        }
        if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) {
            if (wl_display_read_events(display) < 0) return wayland_error();
            if ((fds[0].revents & (POLLERR | POLLHUP)) && !(fds[0].revents & POLLIN))
                return std::string("the compositor closed the connection");
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_queue_pending(display, queue) < 0) return wayland_error();
        if (fds[1].revents) client.take_requests(requests);
        client.handle_held();
        if (fds[2].revents) client.time_out();
        if (fds[3].revents) client.animate();
    }
    wl_display_flush(display);
    return std::nullopt;
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

void run(RequestReceiver requests, EventSender events, const Options& options) {
    wl_display* display = wl_display_connect(nullptr);
    if (!display) {
        ORVEL_WARN(kTarget, "no Wayland compositor; the Actions Ring will not open",
                   orvel_log::field("error", errno_text(errno)));
        while (requests.pop()) {
        }
        return;
    }
    std::unique_ptr<wl_display, decltype(&wl_display_disconnect)> connection(display, &wl_display_disconnect);
    std::unique_ptr<wl_event_queue, decltype(&wl_event_queue_destroy)> queue(wl_display_create_queue(display),
                                                                            &wl_event_queue_destroy);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue.get());
    wl_registry* registry = wl_display_get_registry(wrapper);

    Fd timeout_fd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    Fd animation_fd{::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)};
    if (timeout_fd.fd < 0 || animation_fd.fd < 0) {
        ORVEL_WARN(kTarget, "could not start the ring's event loop", orvel_log::field("error", errno_text(errno)));
        wl_registry_destroy(registry);
        wl_proxy_wrapper_destroy(wrapper);
        return;
    }
    auto client = std::make_unique<Client>(display, queue.get(), std::move(events), options, timeout_fd.fd, animation_fd.fd);
    client->set_registry(registry);
    wl_registry_add_listener(registry, &Client::registry_listener, client.get());
    client->start_round_trips(wrapper);

    if (auto failure = run_loop(display, queue.get(), *client, requests, timeout_fd.fd, animation_fd.fd))
        ORVEL_WARN(kTarget, "the ring's event loop stopped", orvel_log::field("error", *failure));
    client.reset();  // proxies go before the queue and the connection
}

void run(RequestReceiver requests, EventSender events) { run(std::move(requests), std::move(events), Options{}); }

}  // namespace orveld::ring::client
