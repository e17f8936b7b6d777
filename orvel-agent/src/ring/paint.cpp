/*
 * Loads pictures from disk (SVG by extension, PNG, JPEG and WebP by their leading bytes) under
 * byte and pixel caps, turning rasters into premultiplied cairo surfaces. Ring proportions come
 * from the ring size in logical units, and both geometry and hit_test use the same fractions, so
 * what is drawn and what is hit agree. Painter draws panel, optional background, up to eight slots
 * with icons, the central cancel cross and the hovered slot's label, multiplying logical units by
 * scale. It keeps caches across frames: the background pixmap, imported pictures by path,
 * recoloured built-in SVGs by name and colour, and rendered SVG rasters by handle, size and
 * subpixel phase.
 */
#include "ring/paint.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <cairo.h>
#include <jpeglib.h>
#include <librsvg/rsvg.h>
#include <pango/pangocairo.h>
#include <png.h>
#include <webp/decode.h>

#include "orvel_log/log.h"

namespace orveld::ring::paint {

namespace {

constexpr const char* kTarget = "orveld::ring::paint";

// sqrt(1/2) as the nearest single-precision value.
constexpr float kDiag = 0.70710677f;
// Unit vectors for slots 0 to 7, clockwise from straight up, since cairo's y grows downward: slot
// 1 is up-right at (0.707, -0.707), slot 2 right, slot 4 down.
constexpr float kDirX[8] = {0, kDiag, 1, kDiag, 0, -kDiag, -1, -kDiag};
constexpr float kDirY[8] = {-1, -kDiag, 0, kDiag, 1, kDiag, 0, -kDiag};

// Channels of 0 to 255 become cairo's 0 to 1, so 128 gives about 0.502.
void set_colour(cairo_t* cr, orvel_core::Colour c) {
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
}

// A float to an unsigned 32-bit integer, truncating and saturating.
std::uint32_t to_u32(float v) {
    // The negated comparison also sends NaN to 0, along with zero and negatives.
    if (!(v > 0)) return 0;
    // 4294967295 is not a float; the literal rounds to 2^32, so anything that reaches the cast is
    // below 2^32 and the conversion is defined.
    if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Case-insensitive match of a final ".svg": "Logo.SVG" passes, "a.svgz" fails, and ".svg" fails
// because a dot at position 0 marks a hidden name, not an extension.
bool has_svg_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext.size() == 3 && std::tolower(static_cast<unsigned char>(ext[0])) == 's' &&
           std::tolower(static_cast<unsigned char>(ext[1])) == 'v' &&
           std::tolower(static_cast<unsigned char>(ext[2])) == 'g';
}

// Reads a regular file of at most the byte cap. A FIFO or a device could block or never end.
std::optional<std::string> read_capped(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; the file type is checked
    // only after opening, on the same descriptor.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxPictureBytes) {
        std::string data;
        // One byte more than the stated size, so a file that grew is noticed: a 10-byte file reads
        // 10, then 0 at end of file, and is accepted.
        data.resize(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t have = 0;
        bool ok = true;
        while (have < data.size()) {
            const ssize_t n = ::read(fd, data.data() + have, data.size() - have);
            // An interrupted read is retried rather than counted as failure.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) { ok = false; break; }
            if (n == 0) break;
            have += static_cast<std::size_t>(n);
            // A file that grew past its size is read to the cap and no further.
            if (have == data.size() && have <= kMaxPictureBytes) data.resize(std::min(data.size() * 2, kMaxPictureBytes + 1));
        }
        // A file that ended up over the cap, or a read error, gives nullopt; the descriptor is
        // closed on every path after a successful open.
        if (ok && have <= kMaxPictureBytes) {
            data.resize(have);
            out = std::move(data);
        }
    }
    ::close(fd);
    return out;
}

// Each side is capped separately, not the area, and a zero side is rejected.
bool dimensions_ok(std::uint64_t w, std::uint64_t h) {
    return w > 0 && h > 0 && w <= kMaxPicturePixels && h <= kMaxPicturePixels;
}

// Straight RGBA bytes to a premultiplied cairo surface.
std::optional<Raster> to_raster(const std::uint8_t* rgba, int w, int h) {
    // Cairo rows may be padded, so output rows advance by the stride while input rows are packed
    // at 4 bytes per pixel. Example: straight (200, 100, 50, 128) becomes r 100, g 50, b 25,
    // stored as the native word 0x80643219.
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    // Flush before writing the pixel data directly and mark dirty afterward, as cairo requires
    // around direct access.
    cairo_surface_flush(surface.get());
    unsigned char* base = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(base + static_cast<std::ptrdiff_t>(y) * stride);
        const std::uint8_t* in = rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * 4;
        for (int x = 0; x < w; ++x, in += 4) {
            const std::uint32_t a = in[3];
            const std::uint32_t r = in[0] * a / 255, g = in[1] * a / 255, b = in[2] * a / 255;
            row[x] = a << 24 | r << 16 | g << 8 | b;
        }
    }
    cairo_surface_mark_dirty(surface.get());
    return Raster{std::move(surface), w, h};
}

// The header is read first so the size check runs before PNG_IMAGE_SIZE allocates the pixel
// buffer; a row stride of 0 means packed rows.
std::optional<Raster> decode_png(const std::string& data) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) return std::nullopt;
    if (!dimensions_ok(image.width, image.height)) {
        png_image_free(&image);
        return std::nullopt;
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return to_raster(pixels.data(), static_cast<int>(image.width), static_cast<int>(image.height));
}

// The manager must stay the first member: error_exit gets only the jpeg_error_mgr pointer and
// casts it back to JpegError to reach the jump buffer.
struct JpegError {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
};

// Kept free of objects with destructors: libjpeg reports errors by a long jump.
bool decode_jpeg_into(const std::string& data, std::vector<std::uint8_t>& pixels, int& width, int& height) {
    jpeg_decompress_struct info;
    JpegError error;
    info.err = jpeg_std_error(&error.manager);
    // Replaces libjpeg's default fatal handler with a jump back to the setjmp below; messages are
    // silenced.
    error.manager.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); };
    error.manager.output_message = [](j_common_ptr) {};
    // A nonzero return means a libjpeg error jumped here mid-decode; the decompressor is destroyed
    // and the pixels are abandoned.
    if (setjmp(error.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(data.data()), static_cast<unsigned long>(data.size()));
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !dimensions_ok(info.image_width, info.image_height)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Output in RGBA with alpha set to 255, so to_raster's premultiplication leaves the colours
    // unchanged.
    info.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&info);
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    while (info.output_scanline < info.output_height) {
        // One scanline per call, each written at its own packed row offset in the buffer.
        JSAMPROW row = pixels.data() + static_cast<std::size_t>(info.output_scanline) * static_cast<std::size_t>(width) * 4;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::optional<Raster> decode_jpeg(const std::string& data) {
    std::vector<std::uint8_t> pixels;
    int w = 0, h = 0;
    if (!decode_jpeg_into(data, pixels, w, h)) return std::nullopt;
    return to_raster(pixels.data(), w, h);
}

// Dimensions come from the header and are checked before the buffer is allocated; the decoder
// writes into it with a row stride of w*4.
std::optional<Raster> decode_webp(const std::string& data) {
    int w = 0, h = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    if (!WebPGetInfo(bytes, data.size(), &w, &h) || !dimensions_ok(static_cast<std::uint64_t>(w), static_cast<std::uint64_t>(h)))
        return std::nullopt;
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    if (!WebPDecodeRGBAInto(bytes, data.size(), pixels.data(), pixels.size(), w * 4)) return std::nullopt;
    return to_raster(pixels.data(), w, h);
}

// The format is chosen by content, not by file name: the PNG signature, the JPEG start marker, or
// "RIFF" with "WEBP" at offset 8 (bytes 4 to 7 hold the chunk size). Anything else gives nullopt.
std::optional<Raster> decode_raster(const std::string& data) {
    const auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return data.size() >= at + magic.size() && std::string_view(data).substr(at, magic.size()) == magic;
    };
    if (starts("\x89PNG\r\n\x1a\n")) return decode_png(data);
    if (starts("\xff\xd8\xff")) return decode_jpeg(data);
    if (starts("RIFF") && starts("WEBP", 8)) return decode_webp(data);
    return std::nullopt;
}

// Draws a picture scaled by its width to `side` pixels, hanging from (x, y).
void draw_picture(cairo_t* cr, const Picture& picture, double x, double y, double side) {
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (const auto* svg = std::get_if<SvgTree>(&picture)) {
        // One factor, from the width alone, is used for both axes, so the aspect ratio is kept: a
        // 24×24 SVG at side 36 is scaled by 1.5. Rasters are sampled nearest-neighbour.
        cairo_scale(cr, side / svg->width, side / svg->width);
        const RsvgRectangle viewport{0, 0, svg->width, svg->height};
        rsvg_handle_render_document(svg->handle.get(), cr, &viewport, nullptr);
    } else {
        const auto& raster = std::get<Raster>(picture);
        cairo_scale(cr, side / raster.width, side / raster.width);
        cairo_set_source_surface(cr, raster.surface.get(), 0, 0);
        cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
        cairo_paint(cr);
    }
    cairo_restore(cr);
}

}  // namespace

void SurfaceFree::operator()(cairo_surface_t* s) const noexcept { cairo_surface_destroy(s); }
void SvgFree::operator()(RsvgHandle* h) const noexcept { g_object_unref(h); }

// Four ninths of the size, scaled, never negative: size 300 at scale 2 gives about 266.7 pixels.
float Geometry::label_width(float scale) const { return std::max(0.0f, 0.44444445f * size * scale); }
// The label starts below the centre by 0.7 of the cancel circle's diameter (0.13333334 × size):
// size 300 gives 150 + 28 = 178, then times scale.
float Geometry::label_top(float scale) const { return (centre + 0.7f * 0.13333334f * size) * scale; }
// kDirX has eight entries, so slot must be 0 to 7; paint skips any greater slot before calling.
std::pair<float, float> Geometry::slot_centre(int slot) const {
    return {centre + slot_orbit * kDirX[slot], centre + slot_orbit * kDirY[slot]};
}

// All values are logical units at scale 1. For size 300: centre 150, panel_radius 135, slot_orbit
// about 101.7, slot_radius 22.5, centre_radius 20, cross_half 8.8.
Geometry geometry(std::uint16_t size) {
    const float s = size;
    return Geometry{
        .size = s,
        .centre = 0.5f * s,
        .panel_radius = 0.5f * s - 0.05f * s,
        .slot_orbit = 0.33888888f * s,
        .slot_radius = 0.15f * s * 0.5f,
        .centre_radius = 0.13333334f * s * 0.5f,
        .cross_half = 0.22f * 0.13333334f * s,
    };
}

// Point in logical units. The centre is tested first, then slots 0 to 7 in order, and a point
// exactly on a rim counts as inside. Example at size 300: (150, 50) lies 1.7 from slot 0's centre
// (150, 48.3), within 22.5, so 0 is returned.
std::uint8_t hit_test(std::uint16_t size, float x, float y) {
    const float s = size;
    const float c = 0.5f * s;
    const float dx = x - c, dy = y - c;
    if ((0.13333334f * s) * 0.5f >= std::hypotf(dx, dy)) return kHitCentre;
    const float orbit = 0.33888888f * s;
    const float r = (0.15f * s) * 0.5f;
    for (std::uint8_t k = 0; k < 8; ++k) {
        const float ox = orbit * kDirX[k], oy = orbit * kDirY[k];
        if (r >= std::hypotf(dx - ox, dy - oy)) return k;
    }
    return kHitNothing;
}

std::optional<SvgTree> parse_svg(std::string_view text) {
    GError* error = nullptr;
    // From data there is no base file, so librsvg resolves no external reference.
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(), &error);
    if (!handle) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    // The handle is owned by a shared_ptr, so copies of the tree share one handle and release it
    // through SvgFree when the last goes.
    SvgTree tree{std::shared_ptr<RsvgHandle>(handle, SvgFree{}), 0, 0};
    gdouble w = 0, h = 0;
    // This call fails when the document gives no absolute size, for example only percentages; the
    // view box is then used, and with no usable view box the size defaults to 100×100.
    if (rsvg_handle_get_intrinsic_size_in_pixels(handle, &w, &h) && w > 0 && h > 0) {
        tree.width = w;
        tree.height = h;
    } else {
        gboolean has_w, has_h, has_box;
        RsvgLength lw, lh;
        RsvgRectangle box;
        rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &lw, &has_h, &lh, &has_box, &box);
        if (has_box && box.width > 0 && box.height > 0) {
            tree.width = box.width;
            tree.height = box.height;
        } else {
            tree.width = tree.height = 100;
        }
    }
    return tree;
}

// The extension alone decides SVG: a ".svg" file holding PNG bytes fails, and SVG text must be
// valid UTF-8 before librsvg sees it.
std::optional<Picture> load_picture(const std::filesystem::path& path) {
    auto data = read_capped(path);
    if (!data) return std::nullopt;
    if (has_svg_extension(path)) {
        if (!g_utf8_validate(data->data(), static_cast<gssize>(data->size()), nullptr)) return std::nullopt;
        auto tree = parse_svg(*data);
        if (!tree) return std::nullopt;
        return Picture{std::move(*tree)};
    }
    auto raster = decode_raster(*data);
    if (!raster) return std::nullopt;
    return Picture{std::move(*raster)};
}

void fill_circle(cairo_t* cr, orvel_core::Colour colour, float scale, float cx, float cy, float r) {
    // Non-positive, NaN or infinite input draws nothing; coordinates are logical and scaled inside
    // a save/restore.
    if (!(r > 0) || !std::isfinite(r) || !std::isfinite(cx) || !std::isfinite(cy)) return;
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    cairo_new_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * std::numbers::pi);
    set_colour(cr, colour);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_fill(cr);
    cairo_restore(cr);
}

// The Painter owns its font map, and its context is made from that map.
Painter::Painter() : fonts_(pango_cairo_font_map_new()) {
    context_ = pango_font_map_create_context(fonts_);
    // Loads the font database now, once, rather than at the first hover.
    PangoLayout* warm = pango_layout_new(context_);
    pango_layout_set_text(warm, "x", 1);
    int w, h;
    // The size is never used; the query is what makes Pango load the fonts.
    pango_layout_get_size(warm, &w, &h);
    g_object_unref(warm);
    // The SVG renderer's first document costs more than a frame's budget: have it now, at
    // start-up, so the first ring opens as fast as the later ones.
    if (const auto text = find_icon("circle-dot")) {
        if (const auto svg = parse_svg(*text)) {
            Surface scratch(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16));
            cairo_t* cr = cairo_create(scratch.get());
            // Rendered to a throwaway 16-pixel surface only to warm librsvg; the result is
            // discarded.
            draw_picture(cr, Picture{*svg}, 0, 0, 16);
            cairo_destroy(cr);
        }
    }
}

// The context, made from the font map, is released before the map.
Painter::~Painter() {
    g_object_unref(context_);
    g_object_unref(fonts_);
}

// Flushing after the drawing context is destroyed lets the caller read the target's pixels
// directly.
void Painter::paint(cairo_surface_t* target, const orvel_core::Ring& ring, std::uint16_t size,
                    const orvel_core::Style& style, std::uint8_t hovered, float scale) {
    cairo_t* cr = cairo_create(target);
    paint(cr, ring, size, style, hovered, scale);
    cairo_destroy(cr);
    cairo_surface_flush(target);
}

// A recording surface has no pixels and no bounds: every icon is reached, and the commands are
// only recorded.
void Painter::prepare(const orvel_core::Ring& ring, std::uint16_t size, const orvel_core::Style& style, float scale) {
    Surface recording(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    cairo_t* cr = cairo_create(recording.get());
    // Hovered 255 means no slot is hovered, so no label is laid out; the background and the three
    // icon caches are filled as a real frame would fill them.
    paint(cr, ring, size, style, 255, scale);
    cairo_destroy(cr);
}

void Painter::paint(cairo_t* cr, const orvel_core::Ring& ring, std::uint16_t size, const orvel_core::Style& style,
                    std::uint8_t hovered, float scale) {
    // Draw order sets the layering: panel, background, slot circles with icons, cancel circle and
    // cross, then the label on top.
    const Geometry g = geometry(size);
    // What the target shows of the ring: an icon wholly outside it is not rendered at all.
    double clip_x0, clip_y0, clip_x1, clip_y1;
    // Read before any transform, so these bounds are in the same scaled units as bx and by below.
    cairo_clip_extents(cr, &clip_x0, &clip_y0, &clip_x1, &clip_y1);
    fill_circle(cr, style.panel, scale, g.centre, g.centre, g.panel_radius);
    if (style.background) paint_background(cr, g, *style.background, scale);

    // The icon square's side equals the slot radius, and the 0.0375 offset is half of it, centring
    // the icon: at size 300 a 22.5 square starts 11.25 left of and above the slot centre.
    const float icon = 0.075f * g.size;
    for (const auto& [slot, entry] : ring) {
        const int k = static_cast<int>(slot);
        if (k > 7) continue;
        const auto [x, y] = g.slot_centre(k);
        fill_circle(cr, k == hovered ? style.hovered : style.slot, scale, x, y, g.slot_radius);
        const float bx = (x - 0.0375f * g.size) * scale, by = (y - 0.0375f * g.size) * scale, side = icon * scale;
        // Icons wholly outside the clip are skipped, but their slot circles are still drawn.
        if (bx + side < clip_x0 || bx > clip_x1 || by + side < clip_y0 || by > clip_y1) continue;
        paint_icon(cr, entry, style, bx, by, side);
    }

    fill_circle(cr, style.cancel, scale, g.centre, g.centre, g.centre_radius);
    cairo_save(cr);
    cairo_scale(cr, scale, scale);
    set_colour(cr, style.glyph);
    cairo_set_line_width(cr, 2);
    cairo_set_miter_limit(cr, 4);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
    // At size 300 the strokes run from (141.2, 141.2) to (158.8, 158.8) and from (141.2, 158.8) to
    // (158.8, 141.2), before scaling; the line width of 2 is scaled too.
    const float c = g.centre, d = g.cross_half;
    cairo_move_to(cr, c - d, c - d);
    cairo_line_to(cr, c + d, c + d);
    cairo_stroke(cr);
    cairo_move_to(cr, c - d, c + d);
    cairo_line_to(cr, c + d, c - d);
    cairo_stroke(cr);
    cairo_restore(cr);

    if (hovered != 255) {
        const auto it = ring.find(static_cast<orvel_core::Slot>(hovered));
        // A label needs a hovered value of 0 to 7 and an entry in that slot.
        if (hovered <= 7 && it != ring.end()) paint_label(cr, g, it->second.action.label(), style.glyph, scale);
    }
}

void Painter::paint_background(cairo_t* cr, const Geometry& g, const std::filesystem::path& path, float scale) {
    // The pixmap side is 90% of the ring, at least one pixel: size 300 at scale 2 gives 540.
    const std::uint32_t side = to_u32(std::max(0.9f * g.size * scale, 1.0f));
    // The cache is rebuilt only when the path or pixel side changes. A failed load is kept with no
    // pixmap, so a missing file is logged once and not retried every frame.
    if (!background_ || background_->path != path || background_->side != side) {
        Background fresh{path, side, std::nullopt};
        if (side != 0 && side <= kMaxSide) {
            if (auto picture = load_picture(path)) {
                Surface pixmap(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(side), static_cast<int>(side)));
                if (cairo_surface_status(pixmap.get()) == CAIRO_STATUS_SUCCESS) {
                    cairo_t* bg = cairo_create(pixmap.get());
                    const double sd = side;
                    if (const auto* svg = std::get_if<SvgTree>(&*picture)) {
                        // An SVG is scaled by its width alone, as in draw_picture.
                        const double s = sd / std::max(svg->width, 1.0);
                        cairo_scale(bg, s, s);
                        const RsvgRectangle viewport{0, 0, svg->width, svg->height};
                        rsvg_handle_render_document(svg->handle.get(), bg, &viewport, nullptr);
                    } else {
                        const auto& raster = std::get<Raster>(*picture);
                        // Rasters cover the square and are centred, so overflow is cropped:
                        // 800×400 into 540 scales by 1.35 to 1080×540, shifted 270 left.
                        const double s = std::max(sd / raster.width, sd / raster.height);
                        cairo_translate(bg, (sd - s * raster.width) / 2, (sd - s * raster.height) / 2);
                        cairo_scale(bg, s, s);
                        cairo_set_source_surface(bg, raster.surface.get(), 0, 0);
                        cairo_pattern_set_filter(cairo_get_source(bg), CAIRO_FILTER_NEAREST);
                        cairo_paint(bg);
                    }
                    cairo_destroy(bg);
                    cairo_surface_flush(pixmap.get());
                    fresh.pixmap = std::move(pixmap);
                }
            }
        }
        if (!fresh.pixmap) ORVEL_DEBUG(kTarget, "the ring's background could not be read", orvel_log::field("file", path.string()));
        background_ = std::move(fresh);
    }
    if (!background_->pixmap) return;
    const double c = g.centre * scale;
    cairo_save(cr);
    cairo_new_path(cr);
    // The pixmap, centred on the ring, shows only inside the panel circle.
    cairo_arc(cr, c, c, g.panel_radius * scale, 0, 2 * std::numbers::pi);
    cairo_clip(cr);
    cairo_set_source_surface(cr, background_->pixmap->get(), c - side / 2.0, c - side / 2.0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
    cairo_paint(cr);
    cairo_restore(cr);
}

void Painter::paint_icon(cairo_t* cr, const orvel_core::Entry& entry, const orvel_core::Style& style, float bx,
                         float by, float side) {
    // Imported pictures are cached by path, failures included, so an unreadable file is logged
    // once and not retried.
    if (entry.icon) {
        auto it = pictures_.find(*entry.icon);
        if (it == pictures_.end()) {
            auto picture = load_picture(*entry.icon);
            if (!picture)
                ORVEL_DEBUG(kTarget, "the imported picture could not be read", orvel_log::field("file", entry.icon->string()));
            it = pictures_.emplace(*entry.icon, std::move(picture)).first;
        }
        if (it->second) draw_cached(cr, *it->second, bx, by, side);
        return;
    }
    const std::string_view name = icon_name(entry.action.kind());
    const auto& glyph = style.glyph;
    // Built-in icons are keyed by name and glyph RGB; the glyph's alpha enters neither the key nor
    // the colour written into the SVG.
    auto key = std::make_tuple(std::string(name), glyph.red, glyph.green, glyph.blue);
    auto it = icons_.find(key);
    if (it == icons_.end()) {
        const auto svg = find_icon(name);
        if (!svg) return;
        const std::string colour = fmt::format("#{:02x}{:02x}{:02x}", glyph.red, glyph.green, glyph.blue);
        std::string text(*svg);
        // The search resumes after the inserted colour, such as "#ff8000", so replaced text is
        // never scanned again.
        for (auto at = text.find("currentColor"); at != std::string::npos; at = text.find("currentColor", at + colour.size()))
            text.replace(at, std::strlen("currentColor"), colour);
        auto tree = parse_svg(text);
        if (!tree) return;  // tried again at the next frame
        it = icons_.emplace(std::move(key), std::move(*tree)).first;
    }
    // The copied tree shares its handle with the cached one, so the raster key's handle pointer is
    // the same on every frame.
    draw_cached(cr, Picture{it->second}, bx, by, side);
}

// An SVG is rendered once for its place and size and then copied: a frame is painted in bands,
// and an icon that spans several would otherwise be rendered for each.
void Painter::draw_cached(cairo_t* cr, const Picture& picture, float bx, float by, float side) {
    // Rasters are drawn directly each time; only SVGs go through the raster cache.
    const auto* svg = std::get_if<SvgTree>(&picture);
    if (!svg) {
        draw_picture(cr, picture, bx, by, side);
        return;
    }
    // The position splits into a whole-pixel origin and a fractional phase: bx 10.4 gives origin
    // 10 and phase 0.4, so the cached raster keeps the exact subpixel placement and is copied at
    // whole pixels.
    const double x0 = std::floor(bx), y0 = std::floor(by);
    const RasterKey key{svg->handle.get(), side, static_cast<float>(bx - x0), static_cast<float>(by - y0)};
    auto it = rasters_.find(key);
    if (it == rasters_.end()) {
        // Room for the phase, the side and a spare pixel: phase 0.4 with side 22.5 gives
        // ceil(22.9) + 1 = 24.
        const double w = std::ceil(key.phase_x + side) + 1, h = std::ceil(key.phase_y + side) + 1;
        // A size past the pixel cap is drawn directly and not cached.
        if (!(w > 0 && h > 0 && w <= kMaxPicturePixels && h <= kMaxPicturePixels)) {
            draw_picture(cr, picture, bx, by, side);
            return;
        }
        Surface raster(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
        if (cairo_surface_status(raster.get()) != CAIRO_STATUS_SUCCESS) return;
        cairo_t* rc = cairo_create(raster.get());
        draw_picture(rc, picture, key.phase_x, key.phase_y, side);
        cairo_destroy(rc);
        cairo_surface_flush(raster.get());
        // When full, the whole cache is dropped rather than evicting single entries.
        if (rasters_.size() >= kMaxRasters) rasters_.clear();
        it = rasters_.emplace(key, std::move(raster)).first;
    }
    cairo_save(cr);
    cairo_set_source_surface(cr, it->second.get(), x0, y0);
    cairo_paint(cr);
    cairo_restore(cr);
}

void Painter::paint_label(cairo_t* cr, const Geometry& g, const std::string& text, orvel_core::Colour colour,
                          float scale) {
    PangoLayout* layout = pango_layout_new(context_);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "sans-serif");
    pango_font_description_set_weight(font, PANGO_WEIGHT_NORMAL);
    pango_font_description_set_absolute_size(font, 14.0f * scale * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_line_height_new_absolute(static_cast<int>(14.0f * 1.3f * scale * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
    pango_layout_set_width(layout, static_cast<int>(g.label_width(scale) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));

    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    const float w = static_cast<float>(logical.width) / PANGO_SCALE;
    // Centred on the ring and clamped at the left edge: a 100-pixel line at size 300 and scale 1
    // starts at 100.
    const float x = std::max(0.0f, g.centre * scale - w / 2);
    cairo_save(cr);
    // Subtracting the logical x aligns the layout's logical box, not its origin, with x; label_top
    // is already scaled.
    cairo_move_to(cr, x - static_cast<float>(logical.x) / PANGO_SCALE, g.label_top(scale));
    set_colour(cr, colour);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
}

}  // namespace orveld::ring::paint
