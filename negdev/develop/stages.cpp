#include "develop/stages.hpp"

#include "image/parallel.hpp"
#include "image/pixel_kernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace negdev {
namespace {

constexpr float kWr = 0.2126f, kWg = 0.7152f, kWb = 0.0722f;
constexpr float kToUnit = 1.0f / 65535.0f;

// Rows per band of the neighbourhood stages (noise reduction) and of the
// tone and sharpen pass.
constexpr int kNeighbourhoodBand = 64;
constexpr int kToneBand = 32;

// A unit value (0..1) as a 16-bit sample.
inline std::uint16_t toU16(float v) { return roundedSample16(v * 65535.0f); }

// The square-root encoded window of a band: luma and the two colour
// differences; `source` points at the rows.
struct Window {
    int rows = 0, width = 0;
    std::vector<float> luma, dr, db;
    std::vector<const std::uint16_t*> source;
};

// A neighbourhood filter over a band of rows: it receives the band's window
// (halo rows above and below, edges repeated) and writes the band's rows.
// The window's planes may be changed in place by the kernel.
using BandKernel = std::function<void(Window& window, int halo, int bandRows, std::uint16_t* out)>;

void toWindow(const std::vector<const std::uint16_t*>& rows, int width, Window& w) {
    w.rows = int(rows.size());
    w.width = width;
    w.source = rows;
    const std::size_t n = std::size_t(w.rows) * std::size_t(width);
    w.luma.resize(n);
    w.dr.resize(n);
    w.db.resize(n);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::size_t at = i * std::size_t(width);
        kernels::squareRootEncode(rows[i], w.luma.data() + at, w.dr.data() + at, w.db.data() + at, width);
    }
}

// Runs a band kernel over the whole plane in place, on the band scheduler.
// The rows a worker's halo needs from a neighbour are kept as they were when
// its run is made, the last rows of its own previous band as they were
// before that band was filtered.
void filterInBands(PixelPlane& plane, int halo, const BandKernel& kernel) {
    const int height = plane.height, width = plane.width;
    if (height < 1 || width < 1) return;
    const std::size_t rowValues = std::size_t(width) * 3;
    struct Run {
        int start, end;
        std::vector<std::uint16_t> above, below;  // original rows [start - halo, start), [end, end + halo)
        std::vector<std::uint16_t> tail, out;
        Window window;
        std::vector<const std::uint16_t*> rows;
    };
    inBands(height, std::max(kNeighbourhoodBand, halo), [&](int start, int end) -> BandWorker {
        auto run = std::make_shared<Run>();
        run->start = start;
        run->end = end;
        for (int y = start - halo; y < start; ++y) {
            const auto* src = plane.row(std::clamp(y, 0, height - 1));
            run->above.insert(run->above.end(), src, src + rowValues);
        }
        for (int y = end; y < end + halo; ++y) {
            const auto* src = plane.row(std::clamp(y, 0, height - 1));
            run->below.insert(run->below.end(), src, src + rowValues);
        }
        run->tail.resize(std::size_t(halo) * rowValues);
        return [&plane, &kernel, run, halo, height, width, rowValues](int y0, int y1) {
            Run& r = *run;
            r.rows.clear();
            for (int y = y0 - halo; y < y1 + halo; ++y) {
                const int cy = std::clamp(y, 0, height - 1);
                if (cy < r.start) r.rows.push_back(r.above.data() + std::size_t(cy - (r.start - halo)) * rowValues);
                else if (cy >= r.end) r.rows.push_back(r.below.data() + std::size_t(cy - r.end) * rowValues);
                else if (cy < y0) r.rows.push_back(r.tail.data() + std::size_t(cy - (y0 - halo)) * rowValues);
                else r.rows.push_back(plane.row(cy));
            }
            toWindow(r.rows, width, r.window);
            r.out.resize(std::size_t(y1 - y0) * rowValues);
            kernel(r.window, halo, y1 - y0, r.out.data());
            // Keep this band's last rows as they were for the next band's halo.
            for (int y = y1 - halo; y < y1; ++y) {
                if (y < y0) continue;
                std::memcpy(r.tail.data() + std::size_t(y - (y1 - halo)) * rowValues, plane.row(y),
                            rowValues * sizeof(std::uint16_t));
            }
            std::memcpy(plane.row(y0), r.out.data(), r.out.size() * sizeof(std::uint16_t));
        };
    });
}

int scaledRadius(double radius, double scale) { return std::max(1, int(std::lround(radius * scale))); }

// Box sums of radius r over the rows of a rows × width plane: each output
// row is the sum of the (2r + 1) × (2r + 1) neighbourhood, columns extended
// by repeating the edge; rows - 2r rows come out, those with a full
// vertical neighbourhood. Sums of shifted rows rather than running sums, so
// that every loop is a vector loop over the row. `in` is read in full
// before `out` is written, so the two may be the same plane; `squared`
// sums the squares of the values.
struct BoxSums {
    std::vector<float> across, padded;

    void run(const float* in, int rows, int width, int r, float* out, bool squared = false) {
        const std::size_t w = std::size_t(width);
        across.resize(std::size_t(rows) * w);
        padded.resize(w + 2 * std::size_t(r));
        for (int y = 0; y < rows; ++y) {
            const float* src = in + std::size_t(y) * w;
            std::fill_n(padded.begin(), r, src[0]);
            std::copy_n(src, w, padded.begin() + r);
            std::fill_n(padded.begin() + r + std::ptrdiff_t(w), r, src[w - 1]);
            if (squared) kernels::squareInPlace(padded.data(), padded.size());
            kernels::windowSums(padded.data(), across.data() + std::size_t(y) * w, width, 2 * r + 1, 1);
        }
        for (int y = 0; y + 2 * r < rows; ++y)
            kernels::windowSums(across.data() + std::size_t(y) * w, out + std::size_t(y) * w, width, 2 * r + 1, w);
    }
};

// Each worker's buffers, kept from band to band.
struct NoiseScratch {
    BoxSums sums;
    std::vector<float> first, second;
};

void reduceNoise(PixelPlane& plane, float luminance, float color, double scale) {
    const int rl = luminance > 0 ? scaledRadius(2, scale) : 0;
    const int rc = color > 0 ? scaledRadius(4, scale) : 0;
    const int halo = std::max(2 * rl, rc);
    // Square-root values of photon noise at a few percent of full scale have a
    // deviation of about 0.01 to 0.03; the amount scales that threshold.
    const float eps = (0.05f * luminance) * (0.05f * luminance);
    const float normL = 1.0f / float((2 * rl + 1) * (2 * rl + 1));
    const float normC = 1.0f / float((2 * rc + 1) * (2 * rc + 1));
    filterInBands(plane, halo, [&](Window& w, int h, int bandRows, std::uint16_t* out) {
        thread_local NoiseScratch s;
        const std::size_t width = std::size_t(w.width);
        const std::size_t bandValues = std::size_t(bandRows) * width;
        float* luma = w.luma.data() + std::size_t(h) * width;
        float* dr = w.dr.data() + std::size_t(h) * width;
        float* db = w.db.data() + std::size_t(h) * width;
        if (rl > 0) {
            // The self-guided filter: per window the linear model a × I + b
            // that keeps variance above eps and flattens what is below. The
            // coefficients and then their means take the place of the sums.
            const float* in = w.luma.data() + std::size_t(h - 2 * rl) * width;
            const int rows = bandRows + 4 * rl, abRows = bandRows + 2 * rl;
            s.first.resize(std::size_t(abRows) * width);
            s.second.resize(s.first.size());
            float* a = s.first.data();
            float* b = s.second.data();
            s.sums.run(in, rows, w.width, rl, a);
            s.sums.run(in, rows, w.width, rl, b, true);
            kernels::guidedCoefficients(a, b, normL, eps, s.first.size());
            s.sums.run(a, abRows, w.width, rl, a);
            s.sums.run(b, abRows, w.width, rl, b);
            kernels::guidedResult(a, b, normL, luma, bandValues);
        }
        if (rc > 0) {
            const int rows = bandRows + 2 * rc;
            s.first.resize(bandValues);
            s.second.resize(bandValues);
            s.sums.run(w.dr.data() + std::size_t(h - rc) * width, rows, w.width, rc, s.first.data());
            s.sums.run(w.db.data() + std::size_t(h - rc) * width, rows, w.width, rc, s.second.data());
            kernels::blendToward(dr, s.first.data(), normC, color, bandValues);
            kernels::blendToward(db, s.second.data(), normC, color, bandValues);
        }
        kernels::squareRootDecode(luma, dr, db, out, bandValues);
    });
}

void localToneMap(PixelPlane& plane, float amount, double scale) {
    const int cell = std::max(4, int(std::lround(32 * scale)));
    const int gw = (plane.width + cell - 1) / cell, gh = (plane.height + cell - 1) / cell;
    std::vector<float> grid(std::size_t(gw) * std::size_t(gh), 0.0f);
    std::vector<int> counts(grid.size(), 0);
    for (int y = 0; y < plane.height; ++y) {
        const auto* row = plane.row(y);
        for (int x = 0; x < plane.width; ++x) {
            const std::size_t g = std::size_t(y / cell) * std::size_t(gw) + std::size_t(x / cell);
            grid[g] += (kWr * row[3 * x] + kWg * row[3 * x + 1] + kWb * row[3 * x + 2]) * kToUnit;
            ++counts[g];
        }
    }
    for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = std::log2(std::max(grid[i] / float(counts[i]), 1e-4f));
    // Smooth the coarse base with a few binomial passes.
    for (int pass = 0; pass < 3; ++pass) {
        std::vector<float> next(grid.size());
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                float acc = 0, wsum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int yy = std::clamp(y + dy, 0, gh - 1), xx = std::clamp(x + dx, 0, gw - 1);
                        const float wgt = float((2 - std::abs(dx)) * (2 - std::abs(dy)));
                        acc += wgt * grid[std::size_t(yy) * std::size_t(gw) + std::size_t(xx)];
                        wsum += wgt;
                    }
                next[std::size_t(y) * std::size_t(gw) + std::size_t(x)] = acc / wsum;
            }
        grid.swap(next);
    }
    const float middleGrey = std::log2(0.18f);
    parallelFor(plane.height, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
            auto* row = plane.row(y);
            const float gy = std::clamp((y + 0.5f) / float(cell) - 0.5f, 0.0f, float(gh - 1));
            const int iy = std::min(int(gy), gh - 1), jy = std::min(iy + 1, gh - 1);
            const float fy = gy - float(iy);
            for (int x = 0; x < plane.width; ++x) {
                const float gx = std::clamp((x + 0.5f) / float(cell) - 0.5f, 0.0f, float(gw - 1));
                const int ix = std::min(int(gx), gw - 1), jx = std::min(ix + 1, gw - 1);
                const float fx = gx - float(ix);
                auto at = [&](int yy, int xx) { return grid[std::size_t(yy) * std::size_t(gw) + std::size_t(xx)]; };
                const float base = (at(iy, ix) * (1 - fx) + at(iy, jx) * fx) * (1 - fy) +
                                   (at(jy, ix) * (1 - fx) + at(jy, jx) * fx) * fy;
                // Pull each region's base toward middle grey by half the amount.
                const float gain = std::exp2(-0.5f * amount * (base - middleGrey));
                for (int c = 0; c < 3; ++c) row[3 * x + c] = toU16(row[3 * x + c] * kToUnit * gain);
            }
        }
    });
}

float boostCurve(float x, float amount) {
    constexpr float k = 2.0f;
    return (1 - amount) * x + amount * x * (1 + k) / (x + k);
}

float contrastCurve(float x, float amount) {
    if (x <= 0) return 0;
    const float v = std::pow(std::min(x, 1.0f), 1 / 2.2f);
    const float s = v * v * (3 - 2 * v);
    const float out = std::pow(std::max(0.0f, v + amount * (s - v)), 2.2f);
    return x > 1 ? out * x : out;
}

// The pointwise tone stages: the linear-space colour matrix, then boost and
// contrast as one luminance gain read from a table over 0..1 (above 1 the
// gain of 1.0 holds). A row comes out as unit RGB floats clamped to 0..1,
// what a 16-bit sample can hold.
class ToneMap {
  public:
    explicit ToneMap(const StageSettings& s) {
        tone_ = s.boost != 0 || s.contrast != 0;
        const LinearColorMatrix m = s.colorMatrix.value_or(LinearColorMatrix{});
        matrix_ = s.colorMatrix && !(m == LinearColorMatrix{});
        // The matrix in single precision, the constant alpha of 1 folded into the bias.
        const std::array<double, 4>* rows[3] = {&m.red, &m.green, &m.blue};
        for (int c = 0; c < 3; ++c) {
            for (int k = 0; k < 3; ++k) m_[c][k] = float((*rows[c])[std::size_t(k)]);
            m_[c][3] = float((*rows[c])[3] + m.bias[std::size_t(c)]);
        }
        if (!tone_) return;
        gain_.resize(kSize + 2);
        for (int i = 0; i <= kSize + 1; ++i) {
            const float x = std::max(float(i) / kSize, 1e-6f);
            gain_[std::size_t(i)] =
                contrastCurve(boostCurve(std::min(x, 1.0f), s.boost), s.contrast) / std::min(x, 1.0f);
        }
    }

    bool active() const { return tone_ || matrix_; }

    void row(const std::uint16_t* src, float* rgb, int width) const {
        const std::size_t n = std::size_t(width) * 3;
        kernels::unitFromSamples(src, rgb, n);
        if (matrix_) kernels::applyMatrix(rgb, width, m_);
        if (tone_) {
            thread_local std::vector<float> scratch;
            scratch.resize(std::size_t(width));
            kernels::applyLuminanceGain(rgb, width, gain_.data(), kSize, scratch.data());
        }
        kernels::clampUnit(rgb, n);
    }

  private:
    static constexpr int kSize = 4096;
    bool tone_ = false, matrix_ = false;
    float m_[3][4]{};
    std::vector<float> gain_;
};

// `row` (of `width`) convolved with the odd-length kernel `k`, edges repeated.
void convolveRow(const float* row, int width, const std::vector<float>& k, std::vector<float>& pad, float* out) {
    const int r = int(k.size() / 2);
    pad.resize(std::size_t(width + 2 * r));
    std::fill(pad.begin(), pad.begin() + r, row[0]);
    std::copy(row, row + width, pad.begin() + r);
    std::fill(pad.begin() + r + width, pad.end(), row[width - 1]);
    std::fill(out, out + width, 0.0f);
    for (int i = 0; i <= 2 * r; ++i) kernels::addScaled(out, pad.data() + i, k[std::size_t(i)], std::size_t(width));
}

// The tone stages alone, row by row.
void toneOnly(PixelPlane& plane, const ToneMap& tone) {
    const int width = plane.width;
    parallelFor(plane.height, [&](int y0, int y1) {
        std::vector<float> rgb(std::size_t(width) * 3);
        for (int y = y0; y < y1; ++y) {
            std::uint16_t* row = plane.row(y);
            tone.row(row, rgb.data(), width);
            kernels::samplesFromUnit(rgb.data(), row, rgb.size());
        }
    });
}

// The blurs of the unsharp masks, as separable kernels over square-root
// luminance: sharpness takes a binomial [1 2 1] blur (sigma about 0.7
// pixel), detail two box passes of radius 3 at full scale (sigma about 2.8
// pixels). An empty kernel is a mask that is off.
struct UnsharpMasks {
    std::vector<float> fine, coarse;
    int halo = 0;  // the rows either side of a row that its blurs read

    UnsharpMasks(float detail, float sharpness, double scale) {
        if (sharpness > 0) fine = {0.25f, 0.5f, 0.25f};
        if (detail > 0) {
            // Two box passes of radius r are one triangle of radius 2r.
            const int r = std::max(1, int(std::lround(3 * scale)));
            const float n = float(2 * r + 1);
            for (int d = -2 * r; d <= 2 * r; ++d) coarse.push_back((n - float(std::abs(d))) / (n * n));
        }
        halo = std::max(int(fine.size() / 2), int(coarse.size() / 2));
    }
};

// One worker's run [start, end) of the tone and sharpen pass. The luminance
// of the halo rows either side of the run is taken when the run is made,
// before any worker writes: a neighbour overwrites those rows. Its window
// holds the luminance of a band's rows with their halo, and their pixels
// after the tone stages; the last 2 × halo rows carry over to the next band.
class SharpenRun {
  public:
    SharpenRun(PixelPlane& plane, const ToneMap& tone, const UnsharpMasks& masks, float detail, float sharpness,
               int start, int end)
        : plane_(plane), tone_(tone), masks_(masks), detail_(detail), sharpness_(sharpness), start_(start), end_(end),
          halo_(masks.halo), w_(std::size_t(plane.width)) {
        std::vector<float> rgb(w_ * 3);
        edgeLuma(start_ - halo_, above_, rgb);
        edgeLuma(end_, below_, rgb);
        const std::size_t windowRows = std::size_t(kToneBand + 2 * halo_);
        window_.resize(windowRows * w_);
        toned_.resize(windowRows * w_ * 3);
        column_.resize(w_);
        blurFine_.resize(w_);
        blurCoarse_.resize(w_);
    }

    void band(int y0, int y1) {
        fillWindow(y0, y1);
        for (int j = 0; j < y1 - y0; ++j) sharpenRow(j, plane_.row(y0 + j));
        if (y1 < end_) carryHalo(y1 - y0);
    }

  private:
    void edgeLuma(int first, std::vector<float>& out, std::vector<float>& rgb) const {
        out.resize(std::size_t(halo_) * w_);
        for (int i = 0; i < halo_; ++i) {
            tone_.row(plane_.row(std::clamp(first + i, 0, plane_.height - 1)), rgb.data(), plane_.width);
            kernels::squareRootLuma(rgb.data(), out.data() + std::size_t(i) * w_, plane_.width);
        }
    }

    float* lumaRow(int j) { return window_.data() + std::size_t(j) * w_; }
    float* tonedRow(int j) { return toned_.data() + std::size_t(j) * w_ * 3; }

    // The window's rows of the band and its halo, but those carried over.
    void fillWindow(int y0, int y1) {
        const int first = y0 == start_ ? 0 : 2 * halo_;
        for (int j = first; j < y1 - y0 + 2 * halo_; ++j) {
            const int y = y0 - halo_ + j;
            float* dst = lumaRow(j);
            if (y < start_) {
                std::copy_n(above_.data() + std::size_t(y - (start_ - halo_)) * w_, w_, dst);
            } else if (y >= end_) {
                std::copy_n(below_.data() + std::size_t(y - end_) * w_, w_, dst);
            } else {
                tone_.row(plane_.row(y), tonedRow(j), plane_.width);
                kernels::squareRootLuma(tonedRow(j), dst, plane_.width);
            }
        }
    }

    // Row j of the band, blurred by the kernel `k` down and then across.
    void blur(int j, const std::vector<float>& k, std::vector<float>& out) {
        const int r = int(k.size() / 2);
        std::fill(column_.begin(), column_.end(), 0.0f);
        for (int i = 0; i <= 2 * r; ++i)
            kernels::addScaled(column_.data(), lumaRow(j + halo_ - r + i), k[std::size_t(i)], w_);
        convolveRow(column_.data(), plane_.width, k, pad_, out.data());
    }

    void sharpenRow(int j, std::uint16_t* row) {
        const float* luma = lumaRow(j + halo_);
        const bool fine = !masks_.fine.empty(), coarse = !masks_.coarse.empty();
        if (fine) blur(j, masks_.fine, blurFine_);
        if (coarse) blur(j, masks_.coarse, blurCoarse_);
        // An absent mask compares the luminance with itself.
        kernels::sharpenedSamples(tonedRow(j + halo_), luma, fine ? blurFine_.data() : luma, 2.0f * sharpness_,
                                  coarse ? blurCoarse_.data() : luma, detail_, row, plane_.width);
    }

    void carryHalo(int bandRows) {
        std::copy(window_.begin() + std::ptrdiff_t(std::size_t(bandRows) * w_),
                  window_.begin() + std::ptrdiff_t(std::size_t(bandRows + 2 * halo_) * w_), window_.begin());
        std::copy(toned_.begin() + std::ptrdiff_t(std::size_t(bandRows) * w_ * 3),
                  toned_.begin() + std::ptrdiff_t(std::size_t(bandRows + 2 * halo_) * w_ * 3), toned_.begin());
    }

    PixelPlane& plane_;
    const ToneMap& tone_;
    const UnsharpMasks& masks_;
    const float detail_, sharpness_;
    const int start_, end_, halo_;
    const std::size_t w_;
    std::vector<float> above_, below_;  // luminance of rows [start - halo, start) and [end, end + halo)
    std::vector<float> window_, toned_, column_, pad_, blurFine_, blurCoarse_;
};

// The tone stages and the unsharp masks of detail and sharpness in one pass
// over the plane: the tone-mapped pixels never go back to 16 bits in between.
// R, G and B are scaled by the change of square-root luminance.
void toneAndSharpen(PixelPlane& plane, const ToneMap& toneMap, float detail, float sharpness, double scale) {
    if (plane.height < 1 || plane.width < 1) return;
    if (detail <= 0 && sharpness <= 0) {
        toneOnly(plane, toneMap);
        return;
    }
    const UnsharpMasks masks(detail, sharpness, scale);
    inBands(plane.height, kToneBand, [&](int start, int end) -> BandWorker {
        auto run = std::make_shared<SharpenRun>(plane, toneMap, masks, detail, sharpness, start, end);
        return [run](int y0, int y1) { run->band(y0, y1); };
    });
}

float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

}  // namespace

void applyStages(PixelPlane& plane, const StageSettings& s, double scale) {
    const float lnr = std::clamp(finiteOrZero(s.luminanceNoiseReduction), 0.0f, 1.0f);
    const float cnr = std::clamp(finiteOrZero(s.colorNoiseReduction), 0.0f, 1.0f);
    if (lnr > 0 || cnr > 0) reduceNoise(plane, lnr, cnr, scale);
    const float ltm = std::clamp(finiteOrZero(s.localToneMap), 0.0f, 1.0f);
    if (ltm > 0) localToneMap(plane, ltm, scale);
    StageSettings toneSettings = s;
    toneSettings.boost = std::clamp(finiteOrZero(s.boost), 0.0f, 1.0f);
    toneSettings.contrast = std::clamp(finiteOrZero(s.contrast), -1.0f, 1.0f);
    const ToneMap tone(toneSettings);
    const float detail = std::clamp(finiteOrZero(s.detail), 0.0f, 2.0f);
    const float sharpness = std::clamp(finiteOrZero(s.sharpness), 0.0f, 2.0f);
    if (tone.active() || detail > 0 || sharpness > 0) toneAndSharpen(plane, tone, detail, sharpness, scale);
}

}  // namespace negdev
