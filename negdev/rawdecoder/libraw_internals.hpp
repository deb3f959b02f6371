// What the parallel unpack reads and changes of LibRaw beyond its public
// calls, in one place:
// - the unpacker state of the open file, `libraw_internal_data.unpacker_data`:
//   tiff_samples, tiff_bps, tiff_compress, tile_width, tile_length,
//   data_offset and order;
// - the file's input stream, `libraw_internal_data.internal_data.input`,
//   which a declined unpack rewinds to data_offset for LibRaw's own loader;
// - the loader itself, the member pointer `load_raw`, which the unpack swaps
//   for its own for the length of one unpack() call;
// - `imgdata.color.curve`, the linearisation table every sample goes through.
// These are protected members and public tables of LibRaw 0.20, the version
// the build requires, and the values compared below are the file's own TIFF
// and DNG values, which LibRaw copies as it reads them: they mean what those
// formats say, whatever LibRaw's own code does with them. A LibRaw that
// renames or drops one of these members fails to compile here.
#pragma once

#include <libraw/libraw.h>

#include <climits>
#include <cstddef>

static_assert(LIBRAW_COMPILE_CHECK_VERSION_NOTLESS(0, 20), "the parallel unpack reads LibRaw 0.20's unpacker state");

namespace negdev::libraw {

// TIFF's Compression tag (unpacker_data.tiff_compress): 1 for samples as
// stored, 7 for JPEG, which a DNG mosaic uses for lossless-JPEG tiles.
inline constexpr unsigned kCompressionNone = 1;
inline constexpr unsigned kCompressionJpeg = 7;

// The TIFF header's byte order (unpacker_data.order): "II" for
// little-endian; the other value, "MM", is big-endian.
inline constexpr int kByteOrderLittleEndian = 0x4949;

// The tile width and length LibRaw gives data stored as one block rather
// than in tiles.
inline constexpr unsigned kUntiled = unsigned(INT_MAX);

// DNG's largest tile edge: TIFF's TileWidth and TileLength are 16-bit.
inline constexpr unsigned kLargestTileEdge = 65535;

// imgdata.idata.dng_version of DNG 1.1.0.0, the first version in which the
// difference category 16 of lossless JPEG has no further bits.
inline constexpr unsigned kDngVersion_1_1 = 0x01010000;

// The entries of imgdata.color.curve: one per 16-bit sample value.
inline constexpr std::size_t kCurveEntries = 0x10000;

}  // namespace negdev::libraw
