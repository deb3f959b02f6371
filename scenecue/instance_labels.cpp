/*
 * Turns a foreground-probability map into numbered objects and, for one chosen number, into a soft
 * mask at picture size. Labelling thresholds the map, finds its connected parts, divides a part
 * among the detections that lie on it, and hands stray fragments to a neighbouring piece. Until
 * the end it works on an integer buffer holding piece index plus one, with a parallel list of
 * areas that has to change whenever cells change hands. Byte labels are given out last, when it is
 * known which pieces are large enough. The mask step then needs that label buffer and the
 * probability map it came from.
 */
#include "instance_labels.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace scenecue {

namespace {

// Share of a box that must lie on a part for the box to count as one of its
// objects (thin objects such as bicycles cover little of their box).
constexpr double kBoxOnPart = 0.1;

struct CellBox {
    cv::Rect r;
    double cx, cy, halfW, halfH;
};

// The near edges round down and the far edges up, so a cell the box only partly covers still
// belongs to it. On a buffer 512 cells wide, x 0.1 and width 0.2 give floor(51.2) = 51 and
// ceil(153.6) = 154, hence 103 columns. A box wholly outside the picture is clamped to an empty
// rectangle, which the caller skips.
CellBox toCells(const cv::Rect2d& box, cv::Size size) {
    int x0 = std::clamp(static_cast<int>(std::floor(box.x * size.width)), 0, size.width);
    int y0 = std::clamp(static_cast<int>(std::floor(box.y * size.height)), 0, size.height);
    int x1 = std::clamp(static_cast<int>(std::ceil((box.x + box.width) * size.width)), 0, size.width);
    int y1 = std::clamp(static_cast<int>(std::ceil((box.y + box.height) * size.height)), 0, size.height);
    CellBox c;
    c.r = cv::Rect(x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0));
    c.cx = (x0 + x1) / 2.0;
    c.cy = (y0 + y1) / 2.0;
    c.halfW = std::max(1.0, (x1 - x0) / 2.0);
    c.halfH = std::max(1.0, (y1 - y0) / 2.0);
    return c;
}

// Which of `boxes` a cell of a split part goes to: the smallest box holding
// it (a dog in front of a bicycle lies inside the bicycle's box, so the dog's
// box is the more specific), else the nearest box.
std::size_t nearestBox(const std::vector<CellBox>& boxes, int col, int row) {
    std::size_t best = 0;
    bool bestInside = false;
    double bestScore = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        const auto& b = boxes[i];
        const bool inside = b.r.contains(cv::Point(col, row));
        double score;
        if (inside) {
            // Inside a box the score is its area in cells, outside it a distance in cells. The two
            // are not comparable, which is why the choice below looks at `inside` before it looks
            // at the score.
            score = static_cast<double>(b.r.area());
        } else {
            // Distance from the cell's centre to the nearest edge, zero along an axis where the
            // centre lies within the box's span. For a box over columns 10 to 19, column 25 has
            // its centre at 25.5 and dx is 5.5.
            double dx = std::max({b.r.x - (col + 0.5), (col + 0.5) - (b.r.x + b.r.width), 0.0});
            double dy = std::max({b.r.y - (row + 0.5), (row + 0.5) - (b.r.y + b.r.height), 0.0});
            score = std::hypot(dx, dy);
        }
        // A box holding the cell beats one that does not, whatever the scores. A cell in both a 40
        // x 30 box and a 100 x 80 box goes to the first, 1200 being less than 8000. On a tie the
        // earlier box stays, so the result depends on the order of the detections.
        if ((inside && !bestInside) || (inside == bestInside && score < bestScore)) {
            best = i;
            bestInside = inside;
            bestScore = score;
        }
    }
    return best;
}

// After a split, a piece may hold fragments cut off from its main body (a
// wheel's arc inside the dog's box): each such fragment joins the piece it
// touches most.
void mergeFragments(cv::Mat& pieces, const cv::Rect& bounds, int first, int count, std::vector<int>& area) {
    // A view, not a copy: the setTo below writes straight into `pieces`. The part's own pieces are
    // numbered first + 1 to first + count; other values in the view are background or belong to
    // neighbouring parts and must stay untouched.
    cv::Mat roi = pieces(bounds);
    const cv::Mat ring = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3));
    for (int k = first + 1; k <= first + count; ++k) {
        cv::Mat own = roi == k, frags, stats, centroids;
        const int n = cv::connectedComponentsWithStats(own, frags, stats, centroids, 8, CV_32S);
        // The count includes the background, so 2 means the piece is in one body and 0 fragments
        // need moving.
        if (n <= 2) continue;
        int largest = 1;
        for (int f = 2; f < n; ++f)
            if (stats.at<int>(f, cv::CC_STAT_AREA) > stats.at<int>(largest, cv::CC_STAT_AREA)) largest = f;
        for (int f = 1; f < n; ++f) {
            if (f == largest) continue;
            cv::Mat frag = frags == f, around;
            cv::dilate(frag, around, ring);
            // Leaves just the ring of cells around the fragment, 8-neighbours included.
            around &= ~frag;
            std::vector<int> touch(static_cast<std::size_t>(count) + 1, 0);
            for (int r = 0; r < roi.rows; ++r) {
                const auto* a = around.ptr<unsigned char>(r);
                const int* p = roi.ptr<int>(r);
                for (int c = 0; c < roi.cols; ++c)
                    if (a[c] && p[c] > first && p[c] <= first + count && p[c] != k)
                        ++touch[static_cast<std::size_t>(p[c] - first)];
            }
            const auto best = std::max_element(touch.begin(), touch.end());
            // A fragment with no other piece of this part next to it stays where it is.
            if (*best == 0) continue;
            const int to = first + static_cast<int>(best - touch.begin());
            roi.setTo(to, frag);
            const int moved = stats.at<int>(f, cv::CC_STAT_AREA);
            // Areas are indexed by piece number minus one. They decide later which pieces are
            // kept, so they have to follow the cells; a fragment of 30 cells lowers one entry by
            // 30 and raises the other by 30.
            area[static_cast<std::size_t>(k - 1)] -= moved;
            area[static_cast<std::size_t>(to - 1)] += moved;
        }
    }
}

}  // namespace

// Goes through the detections from the strongest down and compares each with those already kept,
// so of two duplicates the more confident survives. An `accepted` detection passes the confidence
// test whatever its score, but can still be dropped as a duplicate.
std::vector<DetectedObject> splittingObjects(std::vector<DetectedObject> objects, double minConfidence) {
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto& a, const auto& b) { return a.confidence > b.confidence; });
    std::vector<DetectedObject> kept;
    for (const auto& o : objects) {
        if (!(o.confidence >= minConfidence) && !o.accepted) continue;
        const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const DetectedObject& k) {
            const double inter = (k.box & o.box).area();
            const double uni = k.box.area() + o.box.area() - inter;
            if (uni > 0 && inter / uni >= 0.5) return true;
            // Catches a box nested in a larger one of the same class, which the first test misses:
            // areas 0.20 and 0.05, the smaller fully inside, give a union share of 0.25 but cover
            // all of the smaller box.
            const double smaller = std::min(k.box.area(), o.box.area());
            return k.label == o.label && smaller > 0 && inter / smaller >= 0.8;
        });
        if (!duplicate) kept.push_back(o);
    }
    return kept;
}

// Shrinks but never enlarges. A 4000 x 3000 picture with a limit of 512 gives 512 x 384; for 10000
// x 5 the short side rounds to 0 and is raised to 1.
cv::Size labelBufferSize(cv::Size picture, int longSide) {
    const int w = std::max(1, picture.width), h = std::max(1, picture.height);
    const int longer = std::max(w, h);
    if (longer <= longSide) return {w, h};
    const double s = static_cast<double>(longSide) / longer;
    return {std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s)))};
}

InstanceLabels labelForegroundInstances(const cv::Mat& foreground, cv::Size size,
                                        const std::vector<DetectedObject>& objects, int minArea) {
    if (foreground.empty() || foreground.type() != CV_32FC1)
        throw std::invalid_argument("foreground probability must be a non-empty CV_32FC1 map");
    cv::Mat prob;
    cv::resize(foreground, prob, size, 0, 0, cv::INTER_AREA);
    cv::Mat binary = prob >= 0.5f;
    cv::Mat parts, stats, centroids;
    const int n = cv::connectedComponentsWithStats(binary, parts, stats, centroids, 8, CV_32S);

    // Pieces: each part, or each detected object's share of a part.
    std::vector<int> pieceArea;
    cv::Mat pieces(size, CV_32S, cv::Scalar(0));  // 0 = background, else piece index + 1
    std::vector<CellBox> boxes;
    for (const auto& o : objects) boxes.push_back(toCells(o.box, size));

    for (int part = 1; part < n; ++part) {
        const cv::Rect bounds(stats.at<int>(part, cv::CC_STAT_LEFT), stats.at<int>(part, cv::CC_STAT_TOP),
                              stats.at<int>(part, cv::CC_STAT_WIDTH), stats.at<int>(part, cv::CC_STAT_HEIGHT));
        cv::Mat partMask = parts(bounds) == part;
        std::vector<CellBox> mine;
        for (const auto& b : boxes) {
            if (b.r.area() == 0) continue;
            cv::Rect overlap = b.r & bounds;
            if (overlap.area() == 0) continue;
            int on = cv::countNonZero(parts(overlap) == part);
            // A box of 100 x 80 cells needs 800 of them on this part to take a share in it.
            if (on >= kBoxOnPart * b.r.area()) mine.push_back(b);
        }
        const int base = static_cast<int>(pieceArea.size());
        // With one box or none there is nothing to divide, and the part stays a single piece,
        // cells outside the box included.
        const std::size_t count = mine.size() >= 2 ? mine.size() : 1;
        pieceArea.resize(pieceArea.size() + count, 0);
        for (int r = 0; r < bounds.height; ++r) {
            const auto* m = partMask.ptr<unsigned char>(r);
            auto* out = pieces.ptr<int>(bounds.y + r) + bounds.x;
            for (int c = 0; c < bounds.width; ++c) {
                if (!m[c]) continue;
                std::size_t k = count == 1 ? 0 : nearestBox(mine, bounds.x + c, bounds.y + r);
                out[c] = base + static_cast<int>(k) + 1;
                ++pieceArea[static_cast<std::size_t>(base) + k];
            }
        }
        if (count > 1) mergeFragments(pieces, bounds, base, static_cast<int>(count), pieceArea);
    }

    // Keep pieces of a useful size, the largest first when they would not fit in a byte;
    // labels then follow reading order of each piece's first cell, as a scan finds them.
    std::vector<int> order(pieceArea.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return pieceArea[a] > pieceArea[b]; });
    std::vector<bool> kept(pieceArea.size(), false);
    int keptCount = 0;
    for (int i : order) {
        // The order is by falling area, so the first piece that is too small ends the search. 255
        // is the highest label a byte holds beside 0 for background.
        if (pieceArea[static_cast<std::size_t>(i)] < minArea || keptCount == 255) break;
        kept[static_cast<std::size_t>(i)] = true;
        ++keptCount;
    }
    std::vector<int> labelOf(pieceArea.size(), 0);
    InstanceLabels result;
    result.labels = cv::Mat(size, CV_8UC1, cv::Scalar(0));
    for (int r = 0; r < size.height; ++r) {
        const int* p = pieces.ptr<int>(r);
        auto* out = result.labels.ptr<unsigned char>(r);
        for (int c = 0; c < size.width; ++c) {
            if (p[c] == 0) continue;
            const auto i = static_cast<std::size_t>(p[c] - 1);
            if (!kept[i]) continue;
            // A piece gets its number when the scan first meets it, so dropped pieces leave no
            // gaps and `count` ends as the highest label in use.
            if (labelOf[i] == 0) labelOf[i] = ++result.count;
            out[c] = static_cast<unsigned char>(labelOf[i]);
        }
    }
    return result;
}

cv::Mat instanceMask(const InstanceLabels& instances, const cv::Mat& foreground, int label, cv::Size pictureSize) {
    if (label <= 0 || label > instances.count) throw std::invalid_argument("no such instance");
    cv::Mat own = instances.labels == label;
    cv::Mat others = (instances.labels != label) & (instances.labels != 0);
    cv::Mat widened;
    cv::dilate(own, widened, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3)));
    // The extra cell may cover background but not another instance's cells.
    widened &= ~others;
    cv::Mat membership, prob;
    widened.convertTo(membership, CV_32F, 1.0 / 255.0);
    // Linear enlargement turns the hard 0 or 1 of each cell into a ramp, so the product below
    // fades out at the instance's border instead of ending in steps the size of a cell.
    cv::resize(membership, membership, pictureSize, 0, 0, cv::INTER_LINEAR);
    cv::resize(foreground, prob, pictureSize, 0, 0, cv::INTER_LINEAR);
    cv::Mat mask = prob.mul(membership);
    cv::min(cv::max(mask, 0.0), 1.0, mask);
    return mask;
}

}  // namespace scenecue
