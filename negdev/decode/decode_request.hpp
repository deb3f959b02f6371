// The checked arguments of "decode", as the command line hands them over.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>

namespace negdev {

struct DecodeRequest {
    std::filesystem::path input;
    std::filesystem::path tiffOutput;
    std::filesystem::path previewOutput;
    std::filesystem::path metadataOutput;
    // Absent when the argument was missing or did not parse as a float.
    std::optional<float> neutralTemperatureOverride;
    std::optional<float> neutralTintOverride;
    // Always a JSON object (empty when no corrections argument was given).
    nlohmann::json corrections = nlohmann::json::object();
};

// Decodes the RAW file into the preview, the working TIFF and the metadata
// file. Throws NegdevError, PlatformError or another std::exception whose
// what() is the description to print.
void decodeRaw(const DecodeRequest& request);

}  // namespace negdev
