// Models come from the model store (scripts/models/isnet.sh, selfie.sh):
//   mattes/isnet-384.vxnet ISNet general-use foreground segmentation, 384x384
//                          input (x - 128) / 256 in R G B, sigmoid output, as a
//                          mapped network (a store filled before it existed
//                          has only mattes/isnet-384.onnx, which is imported);
//   mattes/selfie.pb       MediaPipe selfie segmentation, 256x256 input x / 255.
// Object boxes (people gating, splitting touching objects) come from the COCO
// detector of the scene analysis when it is part of the build.
#include "segmentation_platform.hpp"

#include "mapped_network.hpp"
#include "model_store.hpp"

#if __has_include("object_detection.hpp")
#include "object_detection.hpp"
#define SCENECUE_MATTES_HAVE_DETECTOR 1
#endif

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/saliency.hpp>

#include <optional>

namespace scenecue {

namespace {

constexpr int kIsnetSide = 384;
constexpr int kSelfieSide = 256;
// The attention heat map's fixed size (the platform's own saliency maps are 68x68).
constexpr int kHeatMapSide = 68;

template <class F>
auto translatingErrors(const char* what, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const SegmentationError&) {
        throw;
    } catch (const cv::Exception& e) {
        throw SegmentationError(std::string(what) + ": " + e.err);
    } catch (const std::exception& e) {
        throw SegmentationError(std::string(what) + ": " + e.what());
    }
}

cv::Mat singlePlane(const cv::Mat& blob, int side) {
    if (blob.total() != static_cast<std::size_t>(side) * side || blob.depth() != CV_32F)
        throw SegmentationError("unexpected model output shape");
    cv::Mat m(side, side, CV_32F, const_cast<float*>(blob.ptr<float>()));
    cv::Mat out;
    cv::min(cv::max(m, 0.0), 1.0, out);  // also copies out of the network's buffer
    return out;
}

MappedNetwork loadIsnet() {
    if (auto mapped = findModelFile("mattes/isnet-384.vxnet")) return readMappedNetwork(*mapped);
    return {nullptr, cv::dnn::readNetFromONNX(requireModelFile("mattes/isnet-384.onnx").string())};
}

class OpenCvSegmentationPlatform final : public SegmentationPlatform {
  public:
    cv::Mat attentionSaliency(const cv::Mat& rgb) override {
        return translatingErrors("saliency", [&] {
            cv::Mat grey, small, map;
            cv::cvtColor(rgb, grey, cv::COLOR_RGB2GRAY);
            cv::resize(grey, small, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
            auto sr = cv::saliency::StaticSaliencySpectralResidual::create();
            if (!sr->computeSaliency(small, map) || map.empty()) return cv::Mat();
            map.convertTo(map, CV_32F);
            cv::resize(map, map, cv::Size(kHeatMapSide, kHeatMapSide), 0, 0, cv::INTER_AREA);
            double lo = 0, hi = 0;
            cv::minMaxLoc(map, &lo, &hi);
            if (!(hi > 0)) return cv::Mat(kHeatMapSide, kHeatMapSide, CV_32F, cv::Scalar(0));
            return cv::Mat(map / hi);
        });
    }

    cv::Mat foregroundProbability(const cv::Mat& rgb) override {
        if (!foreground_.empty() && rgb.data == foregroundInput_.data && rgb.size() == foregroundInput_.size())
            return foreground_;
        foreground_ = translatingErrors("ISNet foreground segmentation", [&] {
            if (!isnet_) isnet_ = loadIsnet();
            cv::Mat blob = cv::dnn::blobFromImage(rgb, 1.0 / 256.0, cv::Size(kIsnetSide, kIsnetSide),
                                                  cv::Scalar(128, 128, 128), false, false);
            isnet_->net.setInput(blob);
            return singlePlane(isnet_->net.forward("output"), kIsnetSide);
        });
        foregroundInput_ = rgb;  // holds the buffer, so its address cannot be reused by another picture
        return foreground_;
    }

    cv::Mat personProbability(const cv::Mat& rgb) override {
        return translatingErrors("selfie person segmentation", [&] {
            if (!selfie_) selfie_ = cv::dnn::readNetFromTensorflow(requireModelFile("mattes/selfie.pb").string());
            cv::Mat blob = cv::dnn::blobFromImage(rgb, 1.0 / 255.0, cv::Size(kSelfieSide, kSelfieSide), cv::Scalar(),
                                                  false, false);
            selfie_->setInput(blob);
            return singlePlane(selfie_->forward(), kSelfieSide);
        });
    }

#ifdef SCENECUE_MATTES_HAVE_DETECTOR
    bool hasObjectDetector() const override { return true; }

    std::vector<DetectedObject> detectObjects(const cv::Mat& rgb) override {
        return translatingErrors("COCO object detection", [&] {
            if (!detector_) detector_ = std::make_unique<ObjectDetector>();
            std::vector<DetectedObject> out;
            const double w = rgb.cols, h = rgb.rows;
            // Weaker detections come along marked as not accepted: splitting
            // touching objects may use them, finding people does not.
            for (const auto& d : detector_->detect(rgb, 0.2f)) {
                out.push_back({d.label, d.confidence,
                               cv::Rect2d(d.box.x / w, d.box.y / h, d.box.width / w, d.box.height / h),
                               d.confidence >= cocoOperatingThreshold(d.classIndex)});
            }
            return out;
        });
    }
#else
    bool hasObjectDetector() const override { return false; }

    std::vector<DetectedObject> detectObjects(const cv::Mat&) override { return {}; }
#endif

  private:
    std::optional<MappedNetwork> isnet_;
    std::optional<cv::dnn::Net> selfie_;
#ifdef SCENECUE_MATTES_HAVE_DETECTOR
    std::unique_ptr<ObjectDetector> detector_;
#endif
    cv::Mat foreground_;
    cv::Mat foregroundInput_;
};

}  // namespace

std::unique_ptr<SegmentationPlatform> makeOpenCvSegmentationPlatform() {
    return std::make_unique<OpenCvSegmentationPlatform>();
}

}  // namespace scenecue
