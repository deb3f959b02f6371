// Text: lines are found first with the PP-OCRv4 text detector (ONNX Runtime),
// then each line is read by Tesseract's LSTM recogniser as a single line.
// Whole-page Tesseract misses most text drawn over photographs; a detector
// trained on scene text does not. Tesseract runs with its dictionaries off,
// the counterpart of recognition without language correction.
#include "inference_session.hpp"
#include "network_input.hpp"
#include "scene_platform.hpp"

#include <opencv2/imgproc.hpp>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

namespace scenecue {
namespace {

constexpr const char* kDetector = "text/ppocr_v4_det_infer";
constexpr int kMaximumSide = 960;        // the detector's usual working size limit
constexpr float kPixelThreshold = 0.3f;  // text probability of a pixel
constexpr float kBoxThreshold = 0.6f;    // mean probability of a kept region
constexpr double kUnclipRatio = 1.5;     // regions are grown back to the glyphs' extent
constexpr int kLineHeight = 48;          // small lines are enlarged to this for recognition

std::string tessdataFolder() {
    for (const char* d :
         {"/usr/share/tesseract-ocr/5/tessdata", "/usr/share/tesseract-ocr/4.00/tessdata", "/usr/share/tessdata"}) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(std::filesystem::path(d) / "eng.traineddata", ec)) return d;
    }
    return {};
}

struct TessDeleter {
    void operator()(tesseract::TessBaseAPI* api) const {
        api->End();
        delete api;
    }
};

class DetectedLinesRecognizer final : public TextRecognizer {
  public:
    DetectedLinesRecognizer(std::unique_ptr<InferenceSession> detector, std::string tessdata)
        : detector_(std::move(detector)), tessdata_(std::move(tessdata)) {}

    std::vector<TextObservation> recognize(const cv::Mat& rgb) override {
        std::vector<TextObservation> out;
        for (const cv::Rect& box : findLines(rgb)) {
            auto text = readLine(rgb(box));
            out.push_back({text});
        }
        return out;
    }

  private:
    std::vector<cv::Rect> findLines(const cv::Mat& rgb) {
        double scale = std::min(1.0, double(kMaximumSide) / std::max(rgb.cols, rgb.rows));
        auto round32 = [](double v) { return std::max(32, int(std::lround(v / 32.0)) * 32); };
        int w = round32(rgb.cols * scale), h = round32(rgb.rows * scale);
        cv::Mat resized;
        cv::resize(rgb, resized, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
        // The detector was trained on B, G, R pixels normalised with these means.
        cv::Mat bgr;
        cv::cvtColor(resized, bgr, cv::COLOR_RGB2BGR);
        cv::Mat f;
        bgr.convertTo(f, CV_32F, 1.0 / 255);
        cv::subtract(f, cv::Scalar(0.485, 0.456, 0.406), f);
        cv::divide(f, cv::Scalar(0.229, 0.224, 0.225), f);
        auto input = planarInput(f, f.size());
        const std::int64_t shape[] = {1, 3, h, w};
        std::vector<TensorOutput> prob;
        try {
            prob = detector_->run(input, shape);
        } catch (const InferenceError& e) {
            throw SceneAnalyzerError(e.what());
        }
        if (prob.size() != 1 || prob[0].shape != std::vector<std::int64_t>{1, 1, h, w})
            throw SceneAnalyzerError("the PP-OCR text detector gave a map of unexpected shape");
        cv::Mat map(h, w, CV_32F, prob[0].values.data());
        cv::Mat mask = map > kPixelThreshold;

        std::vector<std::vector<cv::Point>> contours;
        cv::findContours(mask, contours, cv::RETR_LIST, cv::CHAIN_APPROX_SIMPLE);
        double sx = double(rgb.cols) / w, sy = double(rgb.rows) / h;
        std::vector<cv::Rect> lines;
        for (const auto& c : contours) {
            cv::RotatedRect rr = cv::minAreaRect(c);
            if (std::min(rr.size.width, rr.size.height) < 3) continue;
            cv::Rect r = cv::boundingRect(c) & cv::Rect(0, 0, w, h);
            cv::Mat inside = cv::Mat::zeros(r.size(), CV_8U);
            std::vector<std::vector<cv::Point>> shifted{c};
            for (auto& p : shifted[0]) p -= r.tl();
            cv::fillPoly(inside, shifted, cv::Scalar(255));
            if (cv::mean(map(r), inside)[0] < kBoxThreshold) continue;
            double area = rr.size.area(), perimeter = 2.0 * (rr.size.width + rr.size.height);
            double grow = perimeter > 0 ? area * kUnclipRatio / perimeter : 0;
            rr.size.width += float(2 * grow);
            rr.size.height += float(2 * grow);
            cv::Rect2f g = rr.boundingRect2f();
            cv::Rect box(int(std::floor(g.x * sx)), int(std::floor(g.y * sy)), int(std::ceil(g.width * sx)),
                         int(std::ceil(g.height * sy)));
            box &= cv::Rect(0, 0, rgb.cols, rgb.rows);
            if (box.width >= 4 && box.height >= 4) lines.push_back(box);
        }
        // Reading order: top to bottom, then left to right within a row of text.
        std::sort(lines.begin(), lines.end(), [](const cv::Rect& a, const cv::Rect& b) {
            int ca = a.y + a.height / 2, cb = b.y + b.height / 2;
            if (std::abs(ca - cb) > std::min(a.height, b.height) / 2) return ca < cb;
            return a.x < b.x;
        });
        return lines;
    }

    // Tesseract takes longer to start than to read a line, so it starts only
    // when the detector has found one.
    tesseract::TessBaseAPI& tesseract() {
        if (tess_) return *tess_;
        std::unique_ptr<tesseract::TessBaseAPI, TessDeleter> tess(new tesseract::TessBaseAPI);
        std::vector<std::string> names{"load_system_dawg",        "load_freq_dawg",   "load_punc_dawg",
                                       "load_number_dawg",        "load_bigram_dawg", "load_unambig_dawg",
                                       "tessedit_ambigs_training"};
        std::vector<std::string> values(names.size(), "0");
        // The character ambiguity table serves only the legacy classifier's
        // dictionary checks, yet its sorted loading is a large share of the
        // start; the training switch is the one way to skip it, and it is
        // turned off again before anything is recognised.
        values.back() = "1";
        if (tess->Init(tessdata_.c_str(), "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0 ||
            !tess->SetVariable("tessedit_ambigs_training", "0"))
            throw SceneAnalyzerError("Tesseract could not load its English data from " + tessdata_);
        tess->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
        tess->SetVariable("debug_file", "/dev/null");
        tess_ = std::move(tess);
        return *tess_;
    }

    std::optional<RecognizedText> readLine(const cv::Mat& crop) {
        // Coloured text on a background of similar brightness (yellow on
        // white) vanishes in a plain grey conversion; the channel with the
        // most contrast inside the line keeps it.
        cv::Mat grey;
        cv::cvtColor(crop, grey, cv::COLOR_RGB2GRAY);
        std::vector<cv::Mat> channels;
        cv::split(crop, channels);
        cv::Scalar mean, deviation;
        cv::meanStdDev(grey, mean, deviation);
        double best = deviation[0];
        for (const auto& c : channels) {
            cv::meanStdDev(c, mean, deviation);
            if (deviation[0] > best * 1.2) {
                best = deviation[0];
                grey = c;
            }
        }
        if (grey.rows < kLineHeight) {
            double f = double(kLineHeight) / grey.rows;
            cv::resize(grey, grey, cv::Size(), f, f, cv::INTER_CUBIC);
        }
        int pad = grey.rows / 4 + 2;
        cv::copyMakeBorder(grey, grey, pad, pad, pad, pad, cv::BORDER_REPLICATE);
        auto& tess = tesseract();
        tess.SetImage(grey.data, grey.cols, grey.rows, 1, static_cast<int>(grey.step));
        tess.SetSourceResolution(300);  // no "invalid resolution" warning on standard error
        if (tess.Recognize(nullptr) != 0) return std::nullopt;
        std::unique_ptr<char[]> text(tess.GetUTF8Text());
        if (!text) return std::nullopt;
        RecognizedText r;
        r.string = text.get();
        r.confidence = std::clamp(tess.MeanTextConf() / 100.0f, 0.0f, 1.0f);
        return r;
    }

    std::unique_ptr<InferenceSession> detector_;
    std::string tessdata_;
    std::unique_ptr<tesseract::TessBaseAPI, TessDeleter> tess_;
};

}  // namespace

std::unique_ptr<TextRecognizer> makeTextRecognizer() {
    std::unique_ptr<InferenceSession> detector;
    try {
        detector = InferenceSession::open(kDetector, "the PP-OCR text detector");
    } catch (const InferenceError& e) {
        throw SceneAnalyzerError(e.what());
    }
    std::string data = tessdataFolder();
    if (data.empty())
        throw SceneAnalyzerError("Tesseract's English data (eng.traineddata of tesseract-ocr-eng) is not installed");
    return std::make_unique<DetectedLinesRecognizer>(std::move(detector), std::move(data));
}

}  // namespace scenecue
