// Models come from the model store (scripts/models/isnet.sh, selfie.sh) and
// run on ONNX Runtime (inference_session.hpp):
//   mattes/isnet-384  ISNet general-use foreground segmentation, 384x384
//                     input (x - 128) / 256 in R G B, sigmoid output;
//   mattes/selfie     MediaPipe selfie segmentation, 256x256 input x / 255.
// Object boxes (people gating, splitting touching objects) come from the COCO
// detector of the scene analysis when it is part of the build.
#include "segmentation_platform.hpp"

#include "inference_session.hpp"
#include "model_store.hpp"
#include "network_input.hpp"

#if __has_include("object_detection.hpp")
#include "object_detection.hpp"
#define SCENECUE_MATTES_HAVE_DETECTOR 1
#endif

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

cv::Mat singlePlane(std::vector<TensorOutput>& outputs, int side) {
    if (outputs.size() != 1 || outputs[0].values.size() != static_cast<std::size_t>(side) * side)
        throw SegmentationError("unexpected model output shape");
    cv::Mat m(side, side, CV_32F, outputs[0].values.data());
    cv::Mat out;
    cv::min(cv::max(m, 0.0), 1.0, out);  // also copies out of the network's buffer
    return out;
}

class ModelSegmentationPlatform final : public SegmentationPlatform {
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
            if (!isnet_) isnet_ = InferenceSession::open("mattes/isnet-384", "the ISNet network");
            auto input = planarInput(rgb, cv::Size(kIsnetSide, kIsnetSide), 1.0 / 256.0, cv::Scalar(128, 128, 128));
            const std::int64_t shape[] = {1, 3, kIsnetSide, kIsnetSide};
            auto outputs = isnet_->run(input, shape, {"output"});
            return singlePlane(outputs, kIsnetSide);
        });
        foregroundInput_ = rgb;  // holds the buffer, so its address cannot be reused by another picture
        return foreground_;
    }

    cv::Mat personProbability(const cv::Mat& rgb) override {
        return translatingErrors("selfie person segmentation", [&] {
            if (!selfie_) selfie_ = InferenceSession::open("mattes/selfie", "the selfie segmentation network");
            auto input = planarInput(rgb, cv::Size(kSelfieSide, kSelfieSide), 1.0 / 255.0);
            const std::int64_t shape[] = {1, 3, kSelfieSide, kSelfieSide};
            auto outputs = selfie_->run(input, shape);
            return singlePlane(outputs, kSelfieSide);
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
    std::unique_ptr<InferenceSession> isnet_;
    std::unique_ptr<InferenceSession> selfie_;
#ifdef SCENECUE_MATTES_HAVE_DETECTOR
    std::unique_ptr<ObjectDetector> detector_;
#endif
    cv::Mat foreground_;
    cv::Mat foregroundInput_;
};

}  // namespace

std::unique_ptr<SegmentationPlatform> makeModelSegmentationPlatform() {
    return std::make_unique<ModelSegmentationPlatform>();
}

}  // namespace scenecue
