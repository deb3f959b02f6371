// Picture decoding shared by the analysis and matte commands: the first image
// of a still-image file, as stored (no orientation applied), as 8-bit RGB.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace scenecue {

// CV_8UC3 in R, G, B order, width x height of the file's first image. Grey
// pictures are widened to RGB, deeper ones scaled to 8 bits, and an alpha
// channel is dropped after flattening onto black (what premultiplied pixels
// show). Gives nothing when the file is missing or cannot be decoded.
std::optional<cv::Mat> loadPicture(const std::string& path);

}  // namespace scenecue
