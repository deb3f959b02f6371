// Export jobs and working sources written for a test.
#pragma once

#include "run_process.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fixture {

// A w x h source with a deterministic pattern that has colour, edges and noise.
inline std::string sourceBytes(int w, int h) {
    std::string bytes(static_cast<size_t>(w) * h * 6, '\0');
    uint32_t state = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            const uint16_t noise = static_cast<uint16_t>(state >> 22);
            const uint16_t rgb[3] = {static_cast<uint16_t>((x * 65535) / (w > 1 ? w - 1 : 1)),
                                     static_cast<uint16_t>(((x / 3 + y / 3) % 2) ? 52000 : 9000 + noise),
                                     static_cast<uint16_t>((y * 65535) / (h > 1 ? h - 1 : 1))};
            std::memcpy(&bytes[(static_cast<size_t>(y) * w + x) * 6], rgb, 6);
        }
    return bytes;
}

// Parameter block: output w x h, image rectangle = canvas; affine identity
// (chain = false) or the full chain with a small rotation and lens (chain = true).
inline std::vector<double> params(int w, int h, bool chain = false) {
    std::vector<double> p(46, 0.0);
    p[0] = w, p[1] = h, p[2] = w, p[3] = h;
    p[6] = 1, p[9] = 1;
    p[12] = w, p[13] = h;
    p[14] = 40;
    if (chain) {
        p[19] = 1;
        p[20] = w, p[21] = h;
        p[22] = 0.05, p[23] = 0.04, p[24] = 0.9, p[25] = 0.9;
        p[26] = 0.99939083, p[27] = 0.0348995, p[28] = 1.02;
        p[42] = 1, p[43] = 0.02, p[44] = -0.01, p[45] = 1;
    }
    return p;
}

// A mono mix weighted 0.3 / 0.5 / 0.2 on an n = 3 lattice, and a gentle S curve.
inline nlohmann::json job(const std::vector<double>& p, const std::string& input, const std::string& output) {
    nlohmann::json spectral = nlohmann::json::array();
    for (int r = 0; r < 3; ++r)
        for (int g = 0; g < 3; ++g)
            for (int b = 0; b < 3; ++b) spectral.push_back((0.3 * r + 0.5 * g + 0.2 * b) * 127.5);
    nlohmann::json tone = nlohmann::json::array();
    for (int k = 0; k < 17; ++k) {
        double t = k / 16.0;
        tone.push_back(255.0 * t * t * (3 - 2 * t));
    }
    return {{"params", p}, {"spectral", spectral}, {"tone", tone}, {"input", input}, {"output", output}};
}

inline void writeJob(const std::filesystem::path& path, const nlohmann::json& j) {
    testsupport::writeBytes(path, j.dump());
}

inline std::vector<float> floats(const std::string& bytes) {
    std::vector<float> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

}  // namespace fixture
