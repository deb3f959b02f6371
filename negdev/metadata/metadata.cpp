/*
 * Builds a flat JSON record describing one photograph from its path, its rendered size and a
 * dictionary of image properties. The file type and the raw flag come from the extension alone, so
 * they are set before the properties are read and survive a failed read. The raw flag then steers
 * the bit depth and the monochrome test. After a successful read, each value is looked up in one
 * or more sub-dictionaries in a fixed order of preference. Most optional values are left out of
 * the record when nothing usable is found, rather than written as null.
 */
#include "metadata/metadata.hpp"

#include "metadata/image_properties.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace negdev {

namespace {

// The lambda takes unsigned char because std::tolower has undefined behaviour for negative values,
// which bytes above 127 can be as plain char.
std::string lowercaseAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Drops the leading dot, so "IMG_1.DNG" gives "DNG"; a name without an extension gives an empty
// string.
std::string extensionOf(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

// "photo.dng" becomes "DNG RAW" when raw is set, and "photo.jpg" becomes "JPG" when it is not.
std::string fileTypeOf(const std::filesystem::path& path, bool raw) {
    std::string type = extensionOf(path);
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (raw) type += " RAW";
    return type;
}

// A sub-dictionary, or an empty one when missing or not a dictionary.
const Value& dictionaryAt(const Value& properties, const char* key) {
    // Static because the function returns a reference, which must outlive the call when the key is
    // missing.
    static const Value empty = Value::object();
    const Value* v = member(properties, key);
    return v != nullptr && v->is_object() ? *v : empty;
}

// Only finite numbers reach the record; a non-finite one could not be written as JSON.
std::optional<double> finiteNumber(const Value* v) {
    auto n = number(v);
    if (n && !std::isfinite(*n)) return std::nullopt;
    return n;
}

std::optional<std::int64_t> integerProperty(const Value& properties, const char* key) {
    auto n = number(member(properties, key));
    return n ? truncatedInteger(*n) : std::nullopt;
}

// An empty or one-element list also counts as equal, so callers must check the length before they
// read anything into a true result.
bool allEqual(const std::vector<std::int64_t>& v) {
    return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
}

}  // namespace

// The set is searched for the extension in lower case without its dot, so its entries must have
// that form.
bool isRawFile(const std::filesystem::path& path) {
    return rawExtensions().count(lowercaseAscii(extensionOf(path))) != 0;
}

std::optional<std::string> lensSpecificationText(const Value* lensInfo) {
    if (lensInfo == nullptr || !lensInfo->is_array()) return std::nullopt;
    std::vector<double> v;
    for (const auto& element : *lensInfo) {
        // Elements that are not numbers are skipped and later ones move up, so the four positions
        // are counted over the numbers only.
        if (auto n = number(&element)) v.push_back(*n);
    }
    // Written as a negated comparison so that NaN is rejected along with zero and negative values.
    if (v.size() < 4 || !(v[0] > 0)) return std::nullopt;
    const char* dash = "\u2013";
    std::string focal = compactDecimal(v[0]);
    // The upper end is shown only if it differs by more than 0.05, so a prime lens given as 50 to
    // 50 reads "50 mm" and not as a range.
    if (v[1] > 0 && std::fabs(v[1] - v[0]) > 0.05) focal += dash + compactDecimal(v[1]);
    focal += " mm";
    // With no usable aperture the focal part alone is still a valid answer.
    if (!(v[2] > 0)) return focal;
    std::string aperture = "f/" + compactDecimal(v[2]);
    if (v[3] > 0 && std::fabs(v[3] - v[2]) > 0.05) aperture += dash + compactDecimal(v[3]);
    return focal + " " + aperture;
}

// Tests run from the camera name to the filter layout and the first match wins; the second value
// names the test that decided. A raw file that matches none is reported as having a colour filter
// array, even when it carries no filter data.
std::pair<bool, std::string> monochromeDetection(const Value& properties, const std::string& make,
                                                 const std::string& model, bool isRaw) {
    if (!isRaw) return {false, "not-raw"};
    const std::string camera = lowercaseAscii(make + " " + model);
    for (const char* word : {"monochrom", "monochrome", "achromatic", "black and white sensor", "b&w sensor"}) {
        if (camera.find(word) != std::string::npos) return {true, "camera-model"};
    }
    const Value* dng = member(properties, "{DNG}");
    if (dng == nullptr || !dng->is_object()) dng = member(properties, "DNG");
    // From here on dng is either a dictionary or null, so a value of another type under either key
    // is ignored.
    if (dng != nullptr && !dng->is_object()) dng = nullptr;

    const Value* planes = member(dng, "CFAPlaneColor");
    if (planes == nullptr) planes = member(properties, "CFAPlaneColor");
    const auto planeList = integerList(planes);
    // The emptiness check is needed because allEqual accepts an empty list. Differing planes such
    // as 0, 1, 2 do not settle the matter; the pattern is examined next.
    if (!planeList.empty() && allEqual(planeList)) return {true, "single-cfa-plane"};

    const Value* pattern = member(dng, "CFAPattern");
    if (pattern == nullptr) pattern = member(properties, "CFAPattern");
    const auto patternList = integerList(pattern);
    // Fewer than four entries are too few to judge. With four, 0, 1, 1, 2 means colour, while 1,
    // 1, 1, 1 means a single filter.
    if (patternList.size() < 4) return {false, "color-filter-array"};
    if (allEqual(patternList)) return {true, "single-cfa-pattern"};
    return {false, "color-filter-array"};
}

nlohmann::json imageMetadata(const std::filesystem::path& input, std::int64_t renderedWidth,
                             std::int64_t renderedHeight) {
    return imageMetadata(input, renderedWidth, renderedHeight, systemImagePropertySource());
}

nlohmann::json imageMetadata(const std::filesystem::path& input, std::int64_t renderedWidth,
                             std::int64_t renderedHeight, const ImagePropertySource& source) {
    const bool raw = isRawFile(input);
    nlohmann::json record = nlohmann::json::object();
    record["fileType"] = fileTypeOf(input, raw);
    record["rawSource"] = raw;

    std::optional<Value> copied;
    // Whatever the source throws is treated like a missing result, so the caller still gets a
    // record.
    try {
        copied = source.copyProperties(input);
    } catch (...) {
        copied.reset();
    }
    if (!copied || !copied->is_object()) {
        // Without properties there is no stored size to fall back on, so the rendered sizes are
        // written as given, even when 0.
        record["width"] = renderedWidth;
        record["height"] = renderedHeight;
        record["bitDepth"] = raw ? 16 : 8;
        return record;
    }
    const Value& properties = *copied;
    const Value& tiff = dictionaryAt(properties, propertyKeys::tiffDictionary);
    const Value& exif = dictionaryAt(properties, propertyKeys::exifDictionary);
    const Value& aux = dictionaryAt(properties, propertyKeys::exifAuxDictionary);
    const Value& dng = dictionaryAt(properties, propertyKeys::dngDictionary);

    // A missing depth is assumed to be 16 for raw files and 8 for others.
    const std::int64_t depth = integerProperty(properties, propertyKeys::depth).value_or(raw ? 16 : 8);
    const std::int64_t pixelWidth = integerProperty(properties, propertyKeys::pixelWidth).value_or(0);
    const std::int64_t pixelHeight = integerProperty(properties, propertyKeys::pixelHeight).value_or(0);
    // Width and height are chosen independently, and each ends up 0 if neither size is known.
    record["width"] = renderedWidth > 0 ? renderedWidth : pixelWidth;
    record["height"] = renderedHeight > 0 ? renderedHeight : pixelHeight;
    // A raw file with a stored depth of 14 gets bitDepth 16 and sourceBitDepth 14.
    record["bitDepth"] = raw ? 16 : depth;
    record["sourceBitDepth"] = depth;

    const auto make = text(member(tiff, "Make"));
    const auto model = text(member(tiff, "Model"));
    if (make) record["make"] = *make;
    if (model) record["model"] = *model;

    const auto [monochrome, detection] = monochromeDetection(properties, make.value_or(""), model.value_or(""), raw);
    record["monochromeSource"] = monochrome;
    record["monochromeDetection"] = detection;

    std::optional<std::string> lens = text(member(exif, "LensModel"));
    if (!lens) lens = text(member(aux, "LensModel"));
    if (!lens) {
        const Value* lensInfo = member(exif, "LensSpecification");
        // The next key is tried only when the previous one is missing, not when its value is
        // unusable.
        if (lensInfo == nullptr) lensInfo = member(aux, "LensInfo");
        if (lensInfo == nullptr) lensInfo = member(dng, "LensInfo");
        lens = lensSpecificationText(lensInfo);
    }
    if (lens) record["lens"] = *lens;

    const Value* isoValue = member(exif, "ISOSpeedRatings");
    std::optional<double> iso;
    // ISO may be stored as a list; the first element that reads as a number is taken.
    if (isoValue != nullptr && isoValue->is_array()) {
        for (const auto& element : *isoValue) {
            if ((iso = number(&element))) break;
        }
    } else {
        iso = number(isoValue);
    }
    if (iso && std::isfinite(*iso)) record["iso"] = *iso;

    if (auto v = finiteNumber(member(exif, "ExposureTime"))) record["exposureTime"] = *v;
    if (auto v = finiteNumber(member(exif, "FNumber"))) record["aperture"] = *v;
    if (auto v = finiteNumber(member(exif, "FocalLength"))) record["focalLength"] = *v;

    auto date = text(member(exif, "DateTimeOriginal"));
    if (!date) date = text(member(tiff, "DateTime"));
    if (date) record["dateTimeOriginal"] = *date;

    // Recorded only; width and height above are not swapped to match it.
    if (auto v = finiteNumber(member(properties, propertyKeys::orientation))) record["orientation"] = *v;
    return record;
}

}  // namespace negdev
