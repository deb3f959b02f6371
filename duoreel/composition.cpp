/*
 * Draws the frames of a before/after wipe with Cairo. makeComposedImage places one source picture
 * over a background on an opaque canvas of frame size. FrameComposer holds a before and an after
 * surface, and its constructor measures the labels and renders the brand picture once, so that
 * composeFrame only has to paint them for a progress value t. The layout and opacity functions are
 * plain arithmetic on t and the sizes, with label and brand sizes built on overlayScale. A frame
 * is painted back to front: before, after, wipe line, labels, brand.
 */
#include "composition.hpp"

#include <algorithm>
#include <cmath>

#include "font_platform.hpp"

namespace duoreel {

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

unsigned hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

// Builds a closed path from four arcs, which Cairo joins with straight edges. The radius is capped
// at half the shorter side, so a larger one gives a pill shape instead of overlapping arcs.
// Starting a new sub-path keeps Cairo from drawing a line from an earlier current point.
void roundedRectangle(cairo_t* cr, const RectD& r, double radius) {
    radius = std::max(0.0, std::min(radius, std::min(r.width, r.height) / 2));
    const double x0 = r.x, y0 = r.y, x1 = r.x + r.width, y1 = r.y + r.height;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - radius, y0 + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, x1 - radius, y1 - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, x0 + radius, y1 - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, x0 + radius, y0 + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// A Cairo surface over a bitmap's memory; the bitmap must outlive it.
Surface wrapBitmap(Bitmap& bitmap) {
    return Surface(cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(bitmap.pixels.data()),
                                                       CAIRO_FORMAT_ARGB32, bitmap.width, bitmap.height,
                                                       bitmap.stride()));
}

// Paints `bitmap` scaled onto `placement` inside the current path/clip.
void setPlacedSource(cairo_t* cr, cairo_surface_t* surface, const PlacedBitmap& placed) {
    cairo_pattern_t* pattern = cairo_pattern_create_for_surface(surface);
    cairo_matrix_t m;
    // Pattern space maps frame coordinates to bitmap pixels.
    cairo_matrix_init_scale(&m, placed.bitmap.width / placed.placement.width,
                            placed.bitmap.height / placed.placement.height);
    // Cairo applies this shift before the scale set above, so the placement's corner reads bitmap
    // pixel 0,0. With a placement at x 100, 50 wide, and a bitmap 200 wide, frame x 125 reads (125
    // - 100) * 4 = 100.
    cairo_matrix_translate(&m, -placed.placement.x, -placed.placement.y);
    cairo_pattern_set_matrix(pattern, &m);
    cairo_pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    // Repeats the edge pixels where the filter samples past the bitmap, so its borders do not fade
    // into transparency.
    cairo_pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    cairo_set_source(cr, pattern);
    // cairo_set_source holds its own reference, so the local one is released here.
    cairo_pattern_destroy(pattern);
}

void setBadgeFontOptions(cairo_t* cr) {
    // Unhinted outlines keep the glyph bounds true to the design at any size.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
}

}  // namespace

// Strips # from both ends and reads six hex digits, so "#FF8000" gives about 1, 0.5, 0. A leading
// + counts towards the six characters but is skipped. Another length or a non-hex character gives
// kDefaultBackground.
RGBColor rgbColor(const std::string& text) {
    auto first = text.find_first_not_of('#');
    std::string hex =
        first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('#') - first + 1);
    if (hex.size() == 6) {
        size_t i = hex[0] == '+' ? 1 : 0;
        bool ok = i < hex.size();
        std::uint32_t v = 0;
        for (; ok && i < hex.size(); ++i) {
            if (!isHexDigit(hex[i])) ok = false;
            else v = (v << 4) | hexValue(hex[i]);
        }
        if (ok) return {((v >> 16) & 255) / 255.0, ((v >> 8) & 255) / 255.0, (v & 255) / 255.0};
    }
    return kDefaultBackground;
}

// "original" takes the smaller scale, so the whole picture shows with bars; other aspects take the
// larger, so it fills the frame and overflows. The result is centred: 1000x1000 in a 1920x1080
// frame becomes 1080x1080 at x 420, or 1920x1920 at y -420. iw and ih must not be zero.
RectD compositionRect(int iw, int ih, const ComparisonRequest& request) {
    const double W = static_cast<double>(request.width), H = static_cast<double>(request.height);
    const double sx = W / iw, sy = H / ih;
    const double s = request.aspect == "original" ? std::min(sx, sy) : std::max(sx, sy);
    return {(W - iw * s) / 2, (H - ih * s) / 2, iw * s, ih * s};
}

// The shorter side decides, with 1080 as scale 1 and limits of 0.72 and 2: 720 would give 0.67 and
// is raised to 0.72.
double overlayScale(std::int64_t width, std::int64_t height) {
    double ratio = static_cast<double>(std::min(width, height)) / 1080.0;
    return std::min(2.0, std::max(0.72, ratio));
}

// At t 0.5 and width 1920 the edge lies at 960, with a band of 15.36 and a line of 2. The line is
// left out at both ends, so the first and last frames show one picture each.
WipeGeometry wipeGeometry(double t, std::int64_t width) {
    WipeGeometry g;
    const double W = static_cast<double>(width);
    g.drawAfter = t > 0;
    g.reveal = std::min(t, 1.0) * W;
    g.drawLine = t > 0 && t < 0.999;
    g.band = std::max(12.0, W / 125.0);
    g.lineWidth = std::max(2.0, W / 960.0);
    return g;
}

// Reaches 0 at t = 1 / 2.25, about 0.44, before the after label starts at 0.56, so the two are
// never visible together. The after label is full at about 0.977.
double beforeLabelOpacity(double t) { return std::max(0.0, std::min(1.0, 1.0 - 2.25 * t)); }
double afterLabelOpacity(double t) { return std::max(0.0, std::min(1.0, (t - 0.56) * 2.4)); }

BadgeLayout badgeLayout(double glyphWidth, double glyphMinY, bool alignRight, std::int64_t width, std::int64_t height) {
    const double s = overlayScale(width, height);
    // Pads the glyphs by 13 * s on each side and rounds up: at s 1, a text 60.4 wide gets a badge
    // of 87 by 34.
    const double bw = std::ceil(glyphWidth + 26 * s);
    const double bh = std::ceil(18 * s + 16 * s);
    BadgeLayout l;
    l.badge = {alignRight ? static_cast<double>(width) - 30 * s - bw : 30 * s, 30 * s, bw, bh};
    l.textX = l.badge.x + 13 * s;
    // Descenders make glyphMinY negative, which raises the baseline so that their lowest point
    // stays 8 * s above the badge's bottom edge.
    l.baselineY = l.badge.y + bh - 8 * s + std::min(glyphMinY, 0.0);
    return l;
}

BrandLayout brandLayout(int iw, int ih, std::int64_t width, std::int64_t height) {
    const double s = overlayScale(width, height);
    const double W = static_cast<double>(width), H = static_cast<double>(height);
    // At 1920x1080 the 23% limit wins over 450, giving 441.6. An 800x200 logo is then 110.4 high,
    // on a plate of 465.6 by 128.4 whose far edges stay 28 from the frame's right and bottom.
    const double lw = std::min(450 * s, 0.23 * W);
    const double lh = lw * std::max(ih, 1) / std::max(iw, 1);
    BrandLayout b;
    const double pw = lw + 24 * s, ph = lh + 18 * s;
    b.plate = {W - 28 * s - pw, H - 28 * s - ph, pw, ph};
    b.logo = {b.plate.x + 12 * s, b.plate.y + ph - 9 * s - lh, lw, lh};
    b.radius = 8 * s;
    return b;
}

Surface makeComposedImage(SourceImage& image, const ComparisonRequest& request, const WorkingColorSpace& space) {
    const int W = static_cast<int>(request.width), H = static_cast<int>(request.height);
    Surface canvas(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, W, H));
    if (cairo_surface_status(canvas.get()) != CAIRO_STATUS_SUCCESS)
        throw ComparisonVideoError::image("could not allocate a rendered frame");

    const RectD rect = compositionRect(image.width(), image.height(), request);
    PlacedBitmap placed = image.render(rect, W, H, space);

    cairo_t* cr = cairo_create(canvas.get());
    const RGBColor bg = rgbColor(request.backgroundColor);
    // SOURCE replaces the canvas pixels outright and leaves them opaque; OVER then lets the
    // background show through transparent parts of the picture.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, bg.r, bg.g, bg.b, 1.0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (!placed.bitmap.empty()) {
        // The context's source pattern keeps this surface alive past the block. Its pixels belong
        // to placed, which lasts until the function returns, after cairo_destroy.
        Surface picture = wrapBitmap(placed.bitmap);
        setPlacedSource(cr, picture.get(), placed);
        cairo_rectangle(cr, rect.x, rect.y, rect.width, rect.height);
        cairo_fill(cr);
    }
    // Cairo keeps the first error in the context, so one check covers all the drawing above, but
    // it must be read before the context is destroyed.
    const cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_flush(canvas.get());
    if (status != CAIRO_STATUS_SUCCESS || cairo_surface_status(canvas.get()) != CAIRO_STATUS_SUCCESS)
        throw ComparisonVideoError::image("could not finish a rendered frame");
    return canvas;
}

FrameComposer::FrameComposer(const ComparisonRequest& request, Surface before, Surface after, SourceImage* brand,
                             const WorkingColorSpace& space)
    : request_(request), before_(std::move(before)), after_(std::move(after)) {
    fontSize_ = 18 * overlayScale(request.width, request.height);
    if (request.labels) {
        BadgeFont font = loadBadgeFont();
        // The destructor releases this face.
        font_ = font.face;
        // The texts never change, so their glyph bounds are measured once.
        cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* cr = cairo_create(scratch);
        cairo_set_font_face(cr, font_);
        cairo_set_font_size(cr, fontSize_);
        setBadgeFontOptions(cr);
        for (auto* badge : {&beforeBadge_, &afterBadge_}) {
            cairo_text_extents_t ext;
            cairo_text_extents(cr, badge->text, &ext);
            // y_bearing runs from the baseline to the top of the ink, y down: a bearing of -13
            // with height 17 ends 4 below the baseline, so minY is -4.
            const double minY = -(ext.y_bearing + ext.height);  // y up, negative below the baseline
            badge->layout = badgeLayout(ext.width, minY, badge == &afterBadge_, request.width, request.height);
        }
        cairo_destroy(cr);
        cairo_surface_destroy(scratch);
    }
    if (brand) {
        hasBrand_ = true;
        brandLayout_ = brandLayout(brand->width(), brand->height(), request.width, request.height);
        // Scaled and converted once; each frame only places it.
        brandBitmap_ =
            brand->render(brandLayout_.logo, static_cast<int>(request.width), static_cast<int>(request.height), space);
        // The surface points into brandBitmap_'s pixels, so that bitmap must not be reallocated
        // while the surface is in use. When it is empty the surface stays null and drawBranding
        // paints just the plate.
        if (!brandBitmap_.bitmap.empty()) brandSurface_ = wrapBitmap(brandBitmap_.bitmap);
    }
}

FrameComposer::~FrameComposer() {
    if (font_) cairo_font_face_destroy(font_);
}

void FrameComposer::composeFrame(cairo_t* cr, double t) const {
    const double H = static_cast<double>(request_.height);
    // The opaque before picture covers every pixel, so the frame memory is
    // never cleared first.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, before_.get(), 0, 0);
    cairo_paint(cr);

    const WipeGeometry wipe = wipeGeometry(t, request_.width);
    if (wipe.drawAfter) {
        // Both pictures sit at the frame's origin and only the rectangle grows, so the after
        // picture is uncovered in place rather than slid in.
        cairo_set_source_surface(cr, after_.get(), 0, 0);
        cairo_rectangle(cr, 0, 0, wipe.reveal, H);
        cairo_fill(cr);
    }
    // The overlays are translucent and need blending; under SOURCE they would replace the picture
    // beneath them.
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    if (wipe.drawLine) {
        cairo_set_source_rgba(cr, 0, 0, 0, 0.24);
        cairo_rectangle(cr, wipe.reveal, 0, wipe.band, H);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.88);
        // Centred on the edge and painted after the dark band, which begins at the edge and
        // extends right over the before picture.
        cairo_rectangle(cr, wipe.reveal - wipe.lineWidth / 2, 0, wipe.lineWidth, H);
        cairo_fill(cr);
    }
    if (request_.labels) {
        drawLabel(cr, beforeBadge_, beforeLabelOpacity(t));
        drawLabel(cr, afterBadge_, afterLabelOpacity(t));
    }
    if (hasBrand_) drawBranding(cr);
}

void FrameComposer::drawLabel(cairo_t* cr, const Badge& badge, double opacity) const {
    if (opacity <= 0.005) return;
    const BadgeLayout& l = badge.layout;
    roundedRectangle(cr, l.badge, l.badge.height / 2);
    cairo_set_source_rgba(cr, 0.04, 0.04, 0.04, 0.66 * opacity);
    cairo_fill(cr);
    // Font, size and options must match those used for measuring in the constructor, or the text
    // would no longer fit its badge.
    cairo_set_font_face(cr, font_);
    cairo_set_font_size(cr, fontSize_);
    setBadgeFontOptions(cr);
    cairo_set_source_rgba(cr, 1, 1, 1, opacity);
    cairo_move_to(cr, l.textX, l.baselineY);
    cairo_show_text(cr, badge.text);
    // cairo_show_text leaves a current point behind the text; clearing it keeps it out of the next
    // path.
    cairo_new_path(cr);
}

void FrameComposer::drawBranding(cairo_t* cr) const {
    roundedRectangle(cr, brandLayout_.plate, brandLayout_.radius);
    cairo_set_source_rgba(cr, 0.025, 0.025, 0.025, 0.58);
    cairo_fill(cr);
    if (!brandSurface_) return;
    // Save and restore confine the clip to the logo; without them it would also cut off whatever
    // is drawn next through cr.
    cairo_save(cr);
    const RectD& logo = brandLayout_.logo;
    cairo_rectangle(cr, logo.x, logo.y, logo.width, logo.height);
    cairo_clip(cr);
    setPlacedSource(cr, brandSurface_.get(), brandBitmap_);
    cairo_paint_with_alpha(cr, 0.9);
    cairo_restore(cr);
}

}  // namespace duoreel
