// Frame composition: the two prepared full-frame pictures, the wipe, the
// "BEFORE"/"AFTER" badges and the brand plate, drawn with Cairo into 32-bit
// premultiplied B, G, R, A frame memory.
#pragma once

#include <cairo.h>

#include <memory>
#include <string>

#include "color_space.hpp"
#include "image_platform.hpp"
#include "request.hpp"

namespace duoreel {

struct RGBColor {
    double r = 0, g = 0, b = 0;
    bool operator==(const RGBColor&) const = default;
};

inline constexpr RGBColor kDefaultBackground{0.043, 0.043, 0.047};

// "#RRGGBB" (any number of "#" stripped from both ends; a leading "+" counts as
// one of the six characters), else the default near-black.
RGBColor rgbColor(const std::string& text);

// Where a picture of iw x ih sits in the frame: fitted ("original") or
// filling, centred, never rounded.
RectD compositionRect(int imageWidth, int imageHeight, const ComparisonRequest& request);

// Overlay scale: short side / 1080, kept within 0.72 .. 2.
double overlayScale(std::int64_t width, std::int64_t height);

struct WipeGeometry {
    bool drawAfter = false;
    bool drawLine = false;
    double reveal = 0;     // x of the wipe edge
    double band = 0;       // shadow width, right of the edge
    double lineWidth = 0;  // centred on the edge
};
WipeGeometry wipeGeometry(double t, std::int64_t width);

double beforeLabelOpacity(double t);
double afterLabelOpacity(double t);

struct BadgeLayout {
    RectD badge;
    double textX = 0;
    double baselineY = 0;
};
// From the text's glyph bounds: width and lowest point relative to the
// baseline (negative below it, y up).
BadgeLayout badgeLayout(double glyphWidth, double glyphMinY, bool alignRight, std::int64_t width, std::int64_t height);

struct BrandLayout {
    RectD plate;
    RectD logo;
    double radius = 0;
};
BrandLayout brandLayout(int imageWidth, int imageHeight, std::int64_t width, std::int64_t height);

struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

// The picture scaled into the frame over the background colour, fully
// opaque, in frame format. Throws ComparisonVideoError::image.
Surface makeComposedImage(SourceImage& image, const ComparisonRequest& request, const WorkingColorSpace& space);

class FrameComposer {
  public:
    // `brand` is the loaded brand image, or null for no plate.
    FrameComposer(const ComparisonRequest& request, Surface before, Surface after, SourceImage* brand,
                  const WorkingColorSpace& space);
    ~FrameComposer();
    FrameComposer(const FrameComposer&) = delete;
    FrameComposer& operator=(const FrameComposer&) = delete;

    // Draws the whole frame for wipe position t; every pixel is written.
    void composeFrame(cairo_t* context, double t) const;

  private:
    struct Badge {
        const char* text;
        BadgeLayout layout;
    };
    void drawLabel(cairo_t* context, const Badge& badge, double opacity) const;
    void drawBranding(cairo_t* context) const;

    const ComparisonRequest& request_;
    Surface before_;
    Surface after_;
    cairo_font_face_t* font_ = nullptr;
    double fontSize_ = 0;
    Badge beforeBadge_{"BEFORE", {}};
    Badge afterBadge_{"AFTER", {}};
    bool hasBrand_ = false;
    BrandLayout brandLayout_;
    PlacedBitmap brandBitmap_;
    Surface brandSurface_;
};

}  // namespace duoreel
