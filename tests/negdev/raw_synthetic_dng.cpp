/*
 * Builds a little-endian DNG in memory and writes it to disk in one go. writeDng samples a scene
 * at each pixel centre, turns the colour into one raw value through the camera matrix and the
 * mosaic position, and keeps the values as plain 16-bit data or as 256 × 256 tiles from
 * LosslessJpeg::encode. Two Ifd directories hold the tags. Their sizes fix the file offsets, so
 * the offset entries are first set to zero, measured through size(), and then overwritten by
 * entries of the same length before serialize() runs.
 */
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
        // Assigning by tag replaces an earlier value, which is how writeDng swaps zero offsets for
        // real ones. The map also keeps the tags in ascending order, as TIFF requires.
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
            // Four decimals are kept: 1.0 / 125 becomes 80 / 10000. A negative value such as
            // -0.7798 becomes -7798 in two's complement, which reads back correctly only if the
            // caller passed isSigned.
            const auto num = std::int32_t(std::lround(v * den));
            put32(d, std::uint32_t(num));
            put32(d, std::uint32_t(den));
        }
        bytes(tag, isSigned ? SRATIONAL : RATIONAL, std::uint32_t(values.size()), d);
    }
    // Counts what serialize() will emit: the entry count, 12 bytes an entry, the link to the next
    // directory, then the longer values padded to even lengths. The two must change together,
    // since writeDng works out its offsets from this one.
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
            // Values of up to four bytes sit in the entry itself, zero-filled at the end: the
            // SHORT 16 becomes 10 00 00 00 in hex. Longer ones leave their absolute file offset
            // here.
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

// Rows give X, Y and Z. They sum to about 0.95047, 1 and 1.08883, the white that writeDng divides
// by, so a scene colour of (1, 1, 1) comes out as the camera neutral.
constexpr std::array<double, 9> kSrgbToXyz{0.4124564, 0.3575761, 0.1804375, 0.2126729, 0.7151522,
                                           0.0721750, 0.0193339, 0.1191920, 0.9503041};

// Lossless JPEG (ITU T.81 process 14, predictor 1, one component, 16-bit
// precision) of one tile of samples, with a Huffman table fitted to it.
class LosslessJpeg {
  public:
    // Two passes: the first takes the differences and counts their categories, the second writes
    // them with codes fitted to those counts. The vector must hold w * h samples in row order.
    static std::string encode(const std::vector<std::uint16_t>& s, int w, int h) {
        // Differences from the left neighbour (the one above in the first column).
        std::vector<int> diffs(s.size());
        std::array<std::uint32_t, 18> freq{};
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
                const int pred = x > 0 ? s[i - 1] : (y > 0 ? s[i - std::size_t(w)] : 32768);
                int d = int(s[i]) - pred;
                // Differences are taken modulo 65536 so that they fit in 16 bits: going from 0 to
                // 65535 gives 65535, which is stored as -1. The decoder's addition wraps the same
                // way.
                if (d > 32767) d -= 65536;
                if (d < -32768) d += 65536;
                diffs[i] = d;
                ++freq[std::size_t(category(d))];
            }
        std::array<int, 18> length = lengths(freq);
        std::string out;
        auto marker = [&](int m) {
            out.push_back(char(0xff));
            out.push_back(char(m));
        };
        auto be16 = [&](int v) {
            out.push_back(char((v >> 8) & 0xff));
            out.push_back(char(v & 0xff));
        };
        marker(0xd8);
        marker(0xc3);  // SOF3: precision, height, width, one component
        be16(11);
        out.push_back(16);
        be16(h);
        be16(w);
        out.push_back(1);
        out.push_back(1);
        out.push_back(0x11);
        out.push_back(0);
        // DHT: the symbols by code length, canonical codes.
        std::array<int, 17> counts{};
        std::vector<int> symbols;
        // Length first, then category, is the order in which canonical codes are handed out below,
        // so both loops must use this list. The spare symbol 17 is left out and never reaches the
        // table.
        for (int l = 1; l <= 16; ++l)
            for (int c = 0; c <= 16; ++c)
                if (length[std::size_t(c)] == l) {
                    ++counts[std::size_t(l)];
                    symbols.push_back(c);
                }
        marker(0xc4);
        be16(2 + 1 + 16 + int(symbols.size()));
        out.push_back(0);
        for (int l = 1; l <= 16; ++l) out.push_back(char(counts[std::size_t(l)]));
        for (int c : symbols) out.push_back(char(c));
        std::array<std::uint32_t, 17> code{};
        std::uint32_t next = 0;
        std::size_t k = 0;
        // Codes of one length count upwards, and a 0 bit is appended on moving to the next length.
        // Lengths 1, 2 and 3 would give 0, 10 and 110, leaving 111 for the spare symbol.
        for (int l = 1; l <= 16; ++l) {
            for (int n = 0; n < counts[std::size_t(l)]; ++n) code[std::size_t(symbols[k++])] = next++;
            next <<= 1;
        }
        marker(0xda);  // SOS: one component, table 0, predictor 1, no point transform
        be16(8);
        out.push_back(1);
        out.push_back(1);
        out.push_back(0);
        out.push_back(1);
        out.push_back(0);
        out.push_back(0);
        std::uint64_t acc = 0;
        int bits = 0;
        auto put = [&](std::uint32_t v, int n) {
            // Bits already written stay above the pending ones and are shifted out in time. At
            // most 7 bits wait from the previous call and n is at most 16, so acc has ample room.
            acc = (acc << n) | (v & ((1u << n) - 1));
            bits += n;
            while (bits >= 8) {
                const auto byte = char((acc >> (bits - 8)) & 0xff);
                out.push_back(byte);
                // A zero must follow a 0xff data byte, or the decoder would take it for the start
                // of a marker.
                if (byte == char(0xff)) out.push_back(0);
                bits -= 8;
            }
        };
        for (const int d : diffs) {
            const int c = category(d);
            put(code[std::size_t(c)], length[std::size_t(c)]);
            // The code is followed by c bits that pick the value: with c = 2, 3 is sent as 11 and
            // -3 as -3 + 4 - 1 = 0, or 00, so a leading 0 marks a negative. Category 16 holds only
            // -32768 and category 0 only 0, so neither needs extra bits.
            if (c > 0 && c < 16) put(std::uint32_t(d < 0 ? d + (1 << c) - 1 : d), c);
        }
        // The last byte is filled up with 1 bits, as JPEG asks; put keeps just the lowest 8 - bits
        // of 0x7f.
        if (bits > 0) put(0x7f, 8 - bits);
        marker(0xd9);
        return out;
    }

  private:
    static int category(int d) {
        int a = std::abs(d), c = 0;
        while (a) {
            ++c;
            a >>= 1;
        }
        return c;
    }

    // Huffman code lengths of the 17 categories (every one gets a code);
    // a spare symbol takes the all-ones code that JPEG reserves.
    static std::array<int, 18> lengths(const std::array<std::uint32_t, 18>& freq) {
        struct Node {
            std::uint64_t weight;
            std::vector<int> symbols;
        };
        std::vector<Node> nodes;
        for (int c = 0; c <= 17; ++c) nodes.push_back({c == 17 ? 1 : freq[std::size_t(c)] + 1, {c}});
        std::array<int, 18> len{};
        while (nodes.size() > 1) {
            std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) { return a.weight > b.weight; });
            Node a = nodes.back();
            nodes.pop_back();
            Node b = nodes.back();
            nodes.pop_back();
            for (int c : a.symbols) ++len[std::size_t(c)];
            for (int c : b.symbols) ++len[std::size_t(c)];
            a.symbols.insert(a.symbols.end(), b.symbols.begin(), b.symbols.end());
            nodes.push_back({a.weight + b.weight, a.symbols});
        }
        // Eighteen symbols can reach a depth of 17, but JPEG allows 16 bits. The fallback gives
        // all of them 5 bits, which has room for 32 codes.
        if (*std::max_element(len.begin(), len.end()) > 16) len.fill(5);
        // The spare symbol must hold the longest code, last in canonical order.
        const int longest = *std::max_element(len.begin(), len.end());
        for (int c = 0; c <= 16; ++c)
            if (len[std::size_t(c)] == longest && len[17] < longest) std::swap(len[std::size_t(c)], len[17]);
        return len;
    }
};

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
        // Distances are scaled so that a patch cell is 1 wide. The limit of 0.55 passes the half
        // width of 0.5, so neighbouring patches touch at mid-height and the dark surround shows
        // above and below.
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
    std::vector<std::uint16_t> samples;
    if (!o.losslessJpeg) pixels.reserve(std::size_t(w) * std::size_t(h) * 2);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto rgb = o.scene ? o.scene((x + 0.5) / w, (y + 0.5) / h) : sceneColor((x + 0.5) / w, (y + 0.5) / h);
            double signal;
            if (o.monochrome) {
                signal = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
            } else {
                const auto cam = mul3(o.colorMatrix, mul3(kSrgbToXyz, rgb));
                // Even rows alternate channels 0 and 1, odd rows 1 and 2. This must match the
                // bytes 0, 1, 1, 2 written to tag 33422, or readers would assign the wrong
                // colours.
                const int c = (y & 1) == 0 ? ((x & 1) == 0 ? 0 : 1) : ((x & 1) == 0 ? 1 : 2);
                signal = cam[std::size_t(c)] / d65[std::size_t(c)] * o.asShotNeutral[std::size_t(c)];
            }
            // With a neutral of 1, white lands at 512 + 0.9 * 15871, about 14796, so a tenth of
            // the range stays free for brighter colours and noise.
            double value = black + signal * 0.9 * (white - black);
            if (o.noise > 0) value += gauss(rng) * o.noise;
            if (!o.losslessJpeg) put16(pixels, std::uint16_t(std::clamp(std::lround(value), 0L, long(white))));
            if (o.losslessJpeg) samples.push_back(std::uint16_t(std::clamp(std::lround(value), 0L, long(white))));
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
    ifd0.shorts(259, {std::uint16_t(o.losslessJpeg ? 7 : 1)});
    ifd0.shorts(262, {std::uint16_t(o.monochrome ? 34892 : 32803)});
    ifd0.ascii(271, o.make);
    ifd0.ascii(272, o.model);
    ifd0.shorts(274, {std::uint16_t(o.orientation)});
    ifd0.shorts(277, {1});
    ifd0.shorts(284, {1});
    ifd0.ascii(306, "2024:05:01 10:20:30");
    if (!o.monochrome) {
        ifd0.shorts(33421, {2, 2});
        // The explicit length is needed because the data starts with a zero byte, at which a plain
        // C string would end.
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
    // Lossless JPEG tiles of 256 × 256; edge tiles are filled out by
    // repeating the last column and row, as DNG asks.
    std::vector<std::string> tiles;
    constexpr int kTile = 256;
    if (o.losslessJpeg) {
        std::vector<std::uint16_t> tile(std::size_t(kTile) * kTile);
        // Tiles run left to right, then down: 600 × 400 gives 3 × 2. They join pixels in the same
        // order as tiles, which offsetsFrom relies on.
        for (int ty = 0; ty < h; ty += kTile)
            for (int tx = 0; tx < w; tx += kTile) {
                for (int y = 0; y < kTile; ++y)
                    for (int x = 0; x < kTile; ++x)
                        tile[std::size_t(y) * kTile + std::size_t(x)] =
                            samples[std::size_t(std::min(ty + y, h - 1)) * std::size_t(w) +
                                    std::size_t(std::min(tx + x, w - 1))];
                tiles.push_back(LosslessJpeg::encode(tile, kTile, kTile));
                pixels += tiles.back();
            }
    }
    // Each tile starts where the one before ends. Only start differs between the two calls, so the
    // entries keep their length and ifd0.size() its result.
    auto offsetsFrom = [&](std::uint32_t start) {
        std::string offsets, counts;
        for (const auto& t : tiles) {
            put32(offsets, start);
            put32(counts, std::uint32_t(t.size()));
            start += std::uint32_t(t.size());
        }
        ifd0.bytes(324, LONG, std::uint32_t(tiles.size()), offsets);
        ifd0.bytes(325, LONG, std::uint32_t(tiles.size()), counts);
    };
    // Offsets: header, IFD0, EXIF IFD, pixels.
    ifd0.longs(34665, {0});
    if (o.losslessJpeg) {
        ifd0.longs(322, {std::uint32_t(kTile)});
        ifd0.longs(323, {std::uint32_t(kTile)});
        offsetsFrom(0);
    } else {
        ifd0.longs(278, {std::uint32_t(h)});
        ifd0.longs(273, {0});
        ifd0.longs(279, {std::uint32_t(pixels.size())});
    }
    const std::uint32_t ifd0Offset = 8;
    const auto exifOffset = std::uint32_t(ifd0Offset + ifd0.size());
    const auto pixelOffset = std::uint32_t(exifOffset + exif.size());
    ifd0.longs(34665, {exifOffset});
    if (o.losslessJpeg) offsetsFrom(pixelOffset);
    else ifd0.longs(273, {pixelOffset});

    std::string file = "II";
    put16(file, 42);
    put32(file, ifd0Offset);
    file += ifd0.serialize(ifd0Offset, 0);
    file += exif.serialize(exifOffset, 0);
    // So far file holds the header and both directories, so its length must equal the pixel offset
    // already recorded. A mismatch means size() and serialize() disagree.
    if (file.size() != pixelOffset) throw std::logic_error("synthetic DNG layout mismatch");
    file += pixels;

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), std::streamsize(file.size()));
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace negdev::synth
