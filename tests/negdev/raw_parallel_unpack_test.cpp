// Our loaders of DNG mosaics (lossless-JPEG tiles, uncompressed samples)
// against LibRaw's own: the unpacked sensor data must be the same samples,
// and damaged or short data must leave the decision to LibRaw.
#include "rawdecoder/libraw_parallel_unpack.hpp"
#include "rawdecoder/lossless_jpeg.hpp"
#include "raw_synthetic_dng.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

namespace {

using namespace negdev;

struct Unpacked {
    int status = 0;
    bool ours = false;
    std::vector<std::uint16_t> samples;
};

Unpacked unpackWith(const std::filesystem::path& path, bool ours) {
    auto raw = std::make_unique<ParallelUnpackLibRaw>(path);
    Unpacked u;
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return u;
    u.status = ours ? raw->unpackSensorData() : raw->unpack();
    u.ours = raw->unpackedInParallel();
    const auto& s = raw->imgdata.sizes;
    if (u.status == LIBRAW_SUCCESS && raw->imgdata.rawdata.raw_image)
        u.samples.assign(raw->imgdata.rawdata.raw_image,
                         raw->imgdata.rawdata.raw_image + std::size_t(s.raw_width) * s.raw_height);
    return u;
}

synth::DngOptions mosaic(int width, int height, double noise, bool lossless) {
    synth::DngOptions o;
    o.width = width;
    o.height = height;
    o.noise = noise;
    o.losslessJpeg = lossless;
    return o;
}

// Unpacks `path` with LibRaw's loaders and with ours in their place.
void expectSameAsLibRaw(const std::filesystem::path& path, bool oursUsed) {
    const Unpacked theirs = unpackWith(path, false), ours = unpackWith(path, true);
    EXPECT_EQ(ours.ours, oursUsed);
    EXPECT_FALSE(theirs.ours);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_TRUE(ours.samples == theirs.samples);
}

TEST(ParallelUnpack, SameSamplesAsLibRaw) {
    testsupport::TempDir dir;
    synth::DngOptions turned = mosaic(203, 151, 30, false);
    turned.orientation = 6;
    synth::DngOptions monochrome = mosaic(203, 151, 30, false);
    monochrome.monochrome = true;  // no colour filter: LibRaw's loader
    struct Case {
        const char* name;
        synth::DngOptions options;
        bool ours;
    } cases[] = {
        {"tiles at the edges", mosaic(403, 301, 30, true), true},  // partial tiles right and at the bottom
        {"whole tiles", mosaic(512, 256, 200, true), true},
        {"large tiled", mosaic(1500, 1000, 8, true), true},
        {"one tile", mosaic(203, 151, 30, true), false},  // LibRaw reads a single tile as a strip
        {"uncompressed", mosaic(203, 151, 30, false), true},
        {"uncompressed turned", turned, true},
        {"monochrome", monochrome, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".dng");
        synth::writeDng(path, c.options);
        ASSERT_EQ(unpackWith(path, false).status, LIBRAW_SUCCESS);
        expectSameAsLibRaw(path, c.ours);
    }
}

// Damaged or short data is declined, and LibRaw's loader decides as without ours.
TEST(ParallelUnpack, DamagedDataFallsBackToLibRaw) {
    testsupport::TempDir dir;
    synth::writeDng(dir / "tiles.dng", mosaic(512, 256, 50, true));
    std::string bytes = testsupport::readBytes(dir / "tiles.dng");
    // The middle of the file: the entropy-coded data of a tile.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = char(0xff);
    testsupport::writeBytes(dir / "damaged.dng", bytes);
    expectSameAsLibRaw(dir / "damaged.dng", false);

    synth::writeDng(dir / "plain.dng", mosaic(203, 151, 30, false));
    const std::string whole = testsupport::readBytes(dir / "plain.dng");
    testsupport::writeBytes(dir / "short.dng", whole.substr(0, whole.size() - 1000));
    const Unpacked theirs = unpackWith(dir / "short.dng", false), ours = unpackWith(dir / "short.dng", true);
    EXPECT_FALSE(ours.ours);
    EXPECT_EQ(ours.status, theirs.status);
}

// Hostile streams: no crash, no read outside the data, a clean refusal.
TEST(LosslessJpeg, RefusesDamagedStreams) {
    testsupport::TempDir dir;
    synth::writeDng(dir / "small.dng", mosaic(64, 64, 40, true));
    const std::string file = testsupport::readBytes(dir / "small.dng");
    const std::size_t start = file.find("\xff\xd8\xff\xc3");
    ASSERT_NE(start, std::string::npos);
    const std::string jpeg = file.substr(start);
    std::vector<std::uint16_t> tile(256 * 256);
    LosslessJpegOptions options;
    options.maximumLineSamples = 256;
    options.maximumLines = 256;
    auto decode = [&](const std::string& bytes) {
        LosslessJpegFrame frame;
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());  // exactly the bytes, for ASan
        return decodeLosslessJpeg(copy.data(), copy.size(), options, frame,
                                  [&](int row) { return tile.data() + std::size_t(row) * 256; });
    };
    EXPECT_TRUE(decode(jpeg));
    for (std::size_t cut : {std::size_t(2), std::size_t(20), std::size_t(60), jpeg.size() / 2})
        EXPECT_FALSE(decode(jpeg.substr(0, cut))) << cut;
    std::mt19937 random(7);
    for (int i = 0; i < 200; ++i) {
        std::string damaged = jpeg;
        for (int k = 0; k < 4; ++k) damaged[random() % std::min<std::size_t>(damaged.size(), 120)] = char(random());
        decode(damaged);  // either way, within bounds
    }
    options.maximumLines = 63;  // a frame taller than allowed
    EXPECT_FALSE(decode(jpeg));
}

}  // namespace
