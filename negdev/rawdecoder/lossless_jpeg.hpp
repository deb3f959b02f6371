// A decoder of lossless JPEG (ITU T.81 process 14: Huffman coding, predictors
// 1 to 7, 2- to 16-bit samples), the form DNG files keep their sensor data
// in, tile by tile. It takes the common form only: every component at full
// resolution and in one scan, no point transform, no restart interval; for
// anything else it declines and the caller uses another decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace negdev {

struct LosslessJpegFrame {
    int width = 0;       // samples per line of one component
    int height = 0;      // lines
    int components = 0;  // interleaved in each line
    int precision = 0;   // bits per sample
};

struct LosslessJpegOptions {
    // Frames larger than this (width × components, height) are declined.
    int maximumLineSamples = 0;
    int maximumLines = 0;
    // The difference category 16 means 32768 with no further bits, as T.81
    // says; DNG versions before 1.1 wrote 16 further bits.
    bool sixteenBitsFollowCategory16 = false;
};

// Decodes the JPEG at `data` (at most `size` bytes; it may be followed by
// other data). For each line `line(row)` gives where its width × components
// interleaved samples go. False when the data is not a lossless JPEG of the
// supported form, is damaged or truncated, or a sample leaves the precision's
// range; lines already written then hold partial data.
bool decodeLosslessJpeg(const std::uint8_t* data, std::size_t size, const LosslessJpegOptions& options,
                        LosslessJpegFrame& frame, const std::function<std::uint16_t*(int row)>& line);

}  // namespace negdev
