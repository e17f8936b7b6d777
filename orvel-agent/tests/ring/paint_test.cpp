// The ring's painting, hit test, pictures and icons, on cairo image surfaces.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <cairo.h>

#include "orvel_log/log.h"
#include "ring/paint.h"

namespace {

namespace fs = std::filesystem;
using namespace orveld::ring::paint;
using orvel_core::Action;
using orvel_core::ActionKind;
using orvel_core::Colour;
using orvel_core::Entry;
using orvel_core::Slot;

// Channels are kept as int so a pixel read from a surface and a Colour can be compared whole by
// the defaulted ==, and printed by the operator below when an expectation fails.
struct Rgba {
    int r, g, b, a;
    bool operator==(const Rgba&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Rgba& c) {
    return os << "rgba(" << c.r << "," << c.g << "," << c.b << "," << c.a << ")";
}

// The pixel at (x, y) of an ARGB32 surface, un-premultiplied only as far as opaque pixels need.
Rgba pixel(cairo_surface_t* s, int x, int y) {
    // Flushing makes cairo finish any pending drawing into the image memory before it is read
    // directly.
    cairo_surface_flush(s);
    // Rows are stride bytes apart, and the stride may exceed 4 * width, so the row start is y
    // times the stride and x then indexes 32-bit words within it.
    const auto* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
    // ARGB32 is one native-endian word with alpha in the top byte, then red, green and blue. For
    // example, 0xff0a141e gives rgba(10,20,30,255). Channels stay premultiplied, so they equal the
    // straight colour only when alpha is 255.
    const std::uint32_t v = reinterpret_cast<const std::uint32_t*>(row)[x];
    return {static_cast<int>(v >> 16 & 0xff), static_cast<int>(v >> 8 & 0xff), static_cast<int>(v & 0xff),
            static_cast<int>(v >> 24)};
}
// Colour fields are straight, so rgba() matches pixel() exactly only for opaque colours. The tests
// compare against it only for opaque ones.
Rgba rgba(Colour c) { return {c.red, c.green, c.blue, c.alpha}; }

// Opaque, distinct colours so that every painted element can be told apart.
orvel_core::Style opaque_style() {
    orvel_core::Style style;
    // Every colour has alpha 255 and differs from the others, so an exact pixel match tells which
    // element covers that point.
    style.panel = {10, 20, 30, 255};
    style.slot = {200, 40, 40, 255};
    style.hovered = {40, 200, 40, 255};
    style.glyph = {250, 250, 250, 255};
    style.cancel = {40, 40, 200, 255};
    style.animation = orvel_core::Animation::None;
    return style;
}

// Slots that show a plain disc: their picture does not exist.
orvel_core::Ring plain_ring(std::initializer_list<int> slots) {
    orvel_core::Ring ring;
    // The picture path cannot exist, so loading it fails and the slot shows its bare disc in
    // style.slot.
    for (int k : slots) ring[static_cast<Slot>(k)] = Entry{fs::path("/nonexistent/icon.png"), Action(ActionKind::Copy)};
    return ring;
}

struct Canvas {
    Surface surface;
    // cairo creates the surface cleared, so any pixel the painter leaves alone reads as
    // rgba(0,0,0,0).
    explicit Canvas(int side) : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side)) {}
    cairo_surface_t* get() const { return surface.get(); }
};

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/orvel-ring-test-XXXXXX";
        // mkdtemp fills in the XXXXXX inside tmpl and returns that same buffer, so the name is
        // copied into path_ before tmpl goes out of scope.
        path_ = ::mkdtemp(tmpl);
    }
    // remove_all also removes every file a test left inside, the fifo included.
    ~TempDir() { fs::remove_all(path_); }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Writes a solid-colour PNG of w x h.
void write_png(const fs::path& path, int w, int h, Colour c) {
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
    cairo_t* cr = cairo_create(s.get());
    // cairo takes channels from 0 to 1, hence the division by 255; cairo_paint then fills the
    // whole surface.
    cairo_set_source_rgba(cr, c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    // A failed ASSERT in this void helper returns only from the helper, so the calling test goes
    // on with the file missing.
    ASSERT_EQ(cairo_surface_write_to_png(s.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
}

TEST(RingHitTest, MatchesTheWorkedPointsAtSize360) {
    struct Case {
        float x, y;
        std::uint8_t expected;
    };
    // At 360 the centre is 180. The centre disc's radius is 24, so x 204 hits it and x 205 does
    // not. Slot 0 sits at (180, 58) with radius 27, so y 31 is its edge and y 30.99 is outside.
    // Slots 2, 4 and 6 lie right, below and left of the centre. NaN and the far corner hit
    // nothing.
    const Case cases[] = {
        {180, 180, kHitCentre}, {204, 180, kHitCentre}, {205, 180, kHitNothing}, {180, 58, 0},   {180, 31, 0},
        {180, 30.99f, kHitNothing}, {302, 180, 2},    {250, 250, 3},            {58, 180, 6},   {0, 0, kHitNothing},
        {180, 302, 4},          {NAN, 180, kHitNothing}, {360, 360, kHitNothing},
    };
    for (const auto& c : cases) EXPECT_EQ(hit_test(360, c.x, c.y), c.expected) << "(" << c.x << ", " << c.y << ")";
}

TEST(RingHitTest, EverySizeHitsEachSlotAtItsCentreAndEdgeButNotBeyond) {
    // Every integer size from 240 to 720 inclusive is checked.
    for (int size = 240; size <= 720; ++size) {
        const Geometry g = geometry(static_cast<std::uint16_t>(size));
        ASSERT_EQ(hit_test(size, g.centre, g.centre), kHitCentre) << size;
        for (int k = 0; k < 8; ++k) {
            const auto [x, y] = g.slot_centre(k);
            ASSERT_EQ(hit_test(size, x, y), k) << size << " slot " << k;
            // Radially outward from the ring's centre, just inside and just outside the disc.
            const float ux = (x - g.centre) / g.slot_orbit, uy = (y - g.centre) / g.slot_orbit;
            const float in = g.slot_radius * 0.999f, out = g.slot_radius * 1.001f;
            ASSERT_EQ(hit_test(size, x + ux * in, y + uy * in), k) << size << " slot " << k;
            ASSERT_EQ(hit_test(size, x + ux * out, y + uy * out), kHitNothing) << size << " slot " << k;
        }
        // The panel between two slot discs and the square's corner hit nothing.
        ASSERT_EQ(hit_test(size, g.centre, g.centre - g.slot_orbit / 2), kHitNothing) << size;
        ASSERT_EQ(hit_test(size, 0, 0), kHitNothing) << size;
    }
}

TEST(RingGeometry, MatchesTheWorkedValuesAtSize360) {
    const Geometry g = geometry(360);
    EXPECT_FLOAT_EQ(g.panel_radius, 162);
    EXPECT_FLOAT_EQ(g.slot_centre(0).first, 180);
    // A y of 58 is the centre 180 less an orbit of 122, and slot 2 lies the same 122 to the right,
    // at 302.
    EXPECT_FLOAT_EQ(g.slot_centre(0).second, 58);
    EXPECT_FLOAT_EQ(g.slot_centre(2).first, 302);
    EXPECT_FLOAT_EQ(g.slot_radius, 27);
    EXPECT_FLOAT_EQ(g.centre_radius, 24);
    EXPECT_NEAR(g.cross_half, 10.56, 1e-4);
    EXPECT_FLOAT_EQ(g.label_width(1), 160);
    EXPECT_NEAR(g.label_top(1), 213.6, 1e-4);
    // label_top(2) is twice label_top(1), so the label top scales with the device scale.
    EXPECT_NEAR(g.label_top(2), 427.2, 1e-3);
}

// Paints at both scales and checks each element's colour where only it is drawn.
TEST(RingPainting, PaintsPanelSlotsAndCentreWhereTheGeometrySays) {
    for (const int scale : {1, 2}) {
        Painter painter;
        const auto style = opaque_style();
        const auto ring = plain_ring({0, 1, 2, 3, 4, 6, 7});  // no slot 5
        // The canvas is in device pixels, 360 * scale on a side. Geometry stays in units of 360,
        // and at() multiplies by the scale to reach the device pixel.
        Canvas canvas(360 * scale);
        // Hovered is 2, so slot 2 alone takes style.hovered.
        painter.paint(canvas.get(), ring, 360, style, 2, static_cast<float>(scale));
        const Geometry g = geometry(360);
        const auto at = [&](float x, float y) { return pixel(canvas.get(), static_cast<int>(x * scale), static_cast<int>(y * scale)); };
        for (int k : {0, 1, 3, 4, 6, 7}) {
            const auto [x, y] = g.slot_centre(k);
            EXPECT_EQ(at(x, y), rgba(style.slot)) << "slot " << k << " scale " << scale;
        }
        EXPECT_EQ(at(g.slot_centre(2).first, g.slot_centre(2).second), rgba(style.hovered)) << scale;
        EXPECT_EQ(at(g.slot_centre(5).first, g.slot_centre(5).second), rgba(style.panel)) << "slot 5 is not held";
        // 20 from the centre lies inside the centre radius of 24.
        EXPECT_EQ(at(180 + 20, 180), rgba(style.cancel)) << scale;  // inside the centre disc, off the cross
        EXPECT_EQ(at(180, 180), rgba(style.glyph)) << "the cross meets at the centre";
        // A y of 140 lies between the centre disc's edge at 156 and slot 0's disc edge at 85.
        EXPECT_EQ(at(180, 180 - 40), rgba(style.panel)) << scale;  // between centre and slot 0
        EXPECT_EQ(at(2, 2), (Rgba{0, 0, 0, 0})) << "corners stay transparent";
        // A y of 12 is 168 from the centre, beyond the panel radius of 162.
        EXPECT_EQ(at(180, 12), (Rgba{0, 0, 0, 0})) << "outside the panel's radius of 162";
    }
}

// The rows of label pixels below the centre disc: how many distinct text lines show.
int label_rows(cairo_surface_t* s, int scale, Colour glyph) {
    const Geometry g = geometry(360);
    int top = -1, bottom = -1;
    // Each row stops at its first glyph-coloured pixel. The result is the span from the first such
    // row to the last, so the gaps between text lines count too.
    for (int y = static_cast<int>(g.label_top(scale)); y < 360 * scale; ++y)
        for (int x = 0; x < 360 * scale; ++x)
            if (pixel(s, x, y) == rgba(glyph)) {
                if (top < 0) top = y;
                bottom = y;
                break;
            }
    // For example, glyph pixels first at row 220 and last at row 232 give 13; no glyph pixel gives
    // 0.
    return top < 0 ? 0 : bottom - top + 1;
}

TEST(RingPainting, ShowsTheHoveredLabelAndWrapsALongOne) {
    Painter painter;
    auto style = opaque_style();
    orvel_core::Ring ring = plain_ring({0});
    orvel_core::Launch launch{"/bin/true", {}, std::string("Short")};
    // Launch's name is the label text. Slot 2 gets "Short", and the later Left entry gets the long
    // name.
    ring[Slot::Right] = Entry{fs::path("/nonexistent.png"), Action(launch)};
    launch.name = "A label long enough to need three or more lines in the ring";
    ring[Slot::Left] = Entry{fs::path("/nonexistent.png"), Action(launch)};

    Canvas none(360), unheld(360), short_label(360), long_label(360);
    painter.paint(none.get(), ring, 360, style, 255, 1);
    // Slot 5 is hovered but has no entry in this ring.
    painter.paint(unheld.get(), ring, 360, style, 5, 1);
    painter.paint(short_label.get(), ring, 360, style, 2, 1);
    painter.paint(long_label.get(), ring, 360, style, 6, 1);
    EXPECT_EQ(label_rows(none.get(), 1, style.glyph), 0);
    EXPECT_EQ(label_rows(unheld.get(), 1, style.glyph), 0) << "a hovered slot that the map lacks has no label";
    const int one = label_rows(short_label.get(), 1, style.glyph);
    const int many = label_rows(long_label.get(), 1, style.glyph);
    EXPECT_GT(one, 5);
    EXPECT_LT(one, 19) << "one line fits in one line height";
    // More than two 18-row pitches means at least a third line was drawn.
    EXPECT_GT(many, 2 * 18) << "a long label wraps onto further lines 18.2 px apart";
}

TEST(RingIcons, EveryActionHasAnIconThatParsesAt24Units) {
    // The names must be strictly increasing, so duplicates fail too.
    for (std::size_t i = 1; i < ICONS.size(); ++i) EXPECT_LT(ICONS[i - 1].name, ICONS[i].name) << "sorted by name";
    for (const auto& icon : ICONS) {
        std::size_t uses = 0;
        // Searching resumes one past each hit, and the loop ends at npos.
        for (auto at = icon.svg.find("currentColor"); at != std::string_view::npos; at = icon.svg.find("currentColor", at + 1))
            ++uses;
        // One or two uses of currentColor are what the painter's tinting replaces with the glyph
        // colour.
        EXPECT_TRUE(uses == 1 || uses == 2) << icon.name;
        const auto tree = parse_svg(icon.svg);
        ASSERT_TRUE(tree) << icon.name;
        EXPECT_EQ(tree->width, 24) << icon.name;
        EXPECT_EQ(tree->height, 24) << icon.name;
    }
    // Each ActionKind value below action_kind_count must map to a name that find_icon knows.
    for (std::size_t k = 0; k < orvel_core::action_kind_count; ++k)
        EXPECT_TRUE(find_icon(icon_name(static_cast<ActionKind>(k)))) << k;
    EXPECT_EQ(icon_name(ActionKind::Shortcut), icon_name(ActionKind::HoldShortcut));
    EXPECT_NE(find_icon("maximize")->find("lucide-maximize-2"), std::string_view::npos) << "maximize is Lucide's maximize-2";
    EXPECT_FALSE(find_icon("no-such-icon"));
}

// Counts pixels of an icon box that are exactly the glyph colour.
int glyph_pixels(cairo_surface_t* s, int slot, Colour glyph) {
    const Geometry g = geometry(360);
    const auto [cx, cy] = g.slot_centre(slot);
    int n = 0;
    // The counted box is 27 by 27 pixels, running from 13 before to 13 after the slot centre. Only
    // exact glyph matches count, so anti-aliased edges do not.
    for (int y = static_cast<int>(cy - 13); y <= static_cast<int>(cy + 13); ++y)
        for (int x = static_cast<int>(cx - 13); x <= static_cast<int>(cx + 13); ++x)
            if (pixel(s, x, y) == rgba(glyph)) ++n;
    return n;
}

TEST(RingIcons, AreTintedWithTheGlyphColourAndCachedPerColour) {
    Painter painter;
    auto style = opaque_style();
    orvel_core::Ring ring;
    ring[Slot::Top] = Entry{std::nullopt, Action(ActionKind::Shortcut, orvel_core::Shortcut{})};
    ring[Slot::Bottom] = Entry{std::nullopt, Action(ActionKind::HoldShortcut, orvel_core::Shortcut{})};
    ring[Slot::Right] = Entry{std::nullopt, Action(ActionKind::ToggleSmartShift)};

    style.glyph = {255, 0, 0, 255};
    Canvas red(360);
    painter.paint(red.get(), ring, 360, style, 255, 1);
    EXPECT_GT(glyph_pixels(red.get(), 0, style.glyph), 10);
    EXPECT_GT(glyph_pixels(red.get(), 2, style.glyph), 10) << "bolt's 32-unit box lands in the icon box";
    // Two cache entries for three slots: Top and Bottom share one icon, and Right has another.
    EXPECT_EQ(painter.icons_cached(), 2u) << "shortcut and hold_shortcut share the keyboard";

    style.glyph = {0, 255, 0, 128};  // the icons stay opaque; only the cross and label use alpha
    Canvas green(360);
    painter.paint(green.get(), ring, 360, style, 255, 1);
    // The icon pixels are sought at full alpha, although the style's glyph alpha is 128.
    EXPECT_GT(glyph_pixels(green.get(), 0, {0, 255, 0, 255}), 10);
    // The new colour adds one entry per icon, 2 + 2.
    EXPECT_EQ(painter.icons_cached(), 4u) << "a second glyph colour is cached apart";
}

// What a ring's frames copy is rendered once ahead of the first: that frame, painted in bands,
// renders nothing more and comes out as if painted whole without it.
TEST(RingIcons, PreparedAheadOfTheFirstFrameWhichOnlyCopiesThem) {
    auto style = opaque_style();
    orvel_core::Ring ring;
    ring[Slot::Top] = Entry{std::nullopt, Action(ActionKind::Shortcut, orvel_core::Shortcut{})};
    ring[Slot::Left] = Entry{std::nullopt, Action(ActionKind::ToggleSmartShift)};
    ring[Slot::Bottom] = Entry{std::nullopt, Action(ActionKind::CycleDpi)};

    Painter prepared;
    // prepare is given the same ring, size, style and scale the frames use. The counts show one
    // raster per distinct icon.
    prepared.prepare(ring, 360, style, 2);
    EXPECT_EQ(prepared.icons_cached(), 3u);
    EXPECT_EQ(prepared.rasters_cached(), 3u);
    Canvas banded(720);
    // 720 / 45 makes 16 bands. Each band is a subsurface at offset y, and translating by -y lets
    // the painter draw in whole-frame coordinates while the band keeps only its own rows.
    for (int y = 0; y < 720; y += 45) {
        Surface band(cairo_surface_create_for_rectangle(banded.get(), 0, y, 720, 45));
        cairo_t* cr = cairo_create(band.get());
        cairo_translate(cr, 0, -y);
        prepared.paint(cr, ring, 360, style, 255, 2);
        cairo_destroy(cr);
    }
    cairo_surface_flush(banded.get());
    // An unchanged raster count shows the banded frame only copied the prepared icons.
    EXPECT_EQ(prepared.rasters_cached(), 3u) << "the frame rendered an icon again";

    Painter whole_painter;
    Canvas whole(720);
    // A fresh painter paints the same frame at once, as the reference.
    whole_painter.paint(whole.get(), ring, 360, style, 255, 2);
    const auto* a = cairo_image_surface_get_data(banded.get());
    const auto* b = cairo_image_surface_get_data(whole.get());
    // The comparison covers stride * 720 bytes, every row including any padding.
    const auto bytes = static_cast<std::size_t>(cairo_image_surface_get_stride(whole.get())) * 720;
    EXPECT_EQ(std::memcmp(a, b, bytes), 0);
}

TEST(RingPictures, ReadsRasterAndSvgAndRefusesWhatIsNotAPicture) {
    TempDir dir;
    write_png(dir / "icon.png", 6, 4, {255, 0, 0, 128});
    // One pixel over kMaxPicturePixels.
    write_png(dir / "huge.png", kMaxPicturePixels + 1, 1, {0, 0, 0, 255});
    // PNG bytes under an .svg name. Its refusal below shows the name decides how the file is read,
    // while good.SVG's upper-case suffix still reads as SVG.
    fs::copy_file(dir / "icon.png", dir / "png-named.svg");
    std::ofstream(dir / "good.SVG") << R"(<svg xmlns="http://www.w3.org/2000/svg" width="54" height="20"><rect width="54" height="20" fill="red"/></svg>)";
    std::ofstream(dir / "broken.svg") << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect";
    std::ofstream(dir / "not-a-picture.png") << "plain text";
    ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
    {
        std::ofstream big(dir / "big.png", std::ios::binary);
        // Seeking to kMaxPictureBytes and writing one byte makes the file one byte over that
        // limit.
        big.seekp(static_cast<std::streamoff>(kMaxPictureBytes));
        big.put('\0');
    }

    const auto png = load_picture(dir / "icon.png");
    ASSERT_TRUE(png);
    const auto& raster = std::get<Raster>(*png);
    EXPECT_EQ(raster.width, 6);
    EXPECT_EQ(raster.height, 4);
    const Rgba p = pixel(raster.surface.get(), 0, 0);
    EXPECT_EQ(p.a, 128);
    // Red 255 at alpha 128 premultiplies to about 128.
    EXPECT_NEAR(p.r, 128, 1) << "premultiplied";
    const auto svg = load_picture(dir / "good.SVG");
    ASSERT_TRUE(svg);
    EXPECT_EQ(std::get<SvgTree>(*svg).width, 54);

    for (const char* refused : {"broken.svg", "huge.png", "png-named.svg", "not-a-picture.png", "fifo.png", "big.png",
                                "missing.png", "."})
        EXPECT_FALSE(load_picture(dir / refused)) << refused;
}

TEST(RingPictures, AnImportedIconHangsFromItsBoxAndAnUnreadableOneIsLoggedOnce) {
    TempDir dir;
    write_png(dir / "tall.png", 54, 108, {255, 255, 0, 255});
    Painter painter;
    const auto style = opaque_style();
    orvel_core::Ring ring;
    ring[Slot::Right] = Entry{dir / "tall.png", Action(ActionKind::Copy)};
    ring[Slot::Left] = Entry{dir / "missing.png", Action(ActionKind::Copy)};
    orvel_log::Capture log;
    Canvas first(360), second(360);
    painter.paint(first.get(), ring, 360, style, 255, 1);
    painter.paint(second.get(), ring, 360, style, 255, 1);
    // Slot 2's box is 27 px from (288.5, 166.5): the picture is 27 x 54 and overhangs downward.
    EXPECT_EQ(pixel(first.get(), 290, 168), (Rgba{255, 255, 0, 255}));
    // The 54 x 108 picture scaled to the box's 27 width is 54 tall. It runs from y 166.5 to 220.5,
    // below the box's bottom at 193.5, so y 216 is still yellow.
    EXPECT_EQ(pixel(first.get(), 290, 166 + 50), (Rgba{255, 255, 0, 255}));
    // x 318 is past the box's right edge at 315.5 but inside slot 2's disc, which reaches 329.
    EXPECT_EQ(pixel(first.get(), 318, 168), rgba(style.slot)) << "scaled by width to the box";
    EXPECT_EQ(pixel(first.get(), 58, 180), rgba(style.slot)) << "an unreadable picture leaves the disc bare";
    const auto lines = log.with_message("the imported picture could not be read");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(*lines[0].find("file"), (dir / "missing.png").string());
    // Two paints produced one log line. The failed path is cached alongside the loaded one, making
    // two entries.
    EXPECT_EQ(painter.pictures_cached(), 2u);
}

TEST(RingPictures, TheBackgroundCoversThePanelOnly) {
    TempDir dir;
    write_png(dir / "wide.png", 1000, 500, {0, 128, 255, 255});
    Painter painter;
    auto style = opaque_style();
    style.background = dir / "wide.png";
    const auto ring = plain_ring({0});
    orvel_log::Capture log;
    Canvas canvas(360);
    painter.paint(canvas.get(), ring, 360, style, 255, 1);
    EXPECT_EQ(pixel(canvas.get(), 180, 100), (Rgba{0, 128, 255, 255}));
    // y 20 is 160 from the centre, just inside the panel radius of 162.
    EXPECT_EQ(pixel(canvas.get(), 180, 20), (Rgba{0, 128, 255, 255})) << "near the panel's top edge";
    // (40, 40) lies outside the panel disc, where the background is clipped away.
    EXPECT_EQ(pixel(canvas.get(), 40, 40), (Rgba{0, 0, 0, 0})) << "clipped to the panel disc";
    EXPECT_EQ(pixel(canvas.get(), 180, 58), rgba(style.slot)) << "slots paint over the picture";

    style.background = dir / "missing.png";
    Canvas bare(360);
    painter.paint(bare.get(), ring, 360, style, 255, 1);
    painter.paint(bare.get(), ring, 360, style, 255, 1);
    EXPECT_EQ(pixel(bare.get(), 180, 100), rgba(style.panel));
    // The missing background is painted twice but logged once; the panel falls back to
    // style.panel.
    EXPECT_EQ(log.with_message("the ring's background could not be read").size(), 1u) << "once per path and side";
}

}  // namespace
