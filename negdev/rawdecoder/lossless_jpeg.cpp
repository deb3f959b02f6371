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

// The markers of T.81 (Table B.1) that the decoder reads or has to tell
// apart; each follows a 0xFF byte.
namespace marker {
constexpr std::uint8_t kPrefix = 0xff;
constexpr int kStartOfFrameFirst = 0xc0;  // SOF0..SOF15, with DHT, JPG and DAC among them
constexpr int kStartOfFrameLossless = 0xc3;
constexpr int kDefineHuffmanTables = 0xc4;
constexpr int kStartOfFrameLast = 0xcf;
constexpr int kRestartFirst = 0xd0;  // RST0..RST7
constexpr int kRestartLast = 0xd7;
constexpr int kStartOfImage = 0xd8;
constexpr int kEndOfImage = 0xd9;
constexpr int kStartOfScan = 0xda;
constexpr int kDefineNumberOfLines = 0xdc;
constexpr int kDefineRestartInterval = 0xdd;
constexpr int kDefineHierarchicalProgression = 0xde;
constexpr int kExpandReference = 0xdf;
constexpr int kTemporary = 0x01;  // TEM
}  // namespace marker

// Markers that stand alone, without a length or a segment.
bool standsAlone(int m) {
    return m == marker::kStartOfImage || (m >= marker::kRestartFirst && m <= marker::kRestartLast) ||
           m == marker::kTemporary;
}

// Markers of the coding processes and frame kinds this decoder does not
// take: the other frame types, arithmetic coding tables and hierarchical
// frames. (SOF3 and DHT in the same range are handled before this is asked.)
bool declined(int m) {
    return (m >= marker::kStartOfFrameFirst && m <= marker::kStartOfFrameLast) || m == marker::kDefineNumberOfLines ||
           m == marker::kDefineHierarchicalProgression || m == marker::kExpandReference;
}

// The body of a marker segment, after its two length bytes.
struct Segment {
    const std::uint8_t* data;
    int size;
};

// Each component of a frame header takes 1 byte of identifier, 1 of
// sampling factors and 1 of quantisation table (unused in lossless JPEG).
constexpr int kComponentBytes = 3;
constexpr std::uint8_t kFullResolution = 0x11;  // horizontal and vertical sampling factor 1

// A Huffman table definition: the class and identifier, then the number of
// codes of each length 1 to 16, then the symbols.
constexpr int kHuffmanHeaderBytes = 17;

// The tables and components a scan refers to.
struct FrameState {
    std::array<HuffmanTable, 4> tables;
    std::array<int, 4> componentIds{};
    bool haveFrame = false;
};

bool readFrameHeader(const Segment& s, const LosslessJpegOptions& options, LosslessJpegFrame& frame,
                     FrameState& state) {
    if (state.haveFrame || s.size < 6) return false;
    frame.precision = s.data[0];
    frame.height = be16(s.data + 1);
    frame.width = be16(s.data + 3);
    frame.components = s.data[5];
    if (frame.precision < 2 || frame.precision > 16 || frame.height < 1 || frame.width < 1 || frame.components < 1 ||
        frame.components > 4 || s.size != 6 + kComponentBytes * frame.components)
        return false;
    if (frame.height > options.maximumLines ||
        std::int64_t(frame.width) * frame.components > options.maximumLineSamples)
        return false;
    for (int c = 0; c < frame.components; ++c) {
        const std::uint8_t* component = s.data + 6 + kComponentBytes * c;
        state.componentIds[std::size_t(c)] = component[0];
        if (component[1] != kFullResolution) return false;  // subsampled components
    }
    state.haveFrame = true;
    return true;
}

bool readHuffmanTables(const Segment& s, FrameState& state) {
    int at = 0;
    while (at < s.size) {
        if (s.size - at < kHuffmanHeaderBytes) return false;
        const int cls = s.data[at] >> 4, id = s.data[at] & 15;
        if (cls != 0 || id > 3) return false;  // lossless JPEG has DC tables only
        const std::uint8_t* counts = s.data + at + 1;
        int total = 0;
        for (int i = 0; i < 16; ++i) total += counts[i];
        if (total > 256 || s.size - at - kHuffmanHeaderBytes < total) return false;
        if (!state.tables[std::size_t(id)].build(counts, s.data + at + kHuffmanHeaderBytes, total)) return false;
        at += kHuffmanHeaderBytes + total;
    }
    return true;
}

using LineDecoder = bool (ScanDecoder::*)(std::uint16_t* out, const std::uint16_t* above, int samples);

// By predictor; 0 is the first line's.
constexpr std::array<LineDecoder, 8> kLineDecoders{&ScanDecoder::line<0>, &ScanDecoder::line<1>, &ScanDecoder::line<2>,
                                                   &ScanDecoder::line<3>, &ScanDecoder::line<4>, &ScanDecoder::line<5>,
                                                   &ScanDecoder::line<6>, &ScanDecoder::line<7>};

// The scan header `s`, then the entropy-coded data from `data` on.
bool decodeScan(const Segment& s, const std::uint8_t* data, const std::uint8_t* end, const LosslessJpegOptions& options,
                const LosslessJpegFrame& frame, const FrameState& state,
                const std::function<std::uint16_t*(int row)>& line) {
    if (!state.haveFrame || s.size < 1) return false;
    const int n = s.data[0];
    if (n != frame.components || s.size != 4 + 2 * n) return false;
    std::array<const HuffmanTable*, 4> table{};
    for (int c = 0; c < n; ++c) {
        if (s.data[1 + 2 * c] != state.componentIds[std::size_t(c)]) return false;
        const int id = s.data[2 + 2 * c] >> 4;
        if (id > 3 || !state.tables[std::size_t(id)].defined) return false;
        // Some decoders take table c for component c (the nearest
        // lower one when c is not defined) whatever the scan says;
        // a file on which the two readings differ is declined.
        int conventional = c;
        while (conventional > 0 && !state.tables[std::size_t(conventional)].defined) --conventional;
        if (conventional != id) return false;
        table[std::size_t(c)] = &state.tables[std::size_t(id)];
    }
    const int predictor = s.data[1 + 2 * n];
    const int pointTransform = s.data[3 + 2 * n] & 15;
    if (predictor < 1 || predictor > 7 || pointTransform != 0) return false;
    BitReader in(data, end);
    ScanDecoder scan{in, table, frame.components, frame.precision, options.sixteenBitsFollowCategory16};
    const int samples = frame.width * frame.components;
    const std::uint16_t* previous = nullptr;
    for (int y = 0; y < frame.height; ++y) {
        std::uint16_t* out = line(y);
        if (!out) return false;
        const LineDecoder decode = kLineDecoders[std::size_t(y == 0 ? 0 : predictor)];
        if (!(scan.*decode)(out, previous, samples) || in.overrun()) return false;
        previous = out;
    }
    return true;
}

}  // namespace

bool decodeLosslessJpeg(const std::uint8_t* data, std::size_t size, const LosslessJpegOptions& options,
                        LosslessJpegFrame& frame, const std::function<std::uint16_t*(int row)>& line) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    if (size < 4 || p[0] != marker::kPrefix || p[1] != marker::kStartOfImage) return false;
    p += 2;
    FrameState state;
    while (true) {
        // A marker, possibly preceded by fill bytes.
        if (end - p < 2 || p[0] != marker::kPrefix) return false;
        while (p < end && *p == marker::kPrefix) ++p;
        if (p >= end) return false;
        const int m = *p++;
        if (standsAlone(m)) continue;
        if (m == marker::kEndOfImage) return false;  // the image ends before a scan
        if (end - p < 2) return false;
        const int length = be16(p);
        if (length < 2 || end - p < length) return false;
        const Segment segment{p + 2, length - 2};
        p += length;
        switch (m) {
            case marker::kStartOfFrameLossless:
                if (!readFrameHeader(segment, options, frame, state)) return false;
                break;
            case marker::kDefineHuffmanTables:
                if (!readHuffmanTables(segment, state)) return false;
                break;
            case marker::kDefineRestartInterval:
                if (segment.size < 2 || be16(segment.data) != 0) return false;  // restart intervals
                break;
            case marker::kStartOfScan: return decodeScan(segment, p, end, options, frame, state, line);
            default:
                if (declined(m)) return false;
                break;  // application data, comments and other segments are skipped
        }
    }
}

}  // namespace negdev
