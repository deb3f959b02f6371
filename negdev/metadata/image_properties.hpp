// Image properties of the first image in a file, as one dictionary with the
// sub-dictionaries the metadata record reads:
//   "Depth", "PixelWidth", "PixelHeight", "Orientation" (top level),
//   "{TIFF}" (Make, Model, DateTime), "{Exif}" (LensModel, LensSpecification,
//   ISOSpeedRatings, ExposureTime, FNumber, FocalLength, DateTimeOriginal),
//   "{ExifAux}" (LensModel, LensInfo), "{DNG}" (LensInfo, CFAPlaneColor,
//   CFAPattern), and "CFAPlaneColor"/"CFAPattern" at the top level for files
//   that carry them outside a DNG directory.
// Values keep their types: numbers, texts, arrays, and binary for byte strings.
#pragma once

#include "values.hpp"

#include <filesystem>
#include <optional>

namespace negdev {

namespace propertyKeys {
inline constexpr const char* depth = "Depth";
inline constexpr const char* pixelWidth = "PixelWidth";
inline constexpr const char* pixelHeight = "PixelHeight";
inline constexpr const char* orientation = "Orientation";
inline constexpr const char* tiffDictionary = "{TIFF}";
inline constexpr const char* exifDictionary = "{Exif}";
inline constexpr const char* exifAuxDictionary = "{ExifAux}";
inline constexpr const char* dngDictionary = "{DNG}";
}  // namespace propertyKeys

class ImagePropertySource {
  public:
    virtual ~ImagePropertySource() = default;
    // The properties dictionary, or nothing when the file cannot be read as
    // an image.
    virtual std::optional<Value> copyProperties(const std::filesystem::path& path) const = 0;
};

// Exiv2 for tags, LibRaw for the pixel size and depth of RAW files.
const ImagePropertySource& systemImagePropertySource();

}  // namespace negdev
