/*
 * Encodes a grey matrix to PNG bytes in memory, giving nothing for unusable input.
 */
#include "matte_png.hpp"

#include "common/png_encode.hpp"

namespace scenecue {

std::optional<std::string> encodeGreyPng(const cv::Mat& grey8) {
    if (grey8.empty() || grey8.type() != CV_8UC1) return std::nullopt;
    common::PngFailure failure = common::PngFailure::none;
    std::string png =
        common::encodePng({grey8.ptr<std::uint8_t>(0), grey8.cols, grey8.rows, 1, grey8.step[0]}, 6, failure);
    // The failure code decides, whatever bytes came back with it.
    if (failure != common::PngFailure::none) return std::nullopt;
    return png;
}

}  // namespace scenecue
