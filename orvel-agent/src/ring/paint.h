#pragma once
// Painting the Actions Ring onto a cairo image surface, its hit test, and the pictures and
// built-in icons it shows. Pure functions of their inputs apart from the Painter's caches,
// so everything here runs without a compositor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "orvel_core/action.h"
#include "orvel_core/ring/style.h"

typedef struct _cairo_surface cairo_surface_t;
typedef struct _cairo cairo_t;
typedef struct _RsvgHandle RsvgHandle;
typedef struct _PangoFontMap PangoFontMap;
typedef struct _PangoContext PangoContext;

namespace orveld::ring::paint {

// Hit test results besides the slots 0 to 7.
inline constexpr std::uint8_t kHitCentre = 8;
inline constexpr std::uint8_t kHitNothing = 9;

// Which slot (0 to 7), the centre disc or nothing lies under a surface-local point of a ring
// of side `size`. The hit areas are exactly the painted discs; a point on a circle is inside.
std::uint8_t hit_test(std::uint16_t size, float x, float y);

// Ring geometry in ring units, shared by painting and hit testing.
struct Geometry {
    float size;
    float centre;         // c, on both axes
    float panel_radius;   // 0.45 S
    float slot_orbit;     // R, the radius the slot centres lie on
    float slot_radius;    // 0.075 S
    float centre_radius;  // S / 15
    float cross_half;     // half the cross's extent on each axis
    float label_width(float scale) const;  // pixels
    float label_top(float scale) const;    // pixels
    std::pair<float, float> slot_centre(int slot) const;
};
Geometry geometry(std::uint16_t size);

// The largest side that may be allocated for a pixmap or a buffer.
inline constexpr std::uint32_t kMaxSide = 536870911;

// Caps on pictures named in the configuration: they are outside input.
inline constexpr std::size_t kMaxPictureBytes = 16u << 20;
inline constexpr std::uint32_t kMaxPicturePixels = 4096;

// Owning handles for the C libraries' objects.
struct SurfaceFree {
    void operator()(cairo_surface_t* s) const noexcept;
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
struct SvgFree {
    void operator()(RsvgHandle* h) const noexcept;
};

// A parsed SVG document and its size in user units.
struct SvgTree {
    std::shared_ptr<RsvgHandle> handle;
    double width = 0;
    double height = 0;
};
// A decoded raster picture: premultiplied, in cairo's ARGB32.
struct Raster {
    Surface surface;
    int width = 0;
    int height = 0;
};
using Picture = std::variant<SvgTree, Raster>;

// Parses SVG text from memory; external references are never loaded.
std::optional<SvgTree> parse_svg(std::string_view text);

// Reads a picture file: SVG by its extension (any case), else PNG, JPEG or WebP by content.
// Only regular files within the byte cap, and rasters within the pixel cap, are read.
std::optional<Picture> load_picture(const std::filesystem::path& path);

// The built-in icon of each action, indexed by its kind.
std::string_view icon_name(orvel_core::ActionKind kind);
// The built-in icons, sorted by name; each SVG is coloured through "currentColor".
struct Icon {
    std::string_view name;
    std::string_view svg;
};
extern const std::array<Icon, 46> ICONS;
// The SVG text of an icon, or nothing when the table lacks the name.
std::optional<std::string_view> find_icon(std::string_view name);

// Fills a circle (in the units of `transform`'s current matrix on `cr`) with a straight-alpha
// colour. A degenerate circle draws nothing.
void fill_circle(cairo_t* cr, orvel_core::Colour colour, float scale, float cx, float cy, float r);

// The fonts, the prepared background and the picture and icon caches of the ring thread.
class Painter {
public:
    Painter();
    ~Painter();
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    // Paints the ring into `target`, a cleared P x P ARGB32 image surface.
    void paint(cairo_surface_t* target, const orvel_core::Ring& ring, std::uint16_t size,
               const orvel_core::Style& style, std::uint8_t hovered, float scale);
    // Renders what every frame of this ring copies (its icons, at this size and scale) without
    // painting a pixel, so the first frame only copies them.
    void prepare(const orvel_core::Ring& ring, std::uint16_t size, const orvel_core::Style& style, float scale);
    // The same through `cr`'s current transform and clip, so a band of the frame or a scaled
    // ring can be painted.
    void paint(cairo_t* cr, const orvel_core::Ring& ring, std::uint16_t size, const orvel_core::Style& style,
               std::uint8_t hovered, float scale);

    // Cache sizes, for tests.
    std::size_t icons_cached() const { return icons_.size(); }
    std::size_t pictures_cached() const { return pictures_.size(); }
    std::size_t rasters_cached() const { return rasters_.size(); }

private:
    struct Background {
        std::filesystem::path path;
        std::uint32_t side = 0;
        std::optional<Surface> pixmap;
    };

    void paint_background(cairo_t* cr, const Geometry& g, const std::filesystem::path& path, float scale);
    void paint_icon(cairo_t* cr, const orvel_core::Entry& entry, const orvel_core::Style& style,
                    float bx, float by, float side);
    void draw_cached(cairo_t* cr, const Picture& picture, float bx, float by, float side);
    void paint_label(cairo_t* cr, const Geometry& g, const std::string& text, orvel_core::Colour colour,
                     float scale);

    PangoFontMap* fonts_ = nullptr;
    PangoContext* context_ = nullptr;
    std::optional<Background> background_;
    std::map<std::tuple<std::string, std::uint8_t, std::uint8_t, std::uint8_t>, SvgTree> icons_;
    std::map<std::filesystem::path, std::optional<Picture>> pictures_;
    // SVG pictures rendered at a side and a sub-pixel phase. Cleared when full: a ring needs
    // at most eight, and a size or scale change makes the old ones useless.
    struct RasterKey {
        const void* svg;
        float side;
        float phase_x;
        float phase_y;
        auto operator<=>(const RasterKey&) const = default;
    };
    static constexpr std::size_t kMaxRasters = 16;
    std::map<RasterKey, Surface> rasters_;
};

}  // namespace orveld::ring::paint
