/*
 * Carries out three commands that each write a grey mask as a PNG: the picture's subject, its
 * people, or the object at a given point. Each decodes the picture, asks the segmentation platform
 * for its maps, combines them into one soft mask and passes that to a common last step that
 * renders, encodes and saves. A table of sentences chosen per command travels along, so that a
 * failure at a stage is reported as a MatteError in that command's words. Platform and decoder are
 * parameters of the working functions; the generate functions at the end fill in the real ones.
 */
#include "matte_commands.hpp"

#include "image_platform.hpp"
#include "instance_labels.hpp"
#include "matte_ops.hpp"
#include "matte_png.hpp"
#include "mattes.hpp"

#include "common/atomic_file.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <exception>
#include <future>
#include <system_error>
#include <utility>

namespace scenecue {

MatteError::~MatteError() = default;

namespace {

constexpr double kSubjectContrast = 1.35;
constexpr double kPeopleContrast = 1.18;
// Longer side of the instance-label buffer.
constexpr int kLabelLongSide = 512;
// A person or object smaller than this share of the picture is a speck.
constexpr double kMinPersonShare = 0.001;
// How much a person box is widened on each side before it limits the mask.
constexpr double kPersonBoxMargin = 0.05;
// Agreement (intersection over union) above which the foreground edge is trusted.
constexpr double kEdgeAgreement = 0.6;

// `failed` and `save` are beginnings of a sentence, to which the cause and a line end are added.
// The other messages are complete and carry their own line end, while `engine` is no message but
// goes into the command's output.
struct Messages {
    const char* decode;
    const char* failed;
    const char* noResult;
    const char* render;
    const char* encode;
    const char* save;
    const char* engine;
};

const Messages kSubject{
    "Apple Vision could not decode the local bokeh proxy.\n",
    "Apple Vision subject analysis failed: ",
    "Apple Vision did not find a usable subject matte.\n",
    "Apple Vision could not render the subject matte.\n",
    "Apple Vision could not encode the subject matte.\n",
    "Apple Vision could not save the subject matte: ",
    "Apple Vision saliency",
};

const Messages kPeople{
    "Apple Vision could not decode the local people-selection proxy.\n",
    "Apple Vision people selection failed: ",
    "Apple Vision did not find a person in this photograph.\n",
    "Apple Vision could not render the people mask.\n",
    "Apple Vision could not encode the people mask.\n",
    "Apple Vision could not save the people mask: ",
    "Apple Vision person segmentation",
};

const Messages kObject{
    "Apple Vision could not decode the local object-selection proxy.\n",
    "Apple Vision object selection failed: ",
    "No separable foreground object was found at that point. Click directly on the object and try again.\n",
    "Apple Vision could not render the selected object mask.\n",
    "Apple Vision could not encode the selected object mask.\n",
    "Apple Vision could not save the selected object mask: ",
    "Apple Vision foreground instances",
};

[[noreturn]] void fail(const std::string& message) { throw MatteError(message); }

// A decoder that throws, one that returns nothing and one that returns an empty picture or another
// pixel type than 8-bit with three channels all end in the same sentence.
cv::Mat decodeOrFail(const PictureDecoder& decode, const std::string& path, const Messages& m) {
    std::optional<cv::Mat> picture;
    try {
        picture = decode(path);
    } catch (const std::exception&) {
        picture.reset();
    }
    if (!picture || picture->empty() || picture->type() != CV_8UC3) fail(m.decode);
    return *picture;
}

// Runs the platform's requests; their failures become the command's sentence.
template <class F>
auto request(const Messages& m, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const MatteError&) {
        // Already a finished sentence, such as the "no result" raised inside `f`; it must not get
        // the `failed` beginning put in front of it.
        throw;
    } catch (const cv::Exception& e) {
        // `err` is the bare description, without the source position that OpenCV adds to what().
        fail(m.failed + e.err + "\n");
    } catch (const std::exception& e) {
        fail(m.failed + std::string(e.what()) + "\n");
    }
}

// Runs `first` on a second thread and `second` on this one: the models run
// side by side, and their loading, which uses one core, overlaps. A failure
// is reported as running them in this order would meet it first.
template <class First, class Second>
auto concurrently(First first, Second second) {
    auto a = std::async(std::launch::async, std::move(first));
    std::exception_ptr failure;
    // Needs a result type that can be default-constructed, because the value is assigned inside
    // the try block.
    decltype(second()) b{};
    try {
        b = second();
    } catch (...) {
        // Held back until the other thread is done. get() below rethrows a failure of `first`,
        // which therefore wins if both fail: when no person is found and the foreground network
        // fails too, the user reads that no person was found.
        failure = std::current_exception();
    }
    auto ra = a.get();
    if (failure) std::rethrow_exception(failure);
    return std::make_pair(std::move(ra), std::move(b));
}

// Rendering, encoding and saving each have their own sentence. The size reported is that of the
// mask as written, which need not be the picture's.
AISubjectMatteOutput finish(const cv::Mat& mask, const std::string& outputPath, const Messages& m) {
    cv::Mat grey;
    try {
        grey = renderGrey8(mask);
    } catch (const std::exception&) {
        grey.release();
    }
    if (grey.empty()) fail(m.render);
    std::optional<std::string> png = encodeGreyPng(grey);
    if (!png) fail(m.encode);
    try {
        // Replaces the output in one step, so a failed save does not leave a half-written PNG
        // under that name.
        common::writeFileAtomically(outputPath, *png);
    } catch (const std::system_error& e) {
        fail(m.save + e.code().message() + "\n");
    }
    AISubjectMatteOutput out;
    out.width = grey.cols;
    out.height = grey.rows;
    out.engine = m.engine;
    return out;
}

// When the sizes already agree the result shares its pixels with the argument, so callers must not
// write into it. Otherwise shrinking averages over areas and enlarging interpolates.
cv::Mat resized(const cv::Mat& m, cv::Size size) {
    if (m.size() == size) return m;
    cv::Mat out;
    cv::resize(m, out, size, 0, 0, size.area() < m.size().area() ? cv::INTER_AREA : cv::INTER_LINEAR);
    return out;
}

}  // namespace

// Takes each sufficiently large connected region of person probability and gives it the sharper
// foreground edge where the two maps agree, else its own coarse one. Returns an empty matrix when
// no region is large enough. With a detector present but no accepted person box, that is the
// result too, since the probability is then zero everywhere.
cv::Mat personMask(const cv::Mat& personProbability, const cv::Mat& foregroundProbability, bool hasDetector,
                   const std::vector<DetectedObject>& objects, cv::Size pictureSize) {
    cv::Mat person = resized(personProbability, pictureSize);
    if (hasDetector) {
        cv::Mat region(pictureSize, CV_32F, cv::Scalar(0));
        for (const auto& o : objects) {
            if (o.label != "person" || !o.accepted) continue;
            // The margin is a share of the box, not of the picture: a box at x 0.4 with width 0.2
            // widens by 0.01 on each side, so on 1000 pixels it covers about 390 to 610.
            const double mx = o.box.width * kPersonBoxMargin, my = o.box.height * kPersonBoxMargin;
            cv::Rect r(cv::Point(static_cast<int>(std::floor((o.box.x - mx) * pictureSize.width)),
                                 static_cast<int>(std::floor((o.box.y - my) * pictureSize.height))),
                       cv::Point(static_cast<int>(std::ceil((o.box.x + o.box.width + mx) * pictureSize.width)),
                                 static_cast<int>(std::ceil((o.box.y + o.box.height + my) * pictureSize.height))));
            r &= cv::Rect(cv::Point(0, 0), pictureSize);
            if (r.area() > 0) region(r).setTo(1.0);
        }
        // Makes a new matrix, so the caller's probability map, whose pixels `person` may share, is
        // left as it was.
        person = person.mul(region);
    }

    cv::Mat people = person >= 0.5f;
    cv::Mat parts, stats, centroids;
    const int n = cv::connectedComponentsWithStats(people, parts, stats, centroids, 8, CV_32S);
    // For a picture of 2000 x 1500 this is 3000 pixels; in a tiny picture at least one pixel is
    // still asked for.
    const double minArea = std::max(1.0, kMinPersonShare * pictureSize.area());

    cv::Mat fore;
    if (!foregroundProbability.empty()) fore = resized(foregroundProbability, pictureSize);
    // The reach grows with the picture: 32 pixels for a longer side of 2048, which makes a 65 x 65
    // ellipse, and never less than 3.
    const int reach = std::max(3, std::max(pictureSize.width, pictureSize.height) / 64);
    const cv::Mat grow = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * reach + 1, 2 * reach + 1));

    cv::Mat result(pictureSize, CV_32F, cv::Scalar(0));
    bool found = false;
    for (int part = 1; part < n; ++part) {
        if (stats.at<int>(part, cv::CC_STAT_AREA) < minArea) continue;
        found = true;
        cv::Mat own = parts == part;
        cv::Mat zone;
        cv::dilate(own, zone, grow);
        cv::Mat use = person;
        if (!fore.empty()) {
            // Limited to the surroundings of this person, so that foreground objects elsewhere in
            // the picture do not lower the agreement.
            cv::Mat foreHere = (fore >= 0.5f) & zone;
            const double inter = cv::countNonZero(foreHere & own);
            const double uni = cv::countNonZero(foreHere | own);
            // With 10000 person pixels, 9000 foreground pixels nearby and 8000 in common, the
            // union is 11000 and the share 0.73, enough to use the foreground edge. A person
            // leaning on a large foreground object falls below the limit and keeps the coarse
            // outline.
            if (uni > 0 && inter / uni >= kEdgeAgreement) {
                // The foreground edge, but well inside the person whichever says more:
                // the foreground mask leaves holes in patterned clothes.
                cv::Mat inner, both;
                cv::erode(own, inner, grow);
                cv::max(person, fore, both);
                // A clone, because the next line writes into it while `fore` is still needed for
                // the remaining people and may share the caller's pixels.
                use = fore.clone();
                both.copyTo(use, inner);
            }
        }
        // Zones of neighbours may overlap: keep the larger value.
        cv::Mat here(pictureSize, CV_32F, cv::Scalar(0));
        // Copies the zone, not just the region itself, so the soft edge outside the 0.5 line is
        // kept.
        use.copyTo(here, zone);
        cv::max(result, here, result);
    }
    return found ? result : cv::Mat();
}

// Either map is enough alone; only when both are missing does the command fail. With both, the
// mask has the size of the attention map, and with one, the size of that one.
AISubjectMatteOutput subjectMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                  const std::string& inputPath, const std::string& outputPath) {
    const Messages& m = kSubject;
    cv::Mat picture = decodeOrFail(decode, inputPath, m);
    cv::Mat mask = request(m, [&] {
        cv::Mat attention = platform.attentionSaliency(picture);
        cv::Mat objectness = platform.foregroundProbability(picture);
        if (attention.empty() && objectness.empty()) fail(m.noResult);
        if (attention.empty()) return objectness;
        if (objectness.empty()) return attention;
        // The objectness map is reduced to the heat map's own resolution.
        return maximumCompositing(attention, resized(objectness, attention.size()));
    });
    mask = colorControls(mask, 0.0, 0.0, kSubjectContrast);
    return finish(mask, outputPath, m);
}

AISubjectMatteOutput personMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                 const std::string& inputPath, const std::string& outputPath) {
    const Messages& m = kPeople;
    cv::Mat picture = decodeOrFail(decode, inputPath, m);
    cv::Mat mask = request(m, [&] {
        auto [people, fore] = concurrently(
            [&] {
                cv::Mat person = platform.personProbability(picture);
                // Thrown on the second thread and carried to this one by the future. Checking here
                // also skips the detector when there is no person map.
                if (person.empty()) fail(m.noResult);
                std::vector<DetectedObject> objects;
                if (platform.hasObjectDetector()) objects = platform.detectObjects(picture);
                return std::make_pair(person, objects);
            },
            // The foreground mask only sharpens edges; a person it misses keeps the coarse outline.
            [&] { return platform.foregroundProbability(picture); });
        // Called inside the request so that an OpenCV failure while combining the maps is reported
        // in the command's words as well.
        return personMask(people.first, fore, platform.hasObjectDetector(), people.second, picture.size());
    });
    // A second check: there was a person map, but no region in it survived the boxes and the
    // minimum size.
    if (mask.empty()) fail(m.noResult);
    mask = colorControls(mask, 0.0, 0.0, kPeopleContrast);
    return finish(mask, outputPath, m);
}

AISubjectMatteOutput foregroundInstanceMatte(SegmentationPlatform& platform, const PictureDecoder& decode,
                                             const std::string& inputPath, const std::string& outputPath,
                                             double normalizedX, double normalizedY) {
    const Messages& m = kObject;
    cv::Mat picture = decodeOrFail(decode, inputPath, m);
    // Declared outside the request because the mask is cut from this same map after the labels are
    // made.
    cv::Mat fore;
    InstanceLabels instances = request(m, [&] {
        auto [probability, objects] = concurrently(
            [&] {
                cv::Mat p = platform.foregroundProbability(picture);
                if (p.empty()) fail(m.noResult);
                return p;
            },
            [&] {
                std::vector<DetectedObject> found;
                // Without a detector the list stays empty, and each connected part of the
                // foreground is one object, even where two things touch.
                if (platform.hasObjectDetector()) found = splittingObjects(platform.detectObjects(picture));
                return found;
            });
        fore = probability;
        return labelForegroundInstances(fore, labelBufferSize(picture.size(), kLabelLongSide), objects);
    });
    const double x = limitSelectionCoordinate(normalizedX);
    const double y = limitSelectionCoordinate(normalizedY);
    std::optional<long> label = foregroundInstance(x, y, labelView(instances.labels));
    // No label at the chosen point gets the same sentence as a picture without any foreground,
    // which asks for another click.
    if (!label) fail(m.noResult);
    cv::Mat mask;
    try {
        // Not run through `request`, because a failure at this stage has a sentence of its own.
        mask = instanceMask(instances, fore, static_cast<int>(*label), picture.size());
    } catch (const cv::Exception& e) {
        fail("Apple Vision could not generate the selected object mask: " + e.err + "\n");
    } catch (const std::exception& e) {
        fail("Apple Vision could not generate the selected object mask: " + std::string(e.what()) + "\n");
    }
    return finish(mask, outputPath, m);
}

namespace {

// Built at the first call and kept for the rest of the process, so later commands in it reuse the
// same platform. Initialisation of a local static runs once even with several threads, and is
// tried again at the next call if it throws.
SegmentationPlatform& realPlatform() {
    static std::unique_ptr<SegmentationPlatform> p = makeModelSegmentationPlatform();
    return *p;
}

}  // namespace

AISubjectMatteOutput generateSubjectMatte(const std::string& inputPath, const std::string& outputPath) {
    return subjectMatte(realPlatform(), loadPicture, inputPath, outputPath);
}

AISubjectMatteOutput generatePersonMatte(const std::string& inputPath, const std::string& outputPath) {
    return personMatte(realPlatform(), loadPicture, inputPath, outputPath);
}

// The coordinates are passed on as given; foregroundInstanceMatte limits them before the lookup.
AISubjectMatteOutput generateForegroundInstanceMatte(const std::string& inputPath, const std::string& outputPath,
                                                     double normalizedX, double normalizedY) {
    return foregroundInstanceMatte(realPlatform(), loadPicture, inputPath, outputPath, normalizedX, normalizedY);
}

}  // namespace scenecue
