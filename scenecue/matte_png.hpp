// PNG bytes of an 8-bit grey matte (libpng, in memory, so the file itself can
// be written atomically afterwards).
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <string>

namespace scenecue {

// CV_8UC1 in; nothing when the image is empty, of another type, or libpng fails.
std::optional<std::string> encodeGreyPng(const cv::Mat& grey8);

}  // namespace scenecue
