// Our loaders of DNG mosaics (lossless-JPEG tiles, uncompressed samples)
// against LibRaw's own: the unpacked sensor data must be the same samples,
// and damaged or short data must leave the decision to LibRaw.
#include "libraw_parallel_unpack.hpp"
#include "lossless_jpeg.hpp"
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

TEST(LosslessTiles, SameSamplesAsLibRaw) {
    testsupport::TempDir dir;
    struct Case {
        const char* name;
        int width, height;
        double noise;
    } cases[] = {
        {"edge tiles", 403, 301, 30},  // partial tiles on the right and at the bottom
        {"whole tiles", 512, 256, 200},
        {"large", 1500, 1000, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        synth::DngOptions o;
        o.width = c.width;
        o.height = c.height;
        o.noise = c.noise;
        o.losslessJpeg = true;
        const auto path = dir / (std::string(c.name) + ".dng");
        synth::writeDng(path, o);
        const Unpacked theirs = unpackWith(path, false), ours = unpackWith(path, true);
        ASSERT_EQ(theirs.status, LIBRAW_SUCCESS);
        ASSERT_EQ(ours.status, LIBRAW_SUCCESS);
        EXPECT_TRUE(ours.ours);
        EXPECT_FALSE(theirs.ours);
        ASSERT_EQ(ours.samples.size(), theirs.samples.size());
        EXPECT_TRUE(ours.samples == theirs.samples);
    }
}

TEST(UncompressedMosaic, SameSamplesAsLibRaw) {
    testsupport::TempDir dir;
    synth::DngOptions plain;
    plain.width = 203;
    plain.height = 151;
    plain.noise = 30;
    synth::DngOptions turned = plain;
    turned.orientation = 6;
    synth::DngOptions monochrome = plain;
    monochrome.monochrome = true;  // no colour filter: LibRaw's loader
    struct Case {
        const char* name;
        synth::DngOptions options;
        bool ours;
    } cases[] = {{"plain", plain, true}, {"turned", turned, true}, {"monochrome", monochrome, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / (std::string(c.name) + ".dng");
        synth::writeDng(path, c.options);
        const Unpacked theirs = unpackWith(path, false), ours = unpackWith(path, true);
        ASSERT_EQ(ours.status, LIBRAW_SUCCESS);
        EXPECT_EQ(ours.ours, c.ours);
        EXPECT_TRUE(ours.samples == theirs.samples);
    }
    // Cut short: ours declines, and LibRaw reads what there is.
    const std::string whole = testsupport::readBytes(dir / "plain.dng");
    testsupport::writeBytes(dir / "short.dng", whole.substr(0, whole.size() - 1000));
    const Unpacked theirs = unpackWith(dir / "short.dng", false), ours = unpackWith(dir / "short.dng", true);
    EXPECT_FALSE(ours.ours);
    EXPECT_EQ(ours.status, theirs.status);
}

// A damaged tile is declined and LibRaw's loader decides, as without ours.
TEST(LosslessTiles, DamagedTileFallsBackToLibRaw) {
    testsupport::TempDir dir;
    synth::DngOptions o;
    o.width = 512;
    o.height = 256;
    o.noise = 50;
    o.losslessJpeg = true;
    synth::writeDng(dir / "good.dng", o);
    std::string bytes = testsupport::readBytes(dir / "good.dng");
    // Damage the middle of the file: the entropy-coded data of a tile.
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = char(0xff);
    testsupport::writeBytes(dir / "bad.dng", bytes);
    const Unpacked theirs = unpackWith(dir / "bad.dng", false), ours = unpackWith(dir / "bad.dng", true);
    EXPECT_FALSE(ours.ours);
    EXPECT_EQ(ours.status, theirs.status);
    EXPECT_TRUE(ours.samples == theirs.samples);
}

// Hostile streams: no crash, no read outside the data, a clean refusal.
TEST(LosslessJpeg, RefusesDamagedStreams) {
    testsupport::TempDir dir;
    synth::DngOptions o;
    o.width = 64;
    o.height = 64;
    o.noise = 40;
    o.losslessJpeg = true;
    synth::writeDng(dir / "small.dng", o);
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
