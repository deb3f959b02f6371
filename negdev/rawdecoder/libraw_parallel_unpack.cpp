#include "rawdecoder/libraw_parallel_unpack.hpp"

#include "rawdecoder/lossless_jpeg.hpp"
#include "rawdecoder/raw_stages.hpp"

#include "common/io.hpp"

#include <atomic>
#include <climits>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace negdev {
namespace {

// The whole file, read into memory rather than mapped: a mapping of a file
// that another process cuts short while we read it would end the program with
// SIGBUS, where a short read only declines and lets LibRaw report the damage.
// Sensor data of a camera file is far below the limit; anything larger is
// left to LibRaw's loaders, which read it piece by piece.
std::optional<std::string> wholeFile(const std::filesystem::path& path) {
    constexpr std::uintmax_t kLimit = std::uintmax_t(1) << 31;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size == 0 || size > kLimit) return std::nullopt;
    try {
        return common::readFile(path.string());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

int ParallelUnpackLibRaw::unpackSensorData() {
    const auto& u = libraw_internal_data.unpacker_data;
    ownTiles_ = false;
    // A one-sample-per-pixel colour-filter mosaic, as lossless JPEG tiles or
    // as uncompressed 16-bit samples in one block.
    const bool mosaic = imgdata.idata.dng_version != 0 && u.tiff_samples == 1 && imgdata.idata.filters != 0 &&
                        imgdata.params.shot_select == 0 && load_raw != nullptr;
    tiles_ = mosaic && u.tiff_compress == 7 && u.tile_width > 0 && u.tile_length > 0 && u.tile_width <= 65535 &&
             u.tile_length <= 65535;
    const bool block = mosaic && u.tiff_compress == 1 && u.tiff_bps == 16 && u.tile_width == unsigned(INT_MAX) &&
                       u.tile_length == unsigned(INT_MAX);
    if (!tiles_ && !block) return unpack();
    libRawLoader_ = load_raw;
    load_raw = static_cast<void (LibRaw::*)()>(&ParallelUnpackLibRaw::loadInParallel);
    const int status = unpack();
    load_raw = libRawLoader_;
    return status;
}

void ParallelUnpackLibRaw::loadInParallel() {
    if (tiles_ ? decodeTiles() : copySamples()) {
        ownTiles_ = true;
        return;
    }
    libraw_internal_data.internal_data.input->seek(libraw_internal_data.unpacker_data.data_offset, SEEK_SET);
    (this->*libRawLoader_)();
}

bool ParallelUnpackLibRaw::copySamples() {
    const auto& u = libraw_internal_data.unpacker_data;
    const std::size_t rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    if (!raw || rawWidth < 1 || rawHeight < 1) return false;
    const std::uint64_t bytes = std::uint64_t(rawWidth) * rawHeight * 2;
    if (u.data_offset < 0) return false;
    const std::optional<std::string> file = wholeFile(path_);
    if (!file || std::uint64_t(u.data_offset) + bytes > file->size()) return false;
    const bool little = u.order == 0x4949;
    const ushort* curve = imgdata.color.curve;
    const auto* data = reinterpret_cast<const std::uint8_t*>(file->data()) + u.data_offset;
    parallelFor(int(rawHeight), [&](int y0, int y1) {
        for (std::size_t y = std::size_t(y0); y < std::size_t(y1); ++y) {
            const std::uint8_t* src = data + y * rawWidth * 2;
            std::uint16_t* dst = raw + y * rawWidth;
            const int lo = little ? 0 : 1, hi = 1 - lo;
            for (std::size_t x = 0; x < rawWidth; ++x)
                dst[x] = curve[src[2 * x + std::size_t(lo)] | src[2 * x + std::size_t(hi)] << 8];
        }
    });
    return true;
}

bool ParallelUnpackLibRaw::decodeTiles() {
    const auto& u = libraw_internal_data.unpacker_data;
    const unsigned rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    if (!raw || rawWidth < 1 || rawHeight < 1) return false;
    const unsigned tileWidth = u.tile_width, tileLength = u.tile_length;
    const unsigned across = (rawWidth + tileWidth - 1) / tileWidth, down = (rawHeight + tileLength - 1) / tileLength;
    const std::size_t count = std::size_t(across) * down;
    const std::optional<std::string> bytes = wholeFile(path_);
    if (!bytes) return false;
    const std::span<const std::uint8_t> file(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
    if (u.data_offset < 0 || std::uint64_t(u.data_offset) + 4 * std::uint64_t(count) > file.size()) return false;
    const bool little = u.order == 0x4949;
    std::vector<std::size_t> offsets(count);
    for (std::size_t t = 0; t < count; ++t) {
        const std::uint8_t* p = file.data() + u.data_offset + 4 * t;
        const std::uint32_t v = little ? std::uint32_t(p[0] | p[1] << 8 | p[2] << 16) | std::uint32_t(p[3]) << 24
                                       : std::uint32_t(p[3] | p[2] << 8 | p[1] << 16) | std::uint32_t(p[0]) << 24;
        if (v >= file.size()) return false;
        offsets[t] = v;
    }
    LosslessJpegOptions options;
    options.maximumLineSamples = int(tileWidth);
    options.maximumLines = int(tileLength);
    options.sixteenBitsFollowCategory16 = imgdata.idata.dng_version < 0x01010000;
    const ushort* curve = imgdata.color.curve;
    std::atomic<bool> failed{false};
    parallelFor(int(count), [&](int first, int last) {
        std::vector<std::uint16_t> tile;
        try {
            tile.resize(std::size_t(tileWidth) * tileLength);
        } catch (const std::bad_alloc&) {
            failed = true;
            return;
        }
        for (int t = first; t < last && !failed; ++t) {
            const unsigned row0 = unsigned(t) / across * tileLength, col0 = unsigned(t) % across * tileWidth;
            LosslessJpegFrame frame;
            const bool ok =
                decodeLosslessJpeg(file.data() + offsets[std::size_t(t)], file.size() - offsets[std::size_t(t)],
                                   options, frame, [&](int row) { return tile.data() + std::size_t(row) * tileWidth; });
            // The frame must fill the tile's width (as one line of samples)
            // and its visible rows, laid out as the other loader lays them.
            const unsigned visibleRows = std::min(tileLength, rawHeight - row0);
            const unsigned lineSamples = unsigned(frame.width * frame.components);
            if (!ok || lineSamples != tileWidth || unsigned(frame.height) < visibleRows ||
                (frame.components > 1 && std::uint64_t(frame.components) * tileWidth == rawWidth)) {
                failed = true;
                return;
            }
            const unsigned visibleCols = std::min(tileWidth, rawWidth - col0);
            for (unsigned r = 0; r < visibleRows; ++r) {
                const std::uint16_t* src = tile.data() + std::size_t(r) * tileWidth;
                std::uint16_t* dst = raw + std::size_t(row0 + r) * rawWidth + col0;
                for (unsigned c = 0; c < visibleCols; ++c) dst[c] = curve[src[c]];
            }
        }
    });
    return !failed;
}

}  // namespace negdev
