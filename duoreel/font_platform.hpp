// The badge typeface: "Helvetica Neue Medium" where the system has it, else
// Liberation Sans (metric-compatible with Helvetica), found through fontconfig
// and rendered by Cairo with FreeType.
#pragma once

#include <cairo.h>

#include <string>

namespace duoreel {

struct BadgeFont {
    cairo_font_face_t* face = nullptr;  // one reference owned by the caller
    std::string family;                 // the family fontconfig chose
};

BadgeFont loadBadgeFont();

}  // namespace duoreel
