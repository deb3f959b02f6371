// Luminance and colour noise reduction against a scalar reference filter
// with double running sums (below): the vectorised filter must give the same
// 16-bit samples within one step of rounding (its sums are taken in another
// order, in single precision), and fewer than 5 % of them that one step
// apart, at full scale and at a preview's scale, on noisy images with edges.
#include "develop/stages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace reference {

using negdev::PixelPlane;

constexpr float kWr = 0.2126f, kWg = 0.7152f, kWb = 0.0722f;
constexpr float kToUnit = 1.0f / 65535.0f;

// A unit value (0..1) as a 16-bit sample.
inline std::uint16_t toU16(float v) { return negdev::roundedSample16(v * 65535.0f); }

int threadCount() { return 2; }

std::vector<float> box(int radius) {
    return std::vector<float>(std::size_t(2 * radius + 1), 1.0f / float(2 * radius + 1));
}

// A box filter of the given radius by running sums (double, so that the
// sums do not drift along a row): the same result as convolving with
// box(radius), with columns extended by repeating the edge.
std::vector<float> boxFilter(const std::vector<float>& in, int rows, int width, int r) {
    const int outRows = rows - 2 * r;
    const double norm = 1.0 / double(2 * r + 1);
    std::vector<float> tmp(std::size_t(rows) * std::size_t(width));
    for (int y = 0; y < rows; ++y) {
        const float* src = in.data() + std::size_t(y) * std::size_t(width);
        float* dst = tmp.data() + std::size_t(y) * std::size_t(width);
        double sum = 0;
        for (int i = -r; i <= r; ++i) sum += src[std::clamp(i, 0, width - 1)];
        for (int x = 0; x < width; ++x) {
            dst[x] = float(sum * norm);
            sum += double(src[std::min(x + r + 1, width - 1)]) - double(src[std::max(x - r, 0)]);
        }
    }
    std::vector<float> out(std::size_t(std::max(0, outRows)) * std::size_t(width));
    if (outRows <= 0) return out;
    std::vector<double> column(std::size_t(width), 0.0);
    for (int i = 0; i <= 2 * r; ++i) {
        const float* src = tmp.data() + std::size_t(i) * std::size_t(width);
        for (int x = 0; x < width; ++x) column[std::size_t(x)] += src[x];
    }
    for (int y = 0; y < outRows; ++y) {
        float* dst = out.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) dst[x] = float(column[std::size_t(x)] * norm);
        if (y + 1 == outRows) break;
        const float* leaving = tmp.data() + std::size_t(y) * std::size_t(width);
        const float* entering = tmp.data() + std::size_t(y + 2 * r + 1) * std::size_t(width);
        for (int x = 0; x < width; ++x) column[std::size_t(x)] += double(entering[x]) - double(leaving[x]);
    }
    return out;
}

// Separable convolution of a rows × width plane; the result holds the rows
// that have a full vertical neighbourhood (rows - 2 × radius of them).
// Columns are extended by repeating the edge. Box kernels take the running
// sums above.
std::vector<float> convolve(const std::vector<float>& in, int rows, int width, const std::vector<float>& k) {
    const int r = int(k.size() / 2);
    if (r > 1 && std::all_of(k.begin(), k.end(), [&](float v) { return v == k[0]; }))
        return boxFilter(in, rows, width, r);
    const int outRows = rows - 2 * r;
    std::vector<float> tmp(std::size_t(rows) * std::size_t(width));
    for (int y = 0; y < rows; ++y) {
        const float* src = in.data() + std::size_t(y) * std::size_t(width);
        float* dst = tmp.data() + std::size_t(y) * std::size_t(width);
        for (int x = 0; x < width; ++x) {
            float acc = 0;
            if (x >= r && x + r < width) {
                const float* s = src + x - r;
                for (int i = 0; i <= 2 * r; ++i) acc += k[std::size_t(i)] * s[i];
            } else {
                for (int i = -r; i <= r; ++i) acc += k[std::size_t(i + r)] * src[std::clamp(x + i, 0, width - 1)];
            }
            dst[x] = acc;
        }
    }
    std::vector<float> out(std::size_t(std::max(0, outRows)) * std::size_t(width), 0.0f);
    for (int y = 0; y < outRows; ++y) {
        float* dst = out.data() + std::size_t(y) * std::size_t(width);
        for (int i = 0; i <= 2 * r; ++i) {
            const float w = k[std::size_t(i)];
            const float* src = tmp.data() + std::size_t(y + i) * std::size_t(width);
            for (int x = 0; x < width; ++x) dst[x] += w * src[x];
        }
    }
    return out;
}

// Rows [skip, rows - skip) of a plane.
std::vector<float> trimRows(const std::vector<float>& in, int rows, int width, int skip) {
    return std::vector<float>(in.begin() + std::ptrdiff_t(skip) * width,
                              in.begin() + std::ptrdiff_t(rows - skip) * width);
}

// The square-root encoded window of a band: luma and (unless only the luma
// is asked for) the two colour differences; `source` points at the rows.
struct Window {
    int rows = 0, width = 0;
    std::vector<float> luma, dr, db;
    std::vector<const std::uint16_t*> source;
};

// A neighbourhood filter over a band of rows: it receives the band's window
// (halo rows above and below, edges repeated) and writes the band's rows.
using BandKernel = std::function<void(const Window& window, int halo, int bandRows, std::uint16_t* out)>;

void toWindow(const std::vector<const std::uint16_t*>& rows, int width, bool lumaOnly, Window& w) {
    w.rows = int(rows.size());
    w.width = width;
    w.source = rows;
    const std::size_t n = std::size_t(w.rows) * std::size_t(width);
    w.luma.resize(n);
    std::size_t i = 0;
    if (lumaOnly) {
        for (const std::uint16_t* row : rows)
            for (int x = 0; x < width; ++x, ++i)
                w.luma[i] = std::sqrt((kWr * row[3 * x] + kWg * row[3 * x + 1] + kWb * row[3 * x + 2]) * kToUnit);
        return;
    }
    w.dr.resize(n);
    w.db.resize(n);
    for (const std::uint16_t* row : rows) {
        for (int x = 0; x < width; ++x, ++i) {
            const float r = std::sqrt(row[3 * x] * kToUnit), g = std::sqrt(row[3 * x + 1] * kToUnit),
                        b = std::sqrt(row[3 * x + 2] * kToUnit);
            const float l = kWr * r + kWg * g + kWb * b;
            w.luma[i] = l;
            w.dr[i] = r - l;
            w.db[i] = b - l;
        }
    }
}

inline void fromEncoded(float l, float dr, float db, std::uint16_t* px) {
    const float r = std::max(0.0f, l + dr), b = std::max(0.0f, l + db);
    const float g = std::max(0.0f, (l - kWr * r - kWb * b) / kWg);
    px[0] = toU16(r * r);
    px[1] = toU16(g * g);
    px[2] = toU16(b * b);
}

// Runs a band kernel over the whole plane in place. Each worker takes a run of
// rows; the rows its halo needs from a neighbour, and the last rows of its own
// previous band, are kept as they were before filtering.
void filterInBands(PixelPlane& plane, int halo, bool lumaOnly, const BandKernel& kernel) {
    const int height = plane.height, width = plane.width;
    if (height < 1 || width < 1) return;
    const int band = std::max(64, halo);
    const int workers = std::min(threadCount(), std::max(1, height / band));
    const std::size_t rowValues = std::size_t(width) * 3;
    struct Region {
        int start, end;
        std::vector<std::uint16_t> above, below;  // original rows [start - halo, start), [end, end + halo)
    };
    std::vector<Region> regions(static_cast<std::size_t>(workers));
    for (int w = 0; w < workers; ++w) {
        Region& r = regions[std::size_t(w)];
        r.start = int(std::int64_t(height) * w / workers);
        r.end = int(std::int64_t(height) * (w + 1) / workers);
        for (int y = r.start - halo; y < r.start; ++y) {
            const auto* src = plane.row(std::clamp(y, 0, height - 1));
            r.above.insert(r.above.end(), src, src + rowValues);
        }
        for (int y = r.end; y < r.end + halo; ++y) {
            const auto* src = plane.row(std::clamp(y, 0, height - 1));
            r.below.insert(r.below.end(), src, src + rowValues);
        }
    }
    auto work = [&](Region& r) {
        std::vector<std::uint16_t> tail(std::size_t(halo) * rowValues), out;
        Window window;
        std::vector<const std::uint16_t*> rows;
        for (int y0 = r.start; y0 < r.end; y0 += band) {
            const int y1 = std::min(r.end, y0 + band);
            rows.clear();
            for (int y = y0 - halo; y < y1 + halo; ++y) {
                const int cy = std::clamp(y, 0, height - 1);
                if (cy < r.start) rows.push_back(r.above.data() + std::size_t(cy - (r.start - halo)) * rowValues);
                else if (cy >= r.end) rows.push_back(r.below.data() + std::size_t(cy - r.end) * rowValues);
                else if (cy < y0) rows.push_back(tail.data() + std::size_t(cy - (y0 - halo)) * rowValues);
                else rows.push_back(plane.row(cy));
            }
            toWindow(rows, width, lumaOnly, window);
            out.assign(std::size_t(y1 - y0) * rowValues, 0);
            kernel(window, halo, y1 - y0, out.data());
            // Keep this band's last rows as they were for the next band's halo.
            for (int y = y1 - halo; y < y1; ++y) {
                if (y < y0) continue;
                std::memcpy(tail.data() + std::size_t(y - (y1 - halo)) * rowValues, plane.row(y),
                            rowValues * sizeof(std::uint16_t));
            }
            std::memcpy(plane.row(y0), out.data(), out.size() * sizeof(std::uint16_t));
        }
    };
    std::vector<std::thread> threads;
    for (int w = 1; w < workers; ++w) threads.emplace_back(work, std::ref(regions[std::size_t(w)]));
    work(regions[0]);
    for (auto& t : threads) t.join();
}

int scaledRadius(double radius, double scale) { return std::max(1, int(std::lround(radius * scale))); }

void reduceNoise(PixelPlane& plane, float luminance, float color, double scale) {
    const int rl = luminance > 0 ? scaledRadius(2, scale) : 0;
    const int rc = color > 0 ? scaledRadius(4, scale) : 0;
    const int halo = std::max(2 * rl, rc);
    // Square-root values of photon noise at a few percent of full scale have a
    // deviation of about 0.01 to 0.03; the amount scales that threshold.
    const float eps = (0.05f * luminance) * (0.05f * luminance);
    const auto boxL = box(std::max(rl, 1)), boxC = box(std::max(rc, 1));
    filterInBands(plane, halo, false, [&](const Window& w, int h, int bandRows, std::uint16_t* out) {
        const int width = w.width;
        std::vector<float> luma = trimRows(w.luma, w.rows, width, h);
        if (rl > 0) {
            auto in = trimRows(w.luma, w.rows, width, h - 2 * rl);
            const int rows = int(in.size() / std::size_t(width));
            std::vector<float> sq(in.size());
            for (std::size_t i = 0; i < in.size(); ++i) sq[i] = in[i] * in[i];
            const auto mean = convolve(in, rows, width, boxL);
            const auto meanSq = convolve(sq, rows, width, boxL);
            std::vector<float> a(mean.size()), b(mean.size());
            for (std::size_t i = 0; i < mean.size(); ++i) {
                const float var = std::max(0.0f, meanSq[i] - mean[i] * mean[i]);
                a[i] = var / (var + eps);
                b[i] = (1 - a[i]) * mean[i];
            }
            const int abRows = rows - 2 * rl;
            const auto meanA = convolve(a, abRows, width, boxL);
            const auto meanB = convolve(b, abRows, width, boxL);
            for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = meanA[i] * luma[i] + meanB[i];
        }
        std::vector<float> dr = trimRows(w.dr, w.rows, width, h), db = trimRows(w.db, w.rows, width, h);
        if (rc > 0) {
            const auto inR = trimRows(w.dr, w.rows, width, h - rc), inB = trimRows(w.db, w.rows, width, h - rc);
            const int rows = bandRows + 2 * rc;
            const auto blurR = convolve(inR, rows, width, boxC), blurB = convolve(inB, rows, width, boxC);
            for (std::size_t i = 0; i < dr.size(); ++i) {
                dr[i] += color * (blurR[i] - dr[i]);
                db[i] += color * (blurB[i] - db[i]);
            }
        }
        for (std::size_t i = 0; i < luma.size(); ++i) fromEncoded(luma[i], dr[i], db[i], out + 3 * i);
    });
}

}  // namespace reference

namespace {

using negdev::PixelPlane;

// A noisy scene with flat patches, a ramp and hard edges, 16-bit linear.
PixelPlane noisyScene(int width, int height, double sigma, unsigned seed) {
    PixelPlane p(width, height);
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0.0, sigma);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double base[3] = {((x / 37 + y / 23) % 3) * 0.3 + 0.05, double(x) / width,
                                    (x * x + y * y) % 5000 < 2500 ? 0.7 : 0.1};
            for (int c = 0; c < 3; ++c) {
                const double v = std::clamp(base[c] + noise(rng) * std::sqrt(base[c] + 0.01), 0.0, 1.0);
                p.row(y)[3 * x + c] = std::uint16_t(std::lround(v * 65535));
            }
        }
    return p;
}

TEST(NoiseReduction, MatchesTheScalarFilterItReplaced) {
    struct Case {
        float luminance, color;
        double scale;
        int width, height;
    } cases[] = {
        {0.3f, 0.0f, 1.0, 301, 197},      // luminance alone, full scale (radius 2)
        {0.0f, 0.85f, 1.0, 256, 150},     // colour alone (radius 4)
        {0.42f, 0.6f, 1.0, 517, 389},     // both, several bands per worker
        {0.42f, 0.6f, 0.6827, 333, 222},  // a preview's scale: radii 1 and 3
        {0.1f, 0.3f, 0.34, 97, 61},       // a book preview's scale
        {1.0f, 1.0f, 1.0, 9, 5},          // smaller than a band and the halo
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.luminance << " " << c.color << " " << c.scale << " " << c.width);
        const PixelPlane input = noisyScene(c.width, c.height, 0.05, 7);
        PixelPlane expected = input, actual = input;
        reference::reduceNoise(expected, c.luminance, c.color, c.scale);
        negdev::StageSettings s;
        s.luminanceNoiseReduction = c.luminance;
        s.colorNoiseReduction = c.color;
        negdev::applyStages(actual, s, c.scale);
        int worst = 0;
        double sum = 0;
        for (std::size_t i = 0; i < input.rgb.size(); ++i) {
            const int d = std::abs(int(expected.rgb[i]) - int(actual.rgb[i]));
            worst = std::max(worst, d);
            sum += d;
        }
        EXPECT_LE(worst, 1);
        EXPECT_LT(sum / double(input.rgb.size()), 0.05);
        EXPECT_NE(expected.rgb, input.rgb);  // the filter did something
    }
}

}  // namespace
