// negdev's lossless-JPEG tile decoder on any bytes: it declines or decodes,
// writing only the lines of the frame it reports and reading only the bytes
// it was given. The last byte chooses the reading of difference category 16.
#include "rawdecoder/lossless_jpeg.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    negdev::LosslessJpegOptions options;
    options.maximumLineSamples = 512;
    options.maximumLines = 256;
    options.sixteenBitsFollowCategory16 = size > 0 && (data[size - 1] & 1);
    negdev::LosslessJpegFrame frame;
    std::vector<std::uint16_t> lines;
    (void)negdev::decodeLosslessJpeg(data, size, options, frame, [&](int row) -> std::uint16_t* {
        const std::size_t samples = std::size_t(frame.width) * std::size_t(frame.components);
        if (row < 0 || row >= frame.height || samples > std::size_t(options.maximumLineSamples)) std::abort();
        if (lines.empty()) lines.resize(samples * std::size_t(frame.height));
        return lines.data() + samples * std::size_t(row);
    });
    return 0;
}
