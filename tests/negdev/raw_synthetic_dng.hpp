// Synthetic camera RAW files for tests, the demo and the benchmark: a DNG
// holding a Bayer mosaic (or a monochrome sensor's linear raw) sampled from a
// generated scene, with the colour data a real camera writes.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace negdev::synth {

struct DngOptions {
    int width = 600;
    int height = 400;
    // A monochrome sensor: one linear raw plane, no colour filter array.
    bool monochrome = false;
    std::string make = "VX Synthetic";
    std::string model = "Mosaic 1";
    double iso = 100;
    int orientation = 1;
    // Camera response to the scene's white; the camera's white balance.
    std::array<double, 3> asShotNeutral{0.42, 1.0, 0.68};
    // XYZ to camera colour matrix (row-major), as in the DNG ColorMatrix1 tag
    // (a typical full-frame sensor's D65 matrix).
    std::array<double, 9> colorMatrix{0.4716, 0.0603, -0.0830, -0.7798, 1.5474, 0.2480, -0.1496, 0.1937, 0.6651};
    // Standard deviation of added sensor noise, in raw units of a 14-bit range.
    double noise = 0;
    std::uint32_t seed = 1;
    // Exif lens data, written when lensModel is not empty.
    std::string lensModel;
    double focalLength = 0;
    double fNumber = 0;
    // Store the mosaic as lossless JPEG tiles (DNG compression 7), as cameras
    // and converters usually do, instead of uncompressed.
    bool losslessJpeg = false;
    // The scene in linear sRGB at (u, v) in 0..1 × 0..1; sceneColor when unset.
    std::function<std::array<double, 3>(double u, double v)> scene;
};

// Writes the DNG; throws std::runtime_error when the file cannot be written.
void writeDng(const std::filesystem::path& path, const DngOptions& options);

// The scene in linear sRGB at a position in 0..1 × 0..1 (patches, ramps, edges).
std::array<double, 3> sceneColor(double u, double v);

}  // namespace negdev::synth
