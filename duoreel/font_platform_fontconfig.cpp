#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <strings.h>

#include "font_platform.hpp"

namespace duoreel {

namespace {

// The best match for `family` at medium weight, or nullptr.
FcPattern* matchFamily(const char* family) {
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return nullptr;
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_MEDIUM);
    FcPatternAddInteger(pattern, FC_SLANT, FC_SLANT_ROMAN);
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    return match;
}

std::string familyOf(FcPattern* match) {
    FcChar8* name = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name)
        return reinterpret_cast<const char*>(name);
    return {};
}

}  // namespace

BadgeFont loadBadgeFont() {
    BadgeFont font;
    FcPattern* match = matchFamily("Helvetica Neue");
    // fontconfig always answers with something; only the named family counts.
    if (match && strcasecmp(familyOf(match).c_str(), "Helvetica Neue") != 0) {
        FcPatternDestroy(match);
        match = matchFamily("Liberation Sans");
    }
    if (match) {
        font.family = familyOf(match);
        font.face = cairo_ft_font_face_create_for_pattern(match);
        FcPatternDestroy(match);  // the face holds its own reference
        if (cairo_font_face_status(font.face) == CAIRO_STATUS_SUCCESS) return font;
        cairo_font_face_destroy(font.face);
    }
    // Cairo's own sans face still draws text through fontconfig.
    font.face = cairo_toy_font_face_create("sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    font.family = "sans-serif";
    return font;
}

}  // namespace duoreel
