// The matte commands over an injected platform and decoder, so that tests can
// run them with doubles; mattes.hpp binds them to the real ones.
#pragma once

#include "records.hpp"
#include "segmentation_platform.hpp"

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace scenecue {

using PictureDecoder = std::function<std::optional<cv::Mat>(const std::string& path)>;

AISubjectMatteOutput subjectMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                  const std::string& inputPath, const std::string& outputPath);
AISubjectMatteOutput personMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                 const std::string& inputPath, const std::string& outputPath);
AISubjectMatteOutput foregroundInstanceMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                             const std::string& inputPath, const std::string& outputPath,
                                             double normalizedX, double normalizedY);

// The people mask before its colour controls (CV_32FC1, 0...1, `pictureSize`),
// or empty when no person is found: the person probability, kept to the
// person boxes the detector accepts when there is a detector, with specks below 0.1 % of
// the picture dropped; around each person whose outline the foreground mask
// confirms, the foreground mask's sharper edge replaces the coarse one (inside, the larger
// of the two counts, so that patterned clothes keep no holes).
cv::Mat personMask(const cv::Mat& personProbability, const cv::Mat& foregroundProbability, bool hasDetector,
                   const std::vector<DetectedObject>& objects, cv::Size pictureSize);

}  // namespace scenecue
