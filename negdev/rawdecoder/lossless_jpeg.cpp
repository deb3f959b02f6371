#include "rawdecoder/lossless_jpeg.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace negdev {
namespace {

// A Huffman table as T.81 Annex C builds it: the codes of each length are
// consecutive, so a code of length l is valid while it is at most maxCode[l].
struct HuffmanTable {
    bool defined = false;
    std::array<int, 18> maxCode{};
    std::array<int, 17> valueOffset{};
    std::array<std::uint8_t, 256> values{};
    // The first 9 bits of the stream: the symbol and its code's length (0 when longer).
    std::array<std::uint8_t, 512> fastSymbol{};
    std::array<std::uint8_t, 512> fastLength{};
    // The first 12 bits: the whole difference when a short code and its
    // extra bits fit (length 0 when they do not).
    static constexpr int kDiffBits = 12;
    struct Difference {
        std::int32_t value = 0;
        std::uint8_t length = 0;
    };
    std::array<Difference, 1 << kDiffBits> fastDifference{};

    bool build(const std::uint8_t* counts, const std::uint8_t* symbols, int total) {
        int code = 0, k = 0;
        for (int l = 1; l <= 16; ++l) {
            valueOffset[std::size_t(l)] = k - code;
            code += counts[l - 1];
            k += counts[l - 1];
            maxCode[std::size_t(l)] = counts[l - 1] ? code - 1 : -1;
            if (code > (1 << l)) return false;
            code <<= 1;
        }
        maxCode[17] = 0x7fffffff;
        if (k != total) return false;
        for (int i = 0; i < total; ++i) values[std::size_t(i)] = symbols[i];
        fastLength.fill(0);
        code = 0;
        k = 0;
        for (int l = 1; l <= 9; ++l) {
            for (int n = 0; n < counts[l - 1]; ++n, ++code, ++k) {
                const int first = code << (9 - l), last = (code + 1) << (9 - l);
                for (int c = first; c < last; ++c) {
                    fastSymbol[std::size_t(c)] = symbols[k];
                    fastLength[std::size_t(c)] = std::uint8_t(l);
                }
            }
            code <<= 1;
        }
        for (int c = 0; c < (1 << kDiffBits); ++c) {
            Difference& d = fastDifference[std::size_t(c)];
            d = {};
            const int head = c >> (kDiffBits - 9);
            const int l = fastLength[std::size_t(head)], s = fastSymbol[std::size_t(head)];
            if (l == 0 || s >= 16 || l + s > kDiffBits) continue;
            if (s == 0) {
                d = {0, std::uint8_t(l)};
                continue;
            }
            const int v = (c >> (kDiffBits - l - s)) & ((1 << s) - 1);
            d = {v < (1 << (s - 1)) ? v - (1 << s) + 1 : v, std::uint8_t(l + s)};
        }
        defined = true;
        return true;
    }
};

// The entropy-coded segment, with 0xFF 0x00 unstuffed. At a marker or the
// end of the data the reader supplies zero bits and counts them, so that a
// decoder that needed them can tell it ran out.
class BitReader {
  public:
    BitReader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}

    std::uint32_t peek(int n) {
        fill();
        return std::uint32_t(bits_ >> (64 - n));
    }
    void skip(int n) {
        bits_ <<= n;
        count_ -= n;
        if (count_ < padded_) overrun_ = true;
    }
    std::uint32_t take(int n) {
        if (n == 0) return 0;
        const std::uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool overrun() const { return overrun_; }

  private:
    void fill() {
        if (count_ > 56) return;
        // Eight bytes at once while none of those taken is 0xFF (a stuffed
        // byte or a marker, which the byte loop below handles).
        if (!atMarker_ && end_ - p_ >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p_, 8);
            w = __builtin_bswap64(w);  // the first byte on top
            const int n = (64 - count_) >> 3;
            const std::uint64_t taken = n == 8 ? ~std::uint64_t(0) : ~(~std::uint64_t(0) >> (8 * n));
            // Bytes of w that are 0xFF, flagged (a false flag only ever
            // lands on a byte before a true one, which falls back too).
            const std::uint64_t inverted = ~w;
            const std::uint64_t flags = (inverted - 0x0101010101010101ULL) & ~inverted & 0x8080808080808080ULL & taken;
            if (flags == 0) {
                bits_ |= (w & taken) >> count_;
                count_ += 8 * n;
                p_ += n;
                return;
            }
        }
        while (count_ <= 56) {
            std::uint32_t byte = 0;
            if (!atMarker_ && p_ < end_) {
                byte = *p_;
                if (byte == 0xff) {
                    if (p_ + 1 < end_ && p_[1] == 0) {
                        p_ += 2;
                    } else {
                        atMarker_ = true;
                        byte = 0;
                        padded_ += 8;
                    }
                } else {
                    ++p_;
                }
            } else {
                padded_ += 8;
            }
            bits_ |= std::uint64_t(byte) << (56 - count_);
            count_ += 8;
        }
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    std::uint64_t bits_ = 0;
    int count_ = 0;   // valid bits in bits_, padding included
    int padded_ = 0;  // of which zeros past the data's end
    bool atMarker_ = false;
    bool overrun_ = false;
};

int decodeSymbol(BitReader& in, const HuffmanTable& t) {
    const std::uint32_t head = in.peek(9);
    if (const int l = t.fastLength[head]) {
        in.skip(l);
        return t.fastSymbol[head];
    }
    const std::uint32_t code16 = in.peek(16);
    for (int l = 10; l <= 16; ++l) {
        const int code = int(code16 >> (16 - l));
        if (code <= t.maxCode[std::size_t(l)]) {
            in.skip(l);
            const int index = code + t.valueOffset[std::size_t(l)];
            return index >= 0 && index < 256 ? t.values[std::size_t(index)] : -1;
        }
    }
    return -1;
}

// The lines of one scan. The first line predicts from the left (its first
// samples from the middle of the range), every other line's first samples
// from above, the rest by the scan's predictor.
struct ScanDecoder {
    BitReader& in;
    std::array<const HuffmanTable*, 4> table;
    int components;
    int precision;
    bool sixteenBits;

    int difference(const HuffmanTable& t) {
        const HuffmanTable::Difference& fast = t.fastDifference[in.peek(HuffmanTable::kDiffBits)];
        if (fast.length) {
            in.skip(fast.length);
            return fast.value;
        }
        const int symbol = decodeSymbol(in, t);
        if (symbol < 0 || symbol > 16) return kInvalid;
        if (symbol == 16) {
            if (!sixteenBits) return -32768;
            const int v = int(in.take(16));
            return v < 32768 ? v - 65535 : v;
        }
        if (symbol == 0) return 0;
        const int v = int(in.take(symbol));
        return v < (1 << (symbol - 1)) ? v - (1 << symbol) + 1 : v;
    }

    template <int Predictor>
    bool line(std::uint16_t* out, const std::uint16_t* above, int samples) {
        const int nc = components, limit = 1 << precision;
        for (int i = 0; i < samples; ++i) {
            const int c = nc == 1 ? 0 : i % nc;
            const int diff = difference(*table[std::size_t(c)]);
            if (diff == kInvalid) return false;
            int prediction;
            if (Predictor == 0) {
                prediction = i >= nc ? out[i - nc] : 1 << (precision - 1);
            } else if (i < nc) {
                prediction = above[i];
            } else {
                const int a = out[i - nc];
                [[maybe_unused]] const int b = above[i], cc = above[i - nc];
                if constexpr (Predictor == 1) prediction = a;
                else if constexpr (Predictor == 2) prediction = b;
                else if constexpr (Predictor == 3) prediction = cc;
                else if constexpr (Predictor == 4) prediction = a + b - cc;
                else if constexpr (Predictor == 5) prediction = a + ((b - cc) >> 1);
                else if constexpr (Predictor == 6) prediction = b + ((a - cc) >> 1);
                else prediction = (a + b) >> 1;
            }
            const int value = prediction + diff;
            if (value < 0 || value >= limit) return false;
            out[i] = std::uint16_t(value);
        }
        return true;
    }

    static constexpr int kInvalid = 1 << 30;
};

inline int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }

}  // namespace

bool decodeLosslessJpeg(const std::uint8_t* data, std::size_t size, const LosslessJpegOptions& options,
                        LosslessJpegFrame& frame, const std::function<std::uint16_t*(int row)>& line) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    if (size < 4 || p[0] != 0xff || p[1] != 0xd8) return false;
    p += 2;
    std::array<HuffmanTable, 4> tables;
    std::array<int, 4> componentIds{};
    bool haveFrame = false;
    while (true) {
        // A marker, possibly preceded by fill bytes.
        if (end - p < 2 || p[0] != 0xff) return false;
        while (p < end && *p == 0xff) ++p;
        if (p >= end) return false;
        const int marker = *p++;
        if (marker == 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
        if (marker == 0xd9) return false;  // the image ends before a scan
        if (end - p < 2) return false;
        const int length = be16(p);
        if (length < 2 || end - p < length) return false;
        const std::uint8_t* segment = p + 2;
        const int body = length - 2;
        p += length;
        if (marker == 0xc3) {
            if (haveFrame || body < 6) return false;
            frame.precision = segment[0];
            frame.height = be16(segment + 1);
            frame.width = be16(segment + 3);
            frame.components = segment[5];
            if (frame.precision < 2 || frame.precision > 16 || frame.height < 1 || frame.width < 1 ||
                frame.components < 1 || frame.components > 4 || body != 6 + 3 * frame.components)
                return false;
            if (frame.height > options.maximumLines ||
                std::int64_t(frame.width) * frame.components > options.maximumLineSamples)
                return false;
            for (int c = 0; c < frame.components; ++c) {
                componentIds[std::size_t(c)] = segment[6 + 3 * c];
                if (segment[7 + 3 * c] != 0x11) return false;  // subsampled components
            }
            haveFrame = true;
        } else if (marker == 0xc4) {
            int at = 0;
            while (at < body) {
                if (body - at < 17) return false;
                const int cls = segment[at] >> 4, id = segment[at] & 15;
                if (cls != 0 || id > 3) return false;
                int total = 0;
                for (int i = 0; i < 16; ++i) total += segment[at + 1 + i];
                if (total > 256 || body - at - 17 < total) return false;
                if (!tables[std::size_t(id)].build(segment + at + 1, segment + at + 17, total)) return false;
                at += 17 + total;
            }
        } else if (marker == 0xdd) {
            if (body < 2 || be16(segment) != 0) return false;  // restart intervals
        } else if (marker == 0xda) {
            if (!haveFrame || body < 1) return false;
            const int n = segment[0];
            if (n != frame.components || body != 4 + 2 * n) return false;
            std::array<const HuffmanTable*, 4> table{};
            for (int c = 0; c < n; ++c) {
                if (segment[1 + 2 * c] != componentIds[std::size_t(c)]) return false;
                const int id = segment[2 + 2 * c] >> 4;
                if (id > 3 || !tables[std::size_t(id)].defined) return false;
                // Some decoders take table c for component c (the nearest
                // lower one when c is not defined) whatever the scan says;
                // a file on which the two readings differ is declined.
                int conventional = c;
                while (conventional > 0 && !tables[std::size_t(conventional)].defined) --conventional;
                if (conventional != id) return false;
                table[std::size_t(c)] = &tables[std::size_t(id)];
            }
            const int predictor = segment[1 + 2 * n];
            const int pointTransform = segment[3 + 2 * n] & 15;
            if (predictor < 1 || predictor > 7 || pointTransform != 0) return false;
            BitReader in(p, end);
            ScanDecoder scan{in, table, frame.components, frame.precision, options.sixteenBitsFollowCategory16};
            const int samples = frame.width * frame.components;
            const std::uint16_t* previous = nullptr;
            for (int y = 0; y < frame.height; ++y) {
                std::uint16_t* out = line(y);
                if (!out) return false;
                bool ok;
                switch (y == 0 ? 0 : predictor) {
                    case 0: ok = scan.line<0>(out, previous, samples); break;
                    case 1: ok = scan.line<1>(out, previous, samples); break;
                    case 2: ok = scan.line<2>(out, previous, samples); break;
                    case 3: ok = scan.line<3>(out, previous, samples); break;
                    case 4: ok = scan.line<4>(out, previous, samples); break;
                    case 5: ok = scan.line<5>(out, previous, samples); break;
                    case 6: ok = scan.line<6>(out, previous, samples); break;
                    default: ok = scan.line<7>(out, previous, samples); break;
                }
                if (!ok || in.overrun()) return false;
                previous = out;
            }
            return true;
        } else if ((marker >= 0xc0 && marker <= 0xcf) || marker == 0xdc || marker == 0xde || marker == 0xdf) {
            return false;  // other coding processes, arithmetic tables, hierarchical frames
        }
        // Application data, comments and other segments are skipped.
    }
}

}  // namespace negdev
