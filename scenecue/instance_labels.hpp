// Foreground instances from a foreground-probability map: a label buffer
// (0 = background, 1...n = objects) and the soft mask of one object at the
// picture's resolution.
#pragma once

#include "segmentation_platform.hpp"

#include <opencv2/core.hpp>

#include <vector>

namespace scenecue {

struct InstanceLabels {
    cv::Mat labels;  // CV_8UC1
    int count = 0;   // labels run 1...count
};

// The label buffer's size for a picture: the picture's aspect ratio with the
// longer side at most `longSide` pixels (at least 1 x 1).
cv::Size labelBufferSize(cv::Size picture, int longSide);

// Detections confident enough to split a part, strongest first, without the
// weaker of two boxes that cover the same thing (intersection over union from
// 0.5, or the smaller lying 80 % inside a box of the same class): the detector
// often names one object twice ("dog" and "cat" on one box).
std::vector<DetectedObject> splittingObjects(std::vector<DetectedObject> objects, double minConfidence = 0.25);

// Thresholds `foreground` (CV_32FC1, any size, 0...1) at 0.5 after resizing
// it to `size`, and labels its 8-connected parts, dropping specks smaller than
// `minArea` cells. A part that holds two or more of `objects` (normalised
// boxes, a tenth of each at least on that part) is split between them: a cell goes to the
// smallest box it lies in, cells outside every box to the nearest box, and a
// fragment cut off from its piece's main body to the piece it touches most.
// At most 255 labels, the largest parts first when there are more.
InstanceLabels labelForegroundInstances(const cv::Mat& foreground, cv::Size size,
                                        const std::vector<DetectedObject>& objects, int minArea = 16);

// The soft mask (CV_32FC1, 0...1) of instance `label` at `pictureSize`: the
// foreground probability inside that instance's cells, widened by a cell so
// that the soft edge is kept, never reaching into another instance.
cv::Mat instanceMask(const InstanceLabels& instances, const cv::Mat& foreground, int label, cv::Size pictureSize);

}  // namespace scenecue
