// LibRaw, with the lossless-JPEG tiles of DNG files unpacked on every core by
// our own decoder (lossless_jpeg.hpp). LibRaw's own loader reads one tile
// after the other on one thread; it still serves every other file, and any
// DNG whose tiles ours declines.
#pragma once

#include <libraw/libraw.h>

#include <filesystem>

namespace negdev {

class TiledUnpackLibRaw : public LibRaw {
  public:
    // `unpackSensorData` maps the file at `path`, which must be the one opened.
    explicit TiledUnpackLibRaw(std::filesystem::path path) : path_(std::move(path)) {}

    // LibRaw's unpack(), with our tile decoder standing in for LibRaw's
    // lossless DNG loader when the file is of that kind.
    int unpackSensorData();
    // Whether the last unpack used our tile decoder.
    bool unpackedTilesInParallel() const { return ownTiles_; }

  private:
    void loadLosslessTiles();
    bool decodeTiles();

    std::filesystem::path path_;
    void (LibRaw::*libRawLoader_)() = nullptr;
    bool ownTiles_ = false;
};

}  // namespace negdev
