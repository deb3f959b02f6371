#include "raw_synthetic_dng.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace negdev::synth {
namespace {

enum Type : std::uint16_t { BYTE = 1, ASCII = 2, SHORT = 3, LONG = 4, RATIONAL = 5, SRATIONAL = 10 };

void put16(std::string& out, std::uint16_t v) {
    out.push_back(char(v & 0xff));
    out.push_back(char(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char((v >> (8 * i)) & 0xff));
}

// One little-endian TIFF directory; values larger than four bytes follow it.
class Ifd {
  public:
    void bytes(std::uint16_t tag, Type type, std::uint32_t count, std::string data) {
        entries_[tag] = Entry{type, count, std::move(data)};
    }
    void ascii(std::uint16_t tag, const std::string& s) { bytes(tag, ASCII, std::uint32_t(s.size() + 1), s + '\0'); }
    void shorts(std::uint16_t tag, std::initializer_list<std::uint16_t> values) {
        std::string d;
        for (auto v : values) put16(d, v);
        bytes(tag, SHORT, std::uint32_t(values.size()), d);
    }
    void longs(std::uint16_t tag, std::initializer_list<std::uint32_t> values) {
        std::string d;
        for (auto v : values) put32(d, v);
        bytes(tag, LONG, std::uint32_t(values.size()), d);
    }
    void rationals(std::uint16_t tag, const std::vector<double>& values, bool isSigned) {
        std::string d;
        for (double v : values) {
            const std::int32_t den = 10000;
            const auto num = std::int32_t(std::lround(v * den));
            put32(d, std::uint32_t(num));
            put32(d, std::uint32_t(den));
        }
        bytes(tag, isSigned ? SRATIONAL : RATIONAL, std::uint32_t(values.size()), d);
    }
    std::size_t size() const {
        std::size_t n = 2 + 12 * entries_.size() + 4;
        for (const auto& [tag, e] : entries_)
            if (e.data.size() > 4) n += e.data.size() + (e.data.size() & 1);
        return n;
    }
    // The directory as placed at `offset`, followed by its out-of-line values.
    std::string serialize(std::uint32_t offset, std::uint32_t next) const {
        std::string dir, extra;
        const std::uint32_t extraBase = offset + 2 + 12 * std::uint32_t(entries_.size()) + 4;
        put16(dir, std::uint16_t(entries_.size()));
        for (const auto& [tag, e] : entries_) {
            put16(dir, tag);
            put16(dir, e.type);
            put32(dir, e.count);
            if (e.data.size() <= 4) {
                std::string v = e.data;
                v.resize(4, '\0');
                dir += v;
            } else {
                put32(dir, extraBase + std::uint32_t(extra.size()));
                extra += e.data;
                if (extra.size() & 1) extra.push_back('\0');
            }
        }
        put32(dir, next);
        return dir + extra;
    }

  private:
    struct Entry {
        Type type;
        std::uint32_t count;
        std::string data;
    };
    std::map<std::uint16_t, Entry> entries_;
};

std::array<double, 3> mul3(const std::array<double, 9>& m, const std::array<double, 3>& v) {
    return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
            m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

constexpr std::array<double, 9> kSrgbToXyz{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                                           0.0721750, 0.0193339, 0.1191920, 0.9503041};

}  // namespace

std::array<double, 3> sceneColor(double u, double v) {
    // Top band: a grey ramp; middle: six colour patches with sharp edges;
    // bottom: fine stripes and a smooth colour gradient.
    if (v < 0.25) {
        const double g = 0.005 + 0.85 * u * u;
        return {g, g, g};
    }
    if (v < 0.65) {
        static const std::array<std::array<double, 3>, 6> patches{{{0.60, 0.08, 0.06},
                                                                   {0.10, 0.45, 0.08},
                                                                   {0.07, 0.10, 0.55},
                                                                   {0.65, 0.55, 0.05},
                                                                   {0.18, 0.18, 0.18},
                                                                   {0.80, 0.80, 0.80}}};
        const int i = std::clamp(int(u * 6), 0, 5);
        const double cx = (i + 0.5) / 6, cy = 0.45;
        if (std::hypot((u - cx) * 6, (v - cy) * 4) < 0.55) return patches[std::size_t(i)];
        return {0.12, 0.11, 0.10};
    }
    if (u < 0.5) {
        const bool stripe = int(u * 160) % 2 == 0;
        const double g = stripe ? 0.7 : 0.05;
        return {g, g, g};
    }
    return {0.05 + 0.6 * (u - 0.5) * 2, 0.3 * (v - 0.65) / 0.35 + 0.05, 0.5 * (1 - (u - 0.5) * 2) + 0.05};
}

void writeDng(const std::filesystem::path& path, const DngOptions& o) {
    if (o.width < 2 || o.height < 2) throw std::runtime_error("synthetic DNG needs at least 2 × 2 pixels");
    const int w = o.width, h = o.height;
    const std::uint32_t black = 512, white = 16383;

    // Camera response: white-balanced camera values under the as-shot light.
    const auto d65 = mul3(o.colorMatrix, {0.95047, 1.0, 1.08883});
    std::mt19937 rng(o.seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::string pixels;
    pixels.reserve(std::size_t(w) * std::size_t(h) * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto rgb = o.scene ? o.scene((x + 0.5) / w, (y + 0.5) / h) : sceneColor((x + 0.5) / w, (y + 0.5) / h);
            double signal;
            if (o.monochrome) {
                signal = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
            } else {
                const auto cam = mul3(o.colorMatrix, mul3(kSrgbToXyz, rgb));
                const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
                signal = cam[std::size_t(c)] / d65[std::size_t(c)] * o.asShotNeutral[std::size_t(c)];
            }
            double value = black + signal * 0.9 * (white - black);
            if (o.noise > 0) value += gauss(rng) * o.noise;
            put16(pixels, std::uint16_t(std::clamp(std::lround(value), 0L, long(white))));
        }
    }

    Ifd exif;
    exif.shorts(0x8827, {std::uint16_t(std::clamp(o.iso, 0.0, 65535.0))});
    exif.ascii(0x9003, "2024:05:01 10:20:30");
    exif.rationals(0x829a, {1.0 / 125}, false);
    if (o.fNumber > 0) exif.rationals(0x829d, {o.fNumber}, false);
    if (o.focalLength > 0) exif.rationals(0x920a, {o.focalLength}, false);
    if (!o.lensModel.empty()) exif.ascii(0xa434, o.lensModel);

    Ifd ifd0;
    ifd0.longs(254, {0});
    ifd0.longs(256, {std::uint32_t(w)});
    ifd0.longs(257, {std::uint32_t(h)});
    ifd0.shorts(258, {16});
    ifd0.shorts(259, {1});
    ifd0.shorts(262, {std::uint16_t(o.monochrome ? 34892 : 32803)});
    ifd0.ascii(271, o.make);
    ifd0.ascii(272, o.model);
    ifd0.shorts(274, {std::uint16_t(o.orientation)});
    ifd0.shorts(277, {1});
    ifd0.longs(278, {std::uint32_t(h)});
    ifd0.shorts(284, {1});
    ifd0.ascii(306, "2024:05:01 10:20:30");
    if (!o.monochrome) {
        ifd0.shorts(33421, {2, 2});
        ifd0.bytes(33422, BYTE, 4, std::string("\x00\x01\x01\x02", 4));
    }
    ifd0.bytes(50706, BYTE, 4, std::string("\x01\x04\x00\x00", 4));
    ifd0.bytes(50707, BYTE, 4, std::string("\x01\x01\x00\x00", 4));
    ifd0.ascii(50708, o.make + " " + o.model);
    ifd0.longs(50714, {black});
    ifd0.longs(50717, {white});
    if (!o.monochrome) {
        ifd0.rationals(50721, std::vector<double>(o.colorMatrix.begin(), o.colorMatrix.end()), true);
        ifd0.rationals(50728, {o.asShotNeutral[0], o.asShotNeutral[1], o.asShotNeutral[2]}, false);
        ifd0.shorts(50778, {21});
    }
    // Offsets: header, IFD0, EXIF IFD, pixels.
    ifd0.longs(34665, {0});
    ifd0.longs(273, {0});
    ifd0.longs(279, {std::uint32_t(pixels.size())});
    const std::uint32_t ifd0Offset = 8;
    const auto exifOffset = std::uint32_t(ifd0Offset + ifd0.size());
    const auto pixelOffset = std::uint32_t(exifOffset + exif.size());
    ifd0.longs(34665, {exifOffset});
    ifd0.longs(273, {pixelOffset});

    std::string file = "II";
    put16(file, 42);
    put32(file, ifd0Offset);
    file += ifd0.serialize(ifd0Offset, 0);
    file += exif.serialize(exifOffset, 0);
    if (file.size() != pixelOffset) throw std::logic_error("synthetic DNG layout mismatch");
    file += pixels;

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace negdev::synth
