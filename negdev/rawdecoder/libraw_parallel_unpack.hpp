// LibRaw, with the sensor data of DNG mosaics unpacked on every core where
// LibRaw's own loaders take one thread: lossless-JPEG tiles by our own decoder
// (lossless_jpeg.hpp), uncompressed 16-bit data by a plain copy. LibRaw's
// loaders still serve every other file, and any DNG ours declines.
#pragma once

#include <libraw/libraw.h>

#include <filesystem>

namespace negdev {

class ParallelUnpackLibRaw : public LibRaw {
  public:
    // `unpackSensorData` reads the file at `path`, which must be the one opened.
    explicit ParallelUnpackLibRaw(std::filesystem::path path) : path_(std::move(path)) {}

    // LibRaw's unpack(), with our loader standing in for LibRaw's when the
    // file is of a kind it reads.
    int unpackSensorData();
    // Whether the last unpack used our loader.
    bool unpackedInParallel() const { return ownTiles_; }

  private:
    void loadInParallel();
    bool decodeTiles();
    bool copySamples();

    std::filesystem::path path_;
    void (LibRaw::*libRawLoader_)() = nullptr;
    bool ownTiles_ = false;
    bool tiles_ = false;
};

}  // namespace negdev
