/*
 * Goes from an image path to the labels, text lines and face count to report. Both analyzeImage
 * overloads go through analyzeDecoded, which decodes the picture, runs the analyzer and hands its
 * observations to selectAnalysis. Selection takes observations in the order given, so once a limit
 * is reached the later ones are lost.
 */
#include "scene_analysis.hpp"

#include "image_platform.hpp"
#include "scene_platform.hpp"
#include "text_rules.hpp"

#include <unordered_set>

namespace scenecue {
namespace {

constexpr double kCurveMinimumPrecision = 0.1;
constexpr double kCurveRecall = 0.8;
constexpr float kMinimumConfidenceWithoutCurve = 0.035f;
constexpr std::size_t kMaximumLabels = 28;
constexpr double kFaceLabelConfidence = 0.98;
constexpr float kMinimumTextConfidence = 0.22f;
constexpr std::size_t kMinimumTextLength = 2;
constexpr std::size_t kMaximumTextLines = 24;

}  // namespace

AIAnalyzeOutput selectAnalysis(const SceneObservations& obs) {
    AIAnalyzeOutput out;
    std::unordered_set<std::string> seenLabels;
    for (const auto& c : obs.classifications) {
        if (out.labels.size() >= kMaximumLabels) break;
        std::string id = trimWhitespaceAndNewlines(c.identifier);
        if (id.empty()) continue;
        // A class with a curve is judged by that curve alone, so it may pass below 0.035; the
        // fixed floor applies only to classes without one.
        bool accepted = c.meetsPrecisionAtRecall ? c.meetsPrecisionAtRecall(kCurveMinimumPrecision, kCurveRecall)
                                                 : c.confidence >= kMinimumConfidenceWithoutCurve;
        if (!accepted) continue;
        // Only accepted labels get here, so a rejected one does not block a later repeat; the
        // first accepted spelling and confidence are kept.
        if (!seenLabels.insert(canonicalKey(lowercased(id))).second) continue;
        out.labels.push_back({id, static_cast<double>(c.confidence)});
    }

    out.faceCount = obs.faceCount;
    // Added after the loop and outside its limit, so 28 labels and this one make 29.
    if (obs.faceCount == 1) out.labels.push_back({"face person portrait", kFaceLabelConfidence});
    else if (obs.faceCount >= 2) out.labels.push_back({"faces people group portrait", kFaceLabelConfidence});

    std::unordered_set<std::string> seenTexts;
    for (const auto& t : obs.texts) {
        if (out.text.size() >= kMaximumTextLines) break;
        if (!t.best || t.best->confidence < kMinimumTextConfidence) continue;
        std::string s = trimWhitespaceAndNewlines(t.best->string);
        if (characterCount(s) < kMinimumTextLength) continue;
        if (!seenTexts.insert(canonicalKey(lowercased(s))).second) continue;
        out.text.push_back(std::move(s));
    }
    return out;
}

namespace {

template <class GetAnalyzer>
AIAnalyzeOutput analyzeDecoded(const std::string& path, GetAnalyzer getAnalyzer) {
    auto picture = loadPicture(path);
    if (!picture) throw AnalysisError("Apple Vision could not decode the local thumbnail.\n");
    SceneObservations obs;
    try {
        // The analyzer is obtained inside the try block, so a failure to create it is reported
        // like a failed run, and after decoding, so an undecodable picture never causes one to be
        // created.
        obs = getAnalyzer().perform(*picture);
    } catch (const std::exception& e) {
        // SceneAnalyzerError, or a library's own error; OpenCV's descriptions
        // (also quoted inside SceneAnalyzerError) end in a line feed of their own.
        std::string why = e.what();
        while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
        throw AnalysisError("Apple Vision analysis failed: " + why + "\n");
    }
    return selectAnalysis(obs);
}

}  // namespace

AIAnalyzeOutput analyzeImage(const std::string& path, SceneAnalyzer& analyzer) {
    return analyzeDecoded(path, [&]() -> SceneAnalyzer& { return analyzer; });
}

AIAnalyzeOutput analyzeImage(const std::string& path) {
    // Declared outside the lambda so that the object outlives the reference the lambda returns.
    std::unique_ptr<SceneAnalyzer> analyzer;
    return analyzeDecoded(path, [&]() -> SceneAnalyzer& {
        analyzer = makeSceneAnalyzer();
        return *analyzer;
    });
}

}  // namespace scenecue
