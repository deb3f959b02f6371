/*
 * Names a colour profile after a camera and evaluates its matrix on single pixels. Make and model
 * are slugged separately and joined into the identifier, while the vectors keep the identity
 * defaults of the header. The functions share no state and can be called in any order.
 */
#include "decode/profile.hpp"

#include "values.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace negdev {

std::string profileSlug(std::string_view text) {
    icu::UnicodeString lowered =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lowered.toLower(icu::Locale::getRoot());

    icu::UnicodeString slug;
    const auto keep = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    for (int32_t i = 0; i < lowered.length();) {
        // Reads whole code points, so a letter stored as a surrogate pair is classified once and
        // skipped by its full length.
        const UChar32 c = lowered.char32At(i);
        i += U16_LENGTH(c);
        if ((U_GET_GC_MASK(c) & keep) != 0) {
            slug.append(c);
        } else if (slug.isEmpty() || slug.charAt(slug.length() - 1) != u'-') {
            // "X-1 (II)" grows to "x-1-ii-" here, since the space and the bracket share one
            // hyphen; the trim below then leaves "x-1-ii".
            slug.append(u'-');
        }
    }
    int32_t begin = 0;
    int32_t end = slug.length();
    while (begin < end && slug.charAt(begin) == u'-') ++begin;
    while (end > begin && slug.charAt(end - 1) == u'-') --end;
    std::string out;
    slug.tempSubStringBetween(begin, end).toUTF8String(out);
    return out;
}

VXBaseCharacteristicsProfile identityBaseCharacteristics(std::string_view make, std::string_view model) {
    VXBaseCharacteristicsProfile p;
    const std::string m = trimWhitespace(make);
    const std::string d = trimWhitespace(model);
    const std::string label = !d.empty() ? d : !m.empty() ? m : "Generic Camera";

    std::string cameraSlug;
    for (const std::string& s : {profileSlug(m), profileSlug(d)}) {
        // A name without letters, marks or digits has an empty slug; skipping it avoids a stray
        // hyphen.
        if (s.empty()) continue;
        if (!cameraSlug.empty()) cameraSlug += '-';
        cameraSlug += s;
    }
    // "Acme" and "X-1" give "vx-standard-acme-x-1-v2".
    p.identifier = cameraSlug.empty() ? "vx-standard-generic-v2" : "vx-standard-" + cameraSlug + "-v2";
    p.displayName = "VX Standard \u2014 " + label;
    p.calibrationState = "camera-detected-neutral-unmeasured";
    p.cameraMake = m;
    p.cameraModel = d;
    return p;
}

std::array<double, 4> applyColorMatrix(const VXBaseCharacteristicsProfile& profile,
                                       const std::array<double, 4>& pixel) {
    auto dot = [&](const Vector4& v) { return v[0] * pixel[0] + v[1] * pixel[1] + v[2] * pixel[2] + v[3] * pixel[3]; };
    // Results are not clamped. With the default vectors and zero bias, the pixel comes back
    // unchanged.
    return {dot(profile.redVector) + profile.biasVector[0], dot(profile.greenVector) + profile.biasVector[1],
            dot(profile.blueVector) + profile.biasVector[2], dot(profile.alphaVector) + profile.biasVector[3]};
}

}  // namespace negdev
