// The point lookup, the colour filters, instance labelling and PNG encoding of
// the matte commands, on hand-made buffers.
#include "instance_labels.hpp"
#include "matte_ops.hpp"
#include "matte_png.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <limits>

using namespace scenecue;

namespace {

cv::Mat blank(int w, int h) { return cv::Mat(h, w, CV_8UC1, cv::Scalar(0)); }

// The normalised coordinate of the centre of cell `i` of `n`.
double at(int i, int n) { return (i + 0.5) / n; }

}  // namespace

TEST(MatteSearchRadius, FollowsTheShorterSide) {
    // clang-format off
    struct Case { int w, h, r; };
    for (const Case c : {Case{30, 500, 2}, {35, 35, 2}, {36, 900, 2}, {100, 100, 5}, {300, 100, 5},
                         {215, 215, 11}, {216, 216, 12}, {400, 400, 12}, {1, 1, 2}}) {
        // clang-format on
        EXPECT_EQ(searchRadius(c.w, c.h), c.r) << c.w << "x" << c.h;
    }
}

TEST(MatteForegroundInstance, FindsLabelsOnRingsUpToTheRadius) {
    // Shorter sides 30, 100 and 400 give radii 2, 5 and 12: an object R cells
    // away (straight or on the ring's corner) is found, R + 1 cells away it is not.
    for (int side : {30, 100, 400}) {
        const int R = searchRadius(side, side);
        const int p = side / 2;
        for (auto [dx, dy] : {std::pair{R, 0}, {0, -R}, {R, R}, {-R, R}}) {
            cv::Mat m = blank(side, side);
            m.at<unsigned char>(p + dy, p + dx) = 7;
            auto hit = foregroundInstance(at(p, side), at(p, side), labelView(m));
            ASSERT_TRUE(hit.has_value()) << side << " " << dx << "," << dy;
            EXPECT_EQ(*hit, 7);
            m.setTo(0);
            m.at<unsigned char>(p + dy + (dy > 0) - (dy < 0), p + dx + (dx > 0) - (dx < 0)) = 7;
            EXPECT_FALSE(foregroundInstance(at(p, side), at(p, side), labelView(m)).has_value())
                << side << " beyond " << dx << "," << dy;
        }
    }
}

TEST(MatteForegroundInstance, FirstInReadingOrderWinsOnOneRing) {
    cv::Mat m = blank(100, 100);
    m.at<unsigned char>(50, 48) = 3;  // left of the point, straight-line distance 2
    m.at<unsigned char>(48, 52) = 4;  // upper-right corner of ring 2, farther but on an earlier row
    EXPECT_EQ(foregroundInstance(at(50, 100), at(50, 100), labelView(m)), 4);
    m.at<unsigned char>(49, 49) = 5;  // ring 1 comes before ring 2
    EXPECT_EQ(foregroundInstance(at(50, 100), at(50, 100), labelView(m)), 5);
    m.at<unsigned char>(50, 50) = 6;  // on the point itself
    EXPECT_EQ(foregroundInstance(at(50, 100), at(50, 100), labelView(m)), 6);
}

TEST(MatteForegroundInstance, EdgesAndLimitedCoordinates) {
    cv::Mat m = blank(40, 40);
    m.col(39).setTo(9);  // only the last column
    m.at<unsigned char>(0, 0) = 2;
    EXPECT_EQ(foregroundInstance(1.0, 0.5, labelView(m)), 9);  // x = 1 selects the last column
    EXPECT_EQ(foregroundInstance(limitSelectionCoordinate(7), limitSelectionCoordinate(0.5), labelView(m)), 9);
    EXPECT_EQ(foregroundInstance(limitSelectionCoordinate(-3), limitSelectionCoordinate(-3), labelView(m)), 2);
    EXPECT_EQ(foregroundInstance(limitSelectionCoordinate(std::nan("")), 0.3, labelView(m)), 9);
    // Rings are cut at the buffer's edges without reading outside it.
    cv::Mat lone = blank(40, 40);
    lone.at<unsigned char>(39, 37) = 1;
    EXPECT_EQ(foregroundInstance(1.0, 1.0, labelView(lone)), 1);
    EXPECT_FALSE(foregroundInstance(0.0, 0.0, labelView(lone)).has_value());

    // clang-format off
    struct Case { double in, out; };
    for (const Case c : {Case{-3, 0}, {7, 1}, {0.25, 0.25}, {std::nan(""), 1},
                         {std::numeric_limits<double>::infinity(), 1}, {-std::numeric_limits<double>::infinity(), 0}}) {
        // clang-format on
        EXPECT_EQ(limitSelectionCoordinate(c.in), c.out) << c.in;
    }
}

TEST(MatteForegroundInstance, ReadsFloatAndRejectsOtherFormats) {
    cv::Mat f(20, 20, CV_32FC1, cv::Scalar(0));
    f.at<float>(10, 10) = 2.5f;  // halves away from zero
    EXPECT_EQ(foregroundInstance(at(10, 20), at(10, 20), labelView(f)), 3);
    f.at<float>(10, 10) = 0.4f;  // rounds to background, then the ring search finds nothing
    EXPECT_FALSE(foregroundInstance(at(10, 20), at(10, 20), labelView(f)).has_value());
    f.at<float>(10, 10) = std::nanf("");
    f.at<float>(10, 11) = -4.0f;
    EXPECT_FALSE(foregroundInstance(at(10, 20), at(10, 20), labelView(f)).has_value());

    cv::Mat wide(20, 20, CV_16UC1, cv::Scalar(5));
    EXPECT_FALSE(foregroundInstance(0.5, 0.5, labelView(wide)).has_value());
    EXPECT_FALSE(foregroundInstance(0.5, 0.5, labelView(cv::Mat())).has_value());  // no memory
}

TEST(MatteColourOps, MaximumAndColourControls) {
    cv::Mat a(1, 2, CV_32FC3, cv::Scalar(0.2, 0.9, 0.4));
    cv::Mat b(1, 2, CV_32FC3, cv::Scalar(0.5, 0.1, 0.4));
    cv::Vec3f mx = maximumCompositing(a, b).at<cv::Vec3f>(0, 1);
    EXPECT_FLOAT_EQ(mx[0], 0.5f);
    EXPECT_FLOAT_EQ(mx[1], 0.9f);
    EXPECT_FLOAT_EQ(mx[2], 0.4f);
    EXPECT_THROW(maximumCompositing(a, cv::Mat(2, 2, CV_32FC3)), std::invalid_argument);

    // Contrast about mid-grey; mid-grey itself stays, the ends overshoot until rendered.
    cv::Mat g = (cv::Mat_<float>(1, 4) << 0.0f, 0.25f, 0.5f, 1.0f);
    cv::Mat c = colorControls(g, 0.0, 0.0, 1.35);
    EXPECT_NEAR(c.at<float>(0, 0), -0.175f, 1e-6);
    EXPECT_NEAR(c.at<float>(0, 1), 0.1625f, 1e-6);
    EXPECT_NEAR(c.at<float>(0, 2), 0.5f, 1e-6);
    EXPECT_NEAR(c.at<float>(0, 3), 1.175f, 1e-6);
    cv::Mat r = renderGrey8(c);
    EXPECT_EQ(r.type(), CV_8UC1);
    EXPECT_EQ(r.at<unsigned char>(0, 0), 0);
    EXPECT_EQ(r.at<unsigned char>(0, 1), 41);   // 0.1625 * 255 = 41.4
    EXPECT_EQ(r.at<unsigned char>(0, 2), 128);  // 127.5 rounds up
    EXPECT_EQ(r.at<unsigned char>(0, 3), 255);

    // Saturation 0 turns colour into its luma.
    cv::Mat red(1, 1, CV_32FC3, cv::Scalar(1, 0, 0));
    cv::Vec3f grey = colorControls(red, 0.0, 0.0, 1.0).at<cv::Vec3f>(0, 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(grey[i], 0.2125f, 1e-6);
}

TEST(MatteInstances, ComponentsSpecksAndSplitsByBoxes) {
    // Two separate blobs and a speck.
    cv::Mat fg(100, 200, CV_32FC1, cv::Scalar(0));
    fg(cv::Rect(10, 10, 40, 40)).setTo(0.9);
    fg(cv::Rect(120, 30, 50, 50)).setTo(0.8);
    fg(cv::Rect(90, 90, 2, 2)).setTo(1.0);
    InstanceLabels il = labelForegroundInstances(fg, fg.size(), {});
    EXPECT_EQ(il.count, 2);
    EXPECT_EQ(il.labels.at<unsigned char>(20, 20), 1);
    EXPECT_EQ(il.labels.at<unsigned char>(50, 150), 2);
    EXPECT_EQ(il.labels.at<unsigned char>(90, 90), 0);

    // Two touching objects, one blob: without boxes one instance, with a box each two.
    cv::Mat touching(100, 200, CV_32FC1, cv::Scalar(0));
    touching(cv::Rect(20, 20, 80, 60)).setTo(1.0);
    touching(cv::Rect(100, 20, 80, 60)).setTo(1.0);
    EXPECT_EQ(labelForegroundInstances(touching, touching.size(), {}).count, 1);
    std::vector<DetectedObject> boxes{{"dog", 0.9, cv::Rect2d(0.1, 0.2, 0.4, 0.6)},
                                      {"bicycle", 0.8, cv::Rect2d(0.5, 0.2, 0.4, 0.6)},
                                      {"kite", 0.8, cv::Rect2d(0.0, 0.9, 0.05, 0.1)}};  // off the blob
    InstanceLabels split = labelForegroundInstances(touching, touching.size(), boxes);
    ASSERT_EQ(split.count, 2);
    EXPECT_NE(split.labels.at<unsigned char>(50, 60), split.labels.at<unsigned char>(50, 140));

    // One instance's mask at picture size keeps its own soft values and none of its neighbour.
    cv::Mat soft = touching * 0.9;
    int left = split.labels.at<unsigned char>(50, 60);
    cv::Mat mask = instanceMask(split, soft, left, cv::Size(400, 200));
    EXPECT_EQ(mask.size(), cv::Size(400, 200));
    EXPECT_NEAR(mask.at<float>(100, 120), 0.9f, 1e-5);
    EXPECT_EQ(mask.at<float>(100, 300), 0.0f);
    EXPECT_EQ(mask.at<float>(10, 10), 0.0f);
}

TEST(MatteInstances, ObjectInFrontOfALargerOneKeepsItsCells) {
    // A bicycle-like frame (a horizontal bar and a wheel-like ring) with a dog
    // in front of its left half; the dog's box lies inside the bicycle's box.
    cv::Mat fg(100, 200, CV_32FC1, cv::Scalar(0));
    fg(cv::Rect(20, 20, 160, 8)).setTo(1.0);  // frame bar
    fg(cv::Rect(40, 40, 40, 50)).setTo(1.0);  // dog body, touching the bar by a neck
    fg(cv::Rect(55, 28, 10, 12)).setTo(1.0);  // neck
    fg(cv::Rect(30, 60, 4, 20)).setTo(1.0);   // a strut inside the dog's box,
    fg(cv::Rect(30, 60, 10, 4)).setTo(1.0);   //   joined to the dog only
    std::vector<DetectedObject> boxes{{"bicycle", 0.9, cv::Rect2d(0.05, 0.15, 0.9, 0.8)},
                                      {"dog", 0.6, cv::Rect2d(0.14, 0.35, 0.3, 0.6)}};
    InstanceLabels il = labelForegroundInstances(fg, fg.size(), boxes);
    ASSERT_EQ(il.count, 2);
    const int dog = il.labels.at<unsigned char>(70, 60), bike = il.labels.at<unsigned char>(24, 150);
    EXPECT_NE(dog, bike);
    EXPECT_EQ(il.labels.at<unsigned char>(35, 60), dog);   // the neck, in the dog's box
    EXPECT_EQ(il.labels.at<unsigned char>(24, 60), bike);  // the bar above, outside it
    EXPECT_EQ(il.labels.at<unsigned char>(70, 31), dog);   // the strut stays with what it touches
}

TEST(MatteInstances, SplittingObjectsDropWeakAndDuplicateBoxes) {
    const std::vector<DetectedObject> found{
        {"cat", 0.17, cv::Rect2d(0.16, 0.37, 0.25, 0.56), false},  // too weak
        {"bicycle", 0.40, cv::Rect2d(0.15, 0.22, 0.58, 0.70), true},
        {"dog", 0.26, cv::Rect2d(0.16, 0.37, 0.25, 0.57), false},  // weak but usable for splitting
        {"horse", 0.48, cv::Rect2d(0.0, 0.3, 0.5, 0.4), true},
        {"horse", 0.30, cv::Rect2d(0.0, 0.31, 0.22, 0.2), true},  // inside the stronger horse
        {"cow", 0.45, cv::Rect2d(0.01, 0.3, 0.49, 0.41), true},   // the same box, another name
        {"person", 0.9, cv::Rect2d(0.3, 0.35, 0.1, 0.1), true},   // inside a horse, another class
    };
    std::vector<std::string> kept;
    for (const auto& o : splittingObjects(found)) kept.push_back(o.label);
    EXPECT_EQ(kept, (std::vector<std::string>{"person", "horse", "bicycle", "dog"}));
}

TEST(MatteInstances, LabelBufferKeepsThePicturesAspect) {
    EXPECT_EQ(labelBufferSize({1024, 768}, 512), cv::Size(512, 384));
    EXPECT_EQ(labelBufferSize({300, 1200}, 512), cv::Size(128, 512));
    EXPECT_EQ(labelBufferSize({200, 100}, 512), cv::Size(200, 100));
    EXPECT_EQ(labelBufferSize({5000, 3}, 512), cv::Size(512, 1));
}

TEST(MattePng, GreyEightBitRoundTrips) {
    cv::Mat grey(3, 5, CV_8UC1);
    for (int i = 0; i < 15; ++i) grey.data[i] = static_cast<unsigned char>(i * 17);
    auto png = encodeGreyPng(grey);
    ASSERT_TRUE(png.has_value());
    ASSERT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    cv::Mat back = cv::imdecode(std::vector<unsigned char>(png->begin(), png->end()), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(back.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero(back != grey), 0);
    EXPECT_FALSE(encodeGreyPng(cv::Mat()).has_value());
    EXPECT_FALSE(encodeGreyPng(cv::Mat(2, 2, CV_8UC3)).has_value());
}
