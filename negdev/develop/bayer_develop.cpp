/*
 * Turns a Bayer mosaic into a 16-bit RGB plane: black subtraction and white balance, green, then
 * red and blue, optional highlight blending, the camera matrix and the orientation. A Developer
 * fixes its levels when it is constructed and then works on bands of rows, each reading its own
 * halo of mosaic, so bands need nothing from one another and can run in any order. It is driven in
 * three ways: over the whole image in parallel, by a background thread that finish() later helps,
 * or band by band as a resampler asks for rows.
 */
#include "develop/bayer_develop.hpp"

#include "image/parallel.hpp"
#include "image/pixel_kernels.hpp"
#include "image/resample.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace negdev {
namespace {

// LibRaw lowers the white level to the brightest sample when that is above
// three quarters of it (its adjust_maximum step).
constexpr double kAdjustMaximumThreshold = 0.75;
// Bands are the unit that threads share out. 100 rows make (100 + 31) / 32 = 4 bands, the last
// holding only rows 96 to 99.
constexpr int kBandRows = 32;
// Rows of mosaic above and below a band that the green pass needs (three)
// plus the row of green that the red and blue passes read.
constexpr int kHalo = 4;

inline int clip16(int v) { return v < 0 ? 0 : (v > 65535 ? 65535 : v); }
// Colour 3 is the second green: it has its own black level but is interpolated as channel 1.
inline int channelOf(int color) { return color == 3 ? 1 : color; }

unsigned largestSample(const BayerMosaic& m, bool oneThread) {
    std::atomic<unsigned> dataMax{0};
    const auto largest = [&](int y0, int y1) {
        unsigned local = 0;
        for (int y = y0; y < y1; ++y) {
            const std::uint16_t* row = m.samples + std::size_t(y + m.top) * m.pitch + std::size_t(m.left);
            const unsigned black[2] = {m.black[std::size_t(m.colorAt(y, 0))], m.black[std::size_t(m.colorAt(y, 1))]};
            local = std::max(local, kernels::largestAboveBlack(row, m.width, black));
        }
        unsigned seen = dataMax.load();
        // A failed exchange reloads seen, so the loop ends as soon as the shared maximum is at
        // least this chunk's, whichever thread stored it.
        while (local > seen && !dataMax.compare_exchange_weak(seen, local)) {}
    };
    if (oneThread) largest(0, m.height);
    else parallelFor(m.height, largest);
    return dataMax.load();
}

// Nothing in it changes after construction. Scratch memory lives in the Band passed in, so threads
// can share one Developer if each brings its own Band. Mosaic rows go to separate output rows, or
// columns when transposed, so two bands do not write the same pixel.
class Developer {
  public:
    // `oneThread`: the levels are measured on the calling thread alone.
    Developer(const BayerMosaic& m, const BayerRendering& r, bool oneThread = false)
        : m_(m), r_(r), w_(m.width), h_(m.height) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) channel_[y][x] = channelOf(m.colorAt(y, x));
        for (std::size_t i = 0; i < 9; ++i) matrix_[i] = r.cameraToRgb[i];
        scaleLevels(oneThread);
    }

    int height() const { return h_; }

    void run(PixelPlane& out) {
        const int bands = (h_ + kBandRows - 1) / kBandRows;
        parallelFor(bands, [&](int b0, int b1) {
            Band band;
            for (int b = b0; b < b1; ++b) developBand(b * kBandRows, std::min(h_, (b + 1) * kBandRows), band, out);
        });
    }

    struct Band {
        int firstCfa = 0, firstGreen = 0;
        std::vector<int> cfa, green, horizontal, vertical;
        std::vector<std::uint16_t> samples;
    };

    // Rows [y0, y1) into `out`, whose first row is mosaic row `firstRow`
    // (a band of its own: only without a change of orientation).
    void developRows(int y0, int y1, Band& band, PixelPlane& out, int firstRow) const {
        developBand(y0, y1, band, out, firstRow);
    }

  private:
    int channel(int row, int col) const { return channel_[row & 1][col & 1]; }

    // A visible mosaic row, black-subtracted and white-balanced.
    void scaleRow(int y, int* dst) const {
        // Rows and columns count from the corner of the visible area, so the margins are added
        // here; pitch is in samples, not bytes. The pattern repeats every two columns, so two
        // black levels and two scales serve the whole row.
        const std::uint16_t* src = m_.samples + std::size_t(y + m_.top) * m_.pitch + std::size_t(m_.left);
        const unsigned black[2] = {m_.black[std::size_t(m_.colorAt(y, 0))], m_.black[std::size_t(m_.colorAt(y, 1))]};
        const float scale[2] = {scale_[std::size_t(m_.colorAt(y, 0))], scale_[std::size_t(m_.colorAt(y, 1))]};
        kernels::scaleMosaicRow(src, dst, w_, black, scale);
    }

    // Highlights and the camera matrix, for one developed camera pixel.
    void writePixel(float cam[3], std::uint16_t* px) const {
        const auto& m = r_.cameraToRgb;
        if (r_.rebuildHighlights) blendHighlights(cam);
        px[0] = std::uint16_t(clip16(int(m[0] * cam[0] + m[1] * cam[1] + m[2] * cam[2])));
        px[1] = std::uint16_t(clip16(int(m[3] * cam[0] + m[4] * cam[1] + m[5] * cam[2])));
        px[2] = std::uint16_t(clip16(int(m[6] * cam[0] + m[7] * cam[1] + m[8] * cam[2])));
    }

    // Black level per colour, white level (adjusted like LibRaw's), and the
    // white-balance scale that maps the white level to 65535.
    void scaleLevels(bool oneThread) {
        unsigned minBlack = m_.black[0];
        for (unsigned b : m_.black) minBlack = std::min(minBlack, b);
        const unsigned dmax = r_.largestAboveBlack ? *r_.largestAboveBlack : largestSample(m_, oneThread);
        double maximum = m_.white > minBlack ? double(m_.white - minBlack) : 0.0;
        // With white 16383 and black 1023 the range is 15360 and the threshold 11520: a brightest
        // sample of 14000 becomes the new white level, while one of 10000 leaves 15360, since the
        // scene is then simply dark.
        if (dmax > 0 && dmax < maximum && dmax > maximum * kAdjustMaximumThreshold) maximum = dmax;
        std::array<double, 4> pre{r_.multipliers[0], r_.multipliers[1], r_.multipliers[2], r_.multipliers[1]};
        // Written as a negation so that NaN is replaced too, not only zero and negative values.
        if (!(pre[1] > 0)) pre[1] = pre[3] = 1;
        double lo = pre[0], hi = pre[0];
        for (double p : pre) {
            lo = std::min(lo, p);
            hi = std::max(hi, p);
        }
        // Clipping at the smallest multiplier keeps white neutral; rebuilding
        // highlights scales by the largest so that no channel clips.
        const double divisor = r_.rebuildHighlights ? hi : lo;
        // Multipliers 2, 1, 1.5 divided by the smallest stay as they are, so red reaches 65535 at
        // half the white level. Divided by the largest they become 1, 0.5, 0.75, and
        // highlightClip_ is int(65535 × 0.5) = 32767, the value at which the weakest channel
        // saturates.
        for (std::size_t c = 0; c < 4; ++c) {
            pre[c] /= divisor;
            // Multipliers near zero, or a white level not above black, leave the scale at 1
            // instead of dividing by zero.
            scale_[c] = divisor > 1e-5 && maximum > 0 ? float(pre[c] * 65535.0 / maximum) : 1.0f;
        }
        highlightClip_ = int(65535 * std::min({pre[0], pre[1], pre[2]}));
    }

    int& cfa(Band& b, int row, int col) const {
        return b.cfa[std::size_t(row - b.firstCfa) * std::size_t(w_) + std::size_t(col)];
    }
    int& green(Band& b, int row, int col) const {
        return b.green[std::size_t(row - b.firstGreen) * std::size_t(w_) + std::size_t(col)];
    }

    // The mean of one colour's samples in the 3 × 3 neighbourhood (inside
    // the image), as LibRaw fills the image border.
    int borderMean(Band& b, int row, int col, int want) const {
        // At (0, 0) of an RGGB mosaic, green is the mean of (0, 1) and (1, 0), the only greens
        // inside the image. The rows next to this one must already be in the band's mosaic buffer.
        unsigned sum = 0, count = 0;
        for (int y = row - 1; y <= row + 1; ++y) {
            if (y < 0 || y >= h_) continue;
            for (int x = col - 1; x <= col + 1; ++x) {
                if (x < 0 || x >= w_ || channel(y, x) != want) continue;
                sum += unsigned(cfa(b, y, x));
                ++count;
            }
        }
        return count ? int(sum / count) : 0;
    }

    void developBand(int y0, int y1, Band& b, PixelPlane& out, int firstRow = 0) const {
        // The mosaic rows with the halo, black-subtracted and white-balanced.
        b.firstCfa = std::max(0, y0 - kHalo);
        // For rows 64 to 95 the mosaic buffer holds rows 60 to 99 and the green buffer rows 63 to
        // 96. Green row 63 reads three rows up, to row 60, which is why the halo is four and not
        // three.
        const int lastCfa = std::min(h_, y1 + kHalo);
        b.cfa.resize(std::size_t(lastCfa - b.firstCfa) * std::size_t(w_));
        for (int y = b.firstCfa; y < lastCfa; ++y) scaleRow(y, &cfa(b, y, 0));
        // Green everywhere on the band and one row around it.
        const bool ppg = r_.demosaic == Demosaic::patternedPixelGrouping;
        const int border = ppg ? 3 : 1;
        b.firstGreen = std::max(0, y0 - 1);
        const int lastGreen = std::min(h_, y1 + 1);
        b.green.resize(std::size_t(lastGreen - b.firstGreen) * std::size_t(w_));
        for (int y = b.firstGreen; y < lastGreen; ++y) {
            int* g = &green(b, y, 0);
            const int* p = &cfa(b, y, 0);
            const int first = channel(y, 0) == 1 ? 1 : 0;  // the first non-green column
            for (int x = 1 - first; x < w_; x += 2) g[x] = p[x];
            const bool rowBorder = y < border || y >= h_ - border;
            // The kernel fills only columns whose neighbourhood lies inside the image; the loop
            // below fills the rest. An image no wider than two borders skips the kernel, and the
            // loop's two column tests then cover the whole row.
            if (!rowBorder && w_ > 2 * border) kernels::greenRow(p, w_, g, first, border, w_ - border, ppg);
            for (int x = first; x < w_; x += 2)
                if (rowBorder || x < border || x >= w_ - border) g[x] = borderMean(b, y, x, 1);
        }
        // Red and blue, then highlights, colour and orientation.
        const bool transpose = r_.flip & 4;
        // The distance in values between the outputs of neighbouring mosaic columns: 3 along a
        // row, a whole output row when transposed, negative when mirrored. It must be signed for
        // that last case.
        const std::ptrdiff_t step = (transpose ? std::ptrdiff_t(out.width) * 3 : 3) * ((r_.flip & 1) ? -1 : 1);
        b.horizontal.resize(std::size_t(w_));
        b.vertical.resize(std::size_t(w_));
        b.samples.resize(std::size_t(w_) * 3);
        for (int y = y0; y < y1; ++y) {
            const bool rowEdge = y < 1 || y >= h_ - 1;
            const int* cm = &cfa(b, y, 0);
            const int* gm = &green(b, y, 0);
            // The first and last image rows have no neighbour on one side, so the pointers stay on
            // the row itself rather than leave the buffer. redBlueRow is not called for these
            // rows.
            const int* cu = rowEdge ? cm : cm - w_;
            const int* cd = rowEdge ? cm : cm + w_;
            const int* gu = rowEdge ? gm : gm - w_;
            const int* gd = rowEdge ? gm : gm + w_;
            const int owns[2] = {channel(y, 0), channel(y, 1)};
            // Beside a green, the row's red or blue lies left and right, the other colour above and below.
            const int hc = owns[0] == 1 ? owns[1] : owns[0];
            // Red is channel 0 and blue channel 2, so subtracting one from 2 gives the other.
            const int vc = 2 - hc;
            const int parity = owns[0] == 1 ? 1 : 0;  // the row's red or blue columns
            int* hv = b.horizontal.data();
            int* vv = b.vertical.data();
            if (!rowEdge && w_ > 2) kernels::redBlueRow(cu, cm, cd, gu, gm, gd, parity, 1, w_ - 1, ppg, hv, vv);
            // On an edge row this visits each column; on other rows just the first and last, which
            // the kernel leaves out. With a width of 10, x goes 0, 9, 10.
            for (int x = 0; x < w_; x += (rowEdge || x == w_ - 1) ? 1 : w_ - 1) {
                if ((x & 1) == parity) {
                    hv[x] = cm[x];
                    vv[x] = borderMean(b, y, x, vc);
                } else {
                    hv[x] = borderMean(b, y, x, hc);
                    vv[x] = borderMean(b, y, x, vc);
                }
            }
            const int* rgb[3];
            rgb[1] = gm;
            rgb[hc] = hv;
            rgb[vc] = vv;
            // Mirroring uses mosaic coordinates and comes before the transpose. With flip 6,
            // mosaic row 0 gets outRow h_ - 1, which serves as the output column, so the top row
            // ends up as the right column: a clockwise quarter turn.
            const int outRow = ((r_.flip & 2) ? h_ - 1 - y : y) - firstRow;
            const int firstCol = (r_.flip & 1) ? w_ - 1 : 0;
            std::uint16_t* px =
                transpose ? out.row(firstCol) + std::size_t(outRow) * 3 : out.row(outRow) + std::size_t(firstCol) * 3;
            if (r_.rebuildHighlights) {
                for (int x = 0; x < w_; ++x, px += step) {
                    float cam[3] = {float(rgb[0][x]), float(rgb[1][x]), float(rgb[2][x])};
                    writePixel(cam, px);
                }
                continue;
            }
            // Without a change of orientation the row is contiguous in the output and the kernel
            // writes it in place; otherwise it goes through a scratch row and is scattered pixel
            // by pixel.
            const bool direct = r_.flip == 0;
            std::uint16_t* samples = direct ? px : b.samples.data();
            kernels::cameraToSamples(rgb[0], rgb[1], rgb[2], matrix_, samples, w_);
            if (direct) continue;
            for (int x = 0; x < w_; ++x, px += step) std::copy_n(samples + 3 * std::size_t(x), 3, px);
        }
    }

    // Clipped pixels keep the unclipped channels' lightness and take the
    // clipped version's hue, scaled to the same chroma (LibRaw's blend mode).
    void blendHighlights(float cam[3]) const {
        if (cam[0] <= highlightClip_ && cam[1] <= highlightClip_ && cam[2] <= highlightClip_) return;
        static const float trans[3][3] = {{1, 1, 1}, {1.7320508f, -1.7320508f, 0}, {-1, -1, 2}};
        static const float itrans[3][3] = {{1, 0.8660254f, -0.5f}, {1, -0.8660254f, -0.5f}, {1, 0, 1}};
        float in[2][3], lab[2][3], sum[2];
        for (int c = 0; c < 3; ++c) {
            in[0][c] = cam[c];
            in[1][c] = std::min(cam[c], float(highlightClip_));
        }
        // Index 0 is the pixel as it is, index 1 the same pixel clipped. Component 0 is the sum of
        // the channels, components 1 and 2 carry the colour, and sum is the squared chroma.
        for (int i = 0; i < 2; ++i) {
            for (int c = 0; c < 3; ++c) {
                lab[i][c] = 0;
                for (int j = 0; j < 3; ++j) lab[i][c] += trans[c][j] * in[i][j];
            }
            sum[i] = lab[i][1] * lab[i][1] + lab[i][2] * lab[i][2];
        }
        // Only the chroma of the unclipped pixel shrinks, to that of the clipped one. With a clip
        // of 32767, (60000, 33000, 42000) clips to equal channels, so the ratio is 0 and the pixel
        // becomes the grey 45000. A pixel without chroma takes ratio 0, avoiding a division by
        // zero.
        const float ratio = sum[0] > 0 ? std::sqrt(sum[1] / sum[0]) : 0.0f;
        lab[0][1] *= ratio;
        lab[0][2] *= ratio;
        for (int c = 0; c < 3; ++c) {
            float v = 0;
            for (int j = 0; j < 3; ++j) v += itrans[c][j] * lab[0][j];
            // The two matrices multiply to three times the identity, hence the division by 3.
            cam[c] = std::clamp(float(int(v / 3)), 0.0f, 65535.0f);
        }
    }

    // Held by reference: the mosaic and the rendering must outlive the Developer.
    const BayerMosaic& m_;
    const BayerRendering& r_;
    const int w_, h_;
    int channel_[2][2]{};
    float matrix_[9]{};
    std::array<float, 4> scale_{1, 1, 1, 1};
    int highlightClip_ = 65535;
};

}  // namespace

// Gives the value that scaleLevels otherwise measures itself, so a rendering that carries it saves
// the scan. Zero leaves the white level unadjusted.
unsigned largestAboveBlack(const BayerMosaic& mosaic) {
    if (!mosaic.samples) return 0;
    return largestSample(mosaic, false);
}

// State shared by the worker, the thread calling finish() and its helpers. It keeps its own mosaic
// and rendering because the developer refers to them, but the copied mosaic still points at the
// caller's samples, which must stay valid until finish() or the destructor has joined the worker.
struct BayerDevelopmentInBackground::Work {
    BayerMosaic mosaic;
    BayerRendering rendering;
    std::mutex mutex;
    std::condition_variable ready;
    bool started = false;  // the developer exists, or its making failed
    std::unique_ptr<Developer> developer;
    std::shared_ptr<PixelPlane> plane;
    std::exception_ptr error;
    std::atomic<int> next{0};
    int bands = 0;

    // Develops bands until none is left to claim.
    void claimBands() {
        try {
            Developer::Band band;
            // fetch_add hands each band to exactly one thread; next may run past bands, which just
            // means that nothing is left.
            for (int b = next.fetch_add(1); b < bands; b = next.fetch_add(1))
                developer->developRows(b * kBandRows, std::min(developer->height(), (b + 1) * kBandRows), band, *plane,
                                       0);
        } catch (...) {
            std::lock_guard<std::mutex> lock(mutex);
            if (!error) error = std::current_exception();
            // The first error is kept, and moving next to the end stops the other threads from
            // claiming more bands.
            next = bands;
        }
    }
};

BayerDevelopmentInBackground::BayerDevelopmentInBackground(const BayerMosaic& mosaic, const BayerRendering& rendering)
    : work_(std::make_shared<Work>()) {
    if (!mosaic.samples || mosaic.width < 2 || mosaic.height < 2)
        throw std::invalid_argument("a Bayer mosaic needs at least 2 x 2 samples");
    work_->mosaic = mosaic;
    work_->rendering = rendering;
    work_->bands = (mosaic.height + kBandRows - 1) / kBandRows;
    worker_ = std::thread([work = work_] {
        try {
            const bool swap = work->rendering.flip & 4;
            const BayerMosaic& m = work->mosaic;
            auto plane = std::make_shared<PixelPlane>(swap ? m.height : m.width, swap ? m.width : m.height);
            // Built before the lock is taken, because measuring the levels scans the whole mosaic.
            auto developer = std::make_unique<Developer>(m, work->rendering, true);
            std::lock_guard<std::mutex> lock(work->mutex);
            work->plane = std::move(plane);
            work->developer = std::move(developer);
        } catch (...) {
            std::lock_guard<std::mutex> lock(work->mutex);
            work->error = std::current_exception();
        }
        {
            std::lock_guard<std::mutex> lock(work->mutex);
            // Set after a failure too, or finish() would wait forever.
            work->started = true;
        }
        work->ready.notify_all();
        if (work->developer) work->claimBands();
    });
}

BayerDevelopmentInBackground::~BayerDevelopmentInBackground() {
    // After finish() the worker is already joined and there is nothing to stop.
    if (!worker_.joinable()) return;
    work_->next = work_->bands;  // nothing more to start; the band under way ends
    worker_.join();
}

// Waits until the developer exists, then claims bands alongside the worker instead of idling. Call
// it once: it joins the worker and moves the plane out.
std::shared_ptr<PixelPlane> BayerDevelopmentInBackground::finish() {
    {
        std::unique_lock<std::mutex> lock(work_->mutex);
        work_->ready.wait(lock, [&] { return work_->started; });
    }
    if (work_->developer) {
        // The worker and this thread, and one more per further core.
        const int more = workerThreads() - 2;
        std::vector<std::thread> threads;
        // With two threads or fewer the count is zero or negative and no helper starts.
        for (int i = 0; i < more; ++i) threads.emplace_back([work = work_] { work->claimBands(); });
        work_->claimBands();
        for (auto& t : threads) t.join();
    }
    // The worker may still be on its last band, so it is joined before the error is read and the
    // plane handed over.
    worker_.join();
    if (work_->error) std::rethrow_exception(work_->error);
    return std::move(work_->plane);
}

std::shared_ptr<PixelPlane> developBayerScaled(const BayerMosaic& mosaic, const BayerRendering& rendering, int width,
                                               int height) {
    if (!mosaic.samples || mosaic.width < 2 || mosaic.height < 2)
        throw std::invalid_argument("a Bayer mosaic needs at least 2 x 2 samples");
    if (width < 1 || height < 1) throw std::invalid_argument("a development needs at least one pixel");
    // Developed in the sensor's own orientation, band by band as the
    // resampler reads the rows, and turned upright at the small size.
    BayerRendering sensor = rendering;
    sensor.flip = 0;
    const Developer developer(mosaic, sensor);
    const bool swap = rendering.flip & 4;
    // The requested size is that of the upright image. For 600 × 400 with flip 6, the resampler
    // makes 400 × 600 and the final turn swaps the sides.
    const int sensorWidth = swap ? height : width, sensorHeight = swap ? width : height;
    const std::size_t values = std::size_t(mosaic.width) * 3;
    auto scaled = resampledRows(
        mosaic.width, mosaic.height,
        [&]() -> RowReader {
            struct Rows {
                Developer::Band band;
                PixelPlane pixels;
                int first = -1;
            };
            auto rows = std::make_shared<Rows>();
            rows->pixels = PixelPlane(mosaic.width, kBandRows);
            return [&developer, &mosaic, rows, values](int y, float* rgb) {
                // Row 70 develops the band starting at 70 / 32 * 32 = 64, and rows 64 to 95 are
                // then served from it. Reading in order develops each band once per reader;
                // jumping back to an earlier band develops it again.
                if (rows->first < 0 || y < rows->first || y >= rows->first + kBandRows) {
                    rows->first = y / kBandRows * kBandRows;
                    developer.developRows(rows->first, std::min(mosaic.height, rows->first + kBandRows), rows->band,
                                          rows->pixels, rows->first);
                }
                kernels::floatFromSamples(rows->pixels.row(y - rows->first), rgb, values);
            };
        },
        sensorWidth, sensorHeight);
    if (rendering.flip == 0) return scaled;
    return orientedPlane(*scaled, rendering.flip);
}

std::shared_ptr<PixelPlane> orientedPlane(const PixelPlane& plane, int flip) {
    const bool swap = flip & 4;
    const int iw = plane.width, ih = plane.height;
    auto out = std::make_shared<PixelPlane>(swap ? ih : iw, swap ? iw : ih);
    parallelFor(out->height, [&](int y0, int y1) {
        for (int row = y0; row < y1; ++row) {
            std::uint16_t* dst = out->row(row);
            for (int col = 0; col < out->width; ++col) {
                // Works backwards from the output pixel to its source: the transpose is undone
                // first, then the mirroring, matching the order in which developBand applies them.
                int r = row, c = col;
                if (swap) std::swap(r, c);
                if (flip & 2) r = ih - 1 - r;
                if (flip & 1) c = iw - 1 - c;
                std::copy_n(plane.row(r) + 3 * std::size_t(c), 3, dst + 3 * std::size_t(col));
            }
        }
    });
    return out;
}

std::shared_ptr<PixelPlane> developBayer(const BayerMosaic& mosaic, const BayerRendering& rendering) {
    if (!mosaic.samples || mosaic.width < 2 || mosaic.height < 2)
        throw std::invalid_argument("a Bayer mosaic needs at least 2 x 2 samples");
    const bool swap = rendering.flip & 4;
    auto plane = std::make_shared<PixelPlane>(swap ? mosaic.height : mosaic.width, swap ? mosaic.width : mosaic.height);
    // run() returns when all bands are done, so the temporary Developer and its references last
    // long enough.
    Developer(mosaic, rendering).run(*plane);
    return plane;
}

}  // namespace negdev
