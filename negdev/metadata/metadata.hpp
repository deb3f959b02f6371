// The flat metadata record of a photograph, built from the image properties
// of the first image in the file.
#pragma once

#include "values.hpp"

#include "common/raw_extensions.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace negdev {

class ImagePropertySource;

using common::rawExtensions;
bool isRawFile(const std::filesystem::path& path);

// Never fails; an unreadable file gives the five-key record. Rendered sizes
// above 0 replace the stored pixel size.
nlohmann::json imageMetadata(const std::filesystem::path& input, std::int64_t renderedWidth,
                             std::int64_t renderedHeight);
// The same over a chosen property source (tests pass a double).
nlohmann::json imageMetadata(const std::filesystem::path& input, std::int64_t renderedWidth,
                             std::int64_t renderedHeight, const ImagePropertySource& source);

// (monochromeSource, monochromeDetection).
std::pair<bool, std::string> monochromeDetection(const Value& properties, const std::string& make,
                                                 const std::string& model, bool isRaw);

// "24–70 mm f/2.8" from a lens-info array (focal range, aperture range); absent when unusable.
std::optional<std::string> lensSpecificationText(const Value* lensInfo);

}  // namespace negdev
