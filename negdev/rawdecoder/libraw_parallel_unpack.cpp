/*
 * Fills LibRaw's mosaic buffer from several workers at once for two kinds of DNG data, and leaves
 * every other file to LibRaw. unpackSensorData picks the kind from the parsed header, then swaps
 * the load_raw pointer so that unpack() calls loadInParallel where its own loader would run. From
 * there decodeTiles or copySamples opens the file again by path and writes curve-mapped samples
 * into raw_image. Workers write disjoint parts and share an atomic failure flag; a false result
 * sends the file back to the saved loader.
 */
#include "rawdecoder/libraw_parallel_unpack.hpp"

#include "image/parallel.hpp"
#include "rawdecoder/libraw_internals.hpp"
#include "rawdecoder/lossless_jpeg.hpp"

#include <common/huge_pages.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace negdev {
namespace {

// The file is read, not mapped: a mapping of a file that another process
// cuts short while we read it would end the program with SIGBUS, where a
// short read only declines and lets LibRaw report the damage. The reads go
// straight into their destination, on every core.
class SourceFile {
  public:
    explicit SourceFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~SourceFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    bool ok() const { return fd_ >= 0; }
    // An unopened, unreadable or empty file gives 0, which both loaders turn into a decline.
    std::uint64_t size() const {
        struct stat st {};
        return fd_ >= 0 && ::fstat(fd_, &st) == 0 && st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
    }
    // Exactly `size` bytes at `offset`, or false.
    bool read(std::uint64_t offset, std::size_t size, std::uint8_t* dst) const {
        while (size > 0) {
            // pread carries its own offset and leaves the descriptor's position alone, so workers
            // can share one SourceFile. Each call asks for at most 16 MiB, and the loop gathers
            // short reads.
            const ssize_t n = ::pread(fd_, dst, std::min<std::size_t>(size, 1 << 24), off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            // Zero means the file ended before the requested range did; without this exit the loop
            // would never finish.
            if (n <= 0) return false;
            dst += n;
            offset += std::uint64_t(n);
            size -= std::size_t(n);
        }
        return true;
    }

  private:
    int fd_;
};

// The whole file in memory, read in pieces on every core. Sensor data of a
// camera file is far below the limit; anything larger is left to LibRaw's
// loaders, which read it piece by piece.
std::unique_ptr<std::uint8_t[]> wholeFile(const SourceFile& file, std::uint64_t& size) {
    constexpr std::uint64_t kLimit = std::uint64_t(1) << 31;
    constexpr std::size_t kPiece = std::size_t(4) << 20;
    size = file.size();
    if (!file.ok() || size == 0 || size > kLimit) return nullptr;
    // The array is left uninitialised because the pieces below overwrite every byte of it. Failure
    // to allocate gives null, so the caller declines instead of throwing.
    std::unique_ptr<std::uint8_t[]> bytes(new (std::nothrow) std::uint8_t[size]);
    if (!bytes) return nullptr;
    // Rounds up so that a partial last piece counts: 10 MiB makes 3 pieces, the last reading 2
    // MiB.
    const int pieces = int((size + kPiece - 1) / kPiece);
    std::atomic<bool> failed{false};
    parallelFor(pieces, [&](int first, int last) {
        for (int i = first; i < last && !failed; ++i) {
            const std::uint64_t at = std::uint64_t(i) * kPiece;
            if (!file.read(at, std::size_t(std::min<std::uint64_t>(kPiece, size - at)), bytes.get() + at))
                failed = true;
        }
    });
    if (failed) return nullptr;
    return bytes;
}

}  // namespace

int ParallelUnpackLibRaw::unpackSensorData() {
    const auto& u = libraw_internal_data.unpacker_data;
    ownTiles_ = false;
    // A one-sample-per-pixel colour-filter mosaic, as lossless JPEG tiles or
    // as uncompressed 16-bit samples in one block.
    const bool mosaic = imgdata.idata.dng_version != 0 && u.tiff_samples == 1 && imgdata.idata.filters != 0 &&
                        imgdata.params.shot_select == 0 && load_raw != nullptr;
    // Kept in a member because LibRaw calls loadInParallel without arguments, and it must still
    // know which kind was found.
    tiles_ = mosaic && u.tiff_compress == libraw::kCompressionJpeg && u.tile_width > 0 && u.tile_length > 0 &&
             u.tile_width <= libraw::kLargestTileEdge && u.tile_length <= libraw::kLargestTileEdge;
    const bool block = mosaic && u.tiff_compress == libraw::kCompressionNone && u.tiff_bps == 16 &&
                       u.tile_width == libraw::kUntiled && u.tile_length == libraw::kUntiled;
    if (!tiles_ && !block) return unpack();
    libRawLoader_ = load_raw;
    // The cast to a base-class member pointer is valid because the object it is called on is a
    // ParallelUnpackLibRaw.
    load_raw = static_cast<void (LibRaw::*)()>(&ParallelUnpackLibRaw::loadInParallel);
    const int status = unpack();
    // Put back whatever the status. If our loader stayed installed, the next call would save it as
    // LibRaw's, and a decline would then call itself without end.
    load_raw = libRawLoader_;
    return status;
}

void ParallelUnpackLibRaw::loadInParallel() {
    // LibRaw's buffer for the mosaic is about to be written for the first time.
    if (imgdata.rawdata.raw_image)
        common::adviseHugePages(imgdata.rawdata.raw_image,
                                std::size_t(imgdata.sizes.raw_width) * imgdata.sizes.raw_height * sizeof(std::uint16_t));
    if (tiles_ ? decodeTiles() : copySamples()) {
        ownTiles_ = true;
        return;
    }
    // The failed attempt may have left some rows written. LibRaw's loader starts again at the
    // beginning of the data and fills the mosaic itself.
    libraw_internal_data.internal_data.input->seek(libraw_internal_data.unpacker_data.data_offset, SEEK_SET);
    (this->*libRawLoader_)();
}

bool ParallelUnpackLibRaw::copySamples() {
    const auto& u = libraw_internal_data.unpacker_data;
    const std::size_t rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    if (!raw || rawWidth < 1 || rawHeight < 1) return false;
    const std::uint64_t bytes = std::uint64_t(rawWidth) * rawHeight * 2;
    // Checked before the casts to unsigned below, where a negative offset would turn into a huge
    // one and could wrap past the size test.
    if (u.data_offset < 0) return false;
    const SourceFile file(path_);
    if (!file.ok() || std::uint64_t(u.data_offset) + bytes > file.size()) return false;
    const bool little = u.order == libraw::kByteOrderLittleEndian;
    const ushort* curve = imgdata.color.curve;
    // The direct read needs stored samples that already equal the final ones: the same byte order
    // as the machine and a curve that maps each entry to itself. One differing entry selects the
    // buffered path.
    bool identity = little && std::endian::native == std::endian::little;
    for (int i = 0; i < int(libraw::kCurveEntries) && identity; ++i) identity = curve[i] == i;
    if (identity) {
        // Samples as stored: read straight into the mosaic.
        std::atomic<bool> failed{false};
        parallelFor(int(rawHeight), [&](int y0, int y1) {
            const std::size_t rows = std::size_t(y1 - y0);
            if (!file.read(std::uint64_t(u.data_offset) + std::size_t(y0) * rawWidth * 2, rows * rawWidth * 2,
                           reinterpret_cast<std::uint8_t*>(raw + std::size_t(y0) * rawWidth)))
                failed = true;
        });
        return !failed;
    }
    // Each worker reads its rows a few at a time into a small buffer.
    constexpr std::size_t kRows = 32;
    std::atomic<bool> failed{false};
    parallelFor(int(rawHeight), [&](int y0, int y1) {
        std::vector<std::uint8_t> buffer;
        try {
            buffer.resize(kRows * rawWidth * 2);
        } catch (const std::bad_alloc&) {
            // The exception is caught inside the worker and becomes an ordinary decline.
            failed = true;
            return;
        }
        // Positions of the low and high byte in a stored pair. Big-endian bytes 0x12 0x34 have lo
        // = 1 and hi = 0, giving 0x1234 as the index into the curve.
        const int lo = little ? 0 : 1, hi = 1 - lo;
        for (std::size_t y = std::size_t(y0); y < std::size_t(y1) && !failed; y += kRows) {
            const std::size_t rows = std::min(kRows, std::size_t(y1) - y);
            if (!file.read(std::uint64_t(u.data_offset) + y * rawWidth * 2, rows * rawWidth * 2, buffer.data())) {
                failed = true;
                return;
            }
            for (std::size_t r = 0; r < rows; ++r) {
                const std::uint8_t* src = buffer.data() + r * rawWidth * 2;
                std::uint16_t* dst = raw + (y + r) * rawWidth;
                for (std::size_t x = 0; x < rawWidth; ++x)
                    dst[x] = curve[src[2 * x + std::size_t(lo)] | src[2 * x + std::size_t(hi)] << 8];
            }
        }
    });
    return !failed;
}

bool ParallelUnpackLibRaw::decodeTiles() {
    const auto& u = libraw_internal_data.unpacker_data;
    const unsigned rawWidth = imgdata.sizes.raw_width, rawHeight = imgdata.sizes.raw_height;
    std::uint16_t* raw = imgdata.rawdata.raw_image;
    if (!raw || rawWidth < 1 || rawHeight < 1) return false;
    const unsigned tileWidth = u.tile_width, tileLength = u.tile_length;
    // Rounded up, so partly covered tiles at the right and bottom count: a width of 6000 with
    // 256-wide tiles gives 24 across.
    const unsigned across = (rawWidth + tileWidth - 1) / tileWidth, down = (rawHeight + tileLength - 1) / tileLength;
    const std::size_t count = std::size_t(across) * down;
    std::uint64_t size = 0;
    const std::unique_ptr<std::uint8_t[]> bytes = wholeFile(SourceFile(path_), size);
    if (!bytes) return false;
    const std::span<const std::uint8_t> file(bytes.get(), std::size_t(size));
    // For tiles, data_offset leads to a table of 32-bit file offsets, one per tile, row by row.
    // The whole table must lie within the file before it is read.
    if (u.data_offset < 0 || std::uint64_t(u.data_offset) + 4 * std::uint64_t(count) > file.size()) return false;
    const bool little = u.order == libraw::kByteOrderLittleEndian;
    std::vector<std::size_t> offsets(count);
    for (std::size_t t = 0; t < count; ++t) {
        const std::uint8_t* p = file.data() + u.data_offset + 4 * t;
        const std::uint32_t v = little ? std::uint32_t(p[0] | p[1] << 8 | p[2] << 16) | std::uint32_t(p[3]) << 24
                                       : std::uint32_t(p[3] | p[2] << 8 | p[1] << 16) | std::uint32_t(p[0]) << 24;
        // Keeps the remaining length passed to the decoder above zero.
        if (v >= file.size()) return false;
        offsets[t] = v;
    }
    LosslessJpegOptions options;
    // These limits keep the decoder inside the tile buffer: it refuses a larger frame before
    // asking for its first line.
    options.maximumLineSamples = int(tileWidth);
    options.maximumLines = int(tileLength);
    options.sixteenBitsFollowCategory16 = imgdata.idata.dng_version < libraw::kDngVersion_1_1;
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
            // With 24 tiles across and 256-sample edges, tile 30 starts at row 256, column 1536.
            const unsigned row0 = unsigned(t) / across * tileLength, col0 = unsigned(t) % across * tileWidth;
            LosslessJpegFrame frame;
            const bool ok =
                decodeLosslessJpeg(file.data() + offsets[std::size_t(t)], file.size() - offsets[std::size_t(t)],
                                   options, frame, [&](int row) { return tile.data() + std::size_t(row) * tileWidth; });
            // The frame must fill the tile's width (as one line of samples)
            // and its visible rows, laid out as the other loader lays them.
            const unsigned visibleRows = std::min(tileLength, rawHeight - row0);
            // Components lie side by side in a line, so a frame 128 wide with 2 components fills a
            // 256-wide tile.
            const unsigned lineSamples = unsigned(frame.width * frame.components);
            if (!ok || lineSamples != tileWidth || unsigned(frame.height) < visibleRows ||
                (frame.components > 1 && std::uint64_t(frame.components) * tileWidth == rawWidth)) {
                failed = true;
                return;
            }
            // Edge tiles are cut to the mosaic: at width 6000 the last 256-wide tile starts at
            // column 5888 and supplies 112 columns. Copying the rest would run into the next row.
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
