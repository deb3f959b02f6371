#include "rawdecoder/libraw_parallel_unpack.hpp"

#include "rawdecoder/lossless_jpeg.hpp"
#include "rawdecoder/raw_stages.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

namespace negdev {
namespace {

// Bytes of the file, read into memory rather than mapped: a mapping of a file
// that another process cuts short while we read it would end the program with
// SIGBUS, where a short read only declines and lets LibRaw report the damage.
class FileBytes {
  public:
    // The `length` bytes at `offset`, or the rest of the file when `length` is
    // 0; none when they cannot all be read or exceed kLimit.
    FileBytes(const std::filesystem::path& path, std::uint64_t offset, std::uint64_t length) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset <= std::uint64_t(st.st_size)) {
            if (length == 0) length = std::uint64_t(st.st_size) - offset;
            if (length <= kLimit && offset + length <= std::uint64_t(st.st_size)) {
                try {
                    bytes_.resize(std::size_t(length));
                    std::size_t done = 0;
                    while (done < bytes_.size()) {
                        const ssize_t n = ::pread(fd, bytes_.data() + done, bytes_.size() - done, off_t(offset + done));
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) break;
                        done += std::size_t(n);
                    }
                    ok_ = done == bytes_.size();
                } catch (const std::bad_alloc&) {}
            }
        }
        ::close(fd);
        if (!ok_) std::vector<std::uint8_t>().swap(bytes_);
    }
    const std::uint8_t* data() const { return ok_ ? bytes_.data() : nullptr; }
    std::size_t size() const { return bytes_.size(); }

  private:
    // Sensor data of a camera file is far below this; anything larger is
    // left to LibRaw's loaders, which read it piece by piece.
    static constexpr std::uint64_t kLimit = std::uint64_t(1) << 31;
    std::vector<std::uint8_t> bytes_;
    bool ok_ = false;
};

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
    const FileBytes file(path_, std::uint64_t(u.data_offset), bytes);
    if (!file.data()) return false;
    const bool little = u.order == 0x4949;
    const ushort* curve = imgdata.color.curve;
    const std::uint8_t* data = file.data();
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
    const FileBytes file(path_, 0, 0);
    if (!file.data() || u.data_offset < 0 || std::uint64_t(u.data_offset) + 4 * std::uint64_t(count) > file.size())
        return false;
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
