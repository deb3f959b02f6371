// Reads a written video back with FFmpeg: container and stream facts, and
// chosen frames decoded to 8-bit RGB.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace duoreel_test {

struct VideoInfo {
    int width = 0, height = 0;
    int timeBaseNum = 0, timeBaseDen = 0;
    int profile = -1;
    int colorPrimaries = 0, colorTransfer = 0, colorMatrix = 0;
    std::string codec;
    std::vector<std::int64_t> pts, dts;
    std::vector<bool> key;
    std::map<std::string, std::string> formatTags;
};

VideoInfo probeVideo(const std::string& path);

struct RGBFrame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    std::array<int, 3> at(int x, int y) const {
        const std::uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
        return {p[0], p[1], p[2]};
    }
};

// Frames by presentation index; frames not asked for are skipped.
std::map<int, RGBFrame> decodeFrames(const std::string& path, const std::set<int>& which);

}  // namespace duoreel_test
