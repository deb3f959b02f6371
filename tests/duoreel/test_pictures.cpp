/*
 * Builds the input pictures for the tests in three ways: PPM and the oversized PNG are put
 * together byte by byte, the RGBA PNG and the JPEG go through libvips, and the float TIFF through
 * libtiff. The two-colour pictures share one pixel generator, and the libvips writers share one
 * step that turns a pixel buffer into an image they must release. Writing PNG chunks by hand
 * allows a header that no real pixel data backs up, while lengths and checksums stay correct.
 */
#include "test_pictures.hpp"

#include <tiffio.h>
#include <vips/vips.h>

#include <cmath>
#include <cstring>

#include <stdexcept>
#include <vector>

#include "run_process.hpp"

namespace duoreel_test {

namespace {

// Returns packed RGB, row by row from the top. A negative split means half, rounded down: width
// 400 gives 200, so columns 0 to 199 are `left` and 200 to 399 `right`. With `byRows` the same
// split counts rows.
std::vector<std::uint8_t> halves(int width, int height, RGB left, RGB right, int split, bool byRows = false) {
    if (split < 0) split = (byRows ? height : width) / 2;
    std::vector<std::uint8_t> px(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                px[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    static_cast<std::uint8_t>((byRows ? y : x) < split ? left[c] : right[c]);
    return px;
}

// The caller owns the returned image and must drop it with g_object_unref.
VipsImage* fromMemory(const std::vector<std::uint8_t>& px, int width, int height, int bands) {
    if (vips_init("duoreel_tests") != 0) throw std::runtime_error("vips");
    // The copy matters: the JPEG writer passes a temporary vector that is gone before the image is
    // saved.
    VipsImage* image = vips_image_new_from_memory_copy(px.data(), px.size(), width, height, bands, VIPS_FORMAT_UCHAR);
    if (!image) throw std::runtime_error("vips image");
    return image;
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the constant is
        // mixed in just for a set bit, without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first, as PNG stores its numbers: 100000 becomes 00 01 86 A0.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length counts the data alone, but the checksum covers type and data. An empty chunk
// therefore has length 0 and still a checksum over its four letters.
std::string chunk(const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
}

}  // namespace

// For 400 x 300 the header takes 15 bytes and 360,000 bytes of pixels follow.
void writePPM(const std::string& path, int width, int height, RGB left, RGB right, int split, bool byRows) {
    auto px = halves(width, height, left, right, split, byRows);
    std::string bytes = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    bytes.append(px.begin(), px.end());
    testsupport::writeBytes(path, bytes);
}

void writeRGBAPNG(const std::string& path, int width, int height, std::array<int, 4> rgba) {
    std::vector<std::uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<std::uint8_t>(rgba[i % 4]);
    VipsImage* image = fromMemory(px, width, height, 4);
    int rc = vips_pngsave(image, path.c_str(), nullptr);
    // Released before the result is looked at, so a failed save does not leak the image when it
    // throws.
    g_object_unref(image);
    if (rc != 0) throw std::runtime_error("pngsave");
}

// The pixels are stored unturned and just the tag is set, so width and height are the stored ones.
// With orientation 6, a reader that honours the tag shows the left half on top.
void writeOrientedJPEG(const std::string& path, int width, int height, RGB left, RGB right, int orientation) {
    VipsImage* image = fromMemory(halves(width, height, left, right, -1), width, height, 3);
    vips_image_set_int(image, VIPS_META_ORIENTATION, orientation);
    int rc = vips_jpegsave(image, path.c_str(), "Q", 95, nullptr);
    g_object_unref(image);
    if (rc != 0) throw std::runtime_error("jpegsave");
}

void writeHalfFloatTIFF(const std::string& path, int width, int height, std::array<float, 4> rgba) {
    // Packs the exponent and ten mantissa bits of a positive number. 1.0 is 0.5 * 2^1, giving 15
    // << 10 = 0x3C00; 0.75 has e = 0 and mantissa 0.5 * 1024 = 512, giving 0x3A00.
    auto half = [](float f) {  // normal values only, which is all the tests use
        int e = 0;
        const float m = std::frexp(f, &e);  // f = m * 2^e, m in [0.5, 1)
        return static_cast<std::uint16_t>(((e + 14) << 10) |
                                          (static_cast<int>(std::lround((m * 2 - 1) * 1024)) & 1023));
    };
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("TIFFOpen");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Associated alpha means the colour samples count as already multiplied by alpha, so the
    // caller has to pass them that way.
    std::uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint16_t> row(static_cast<size_t>(width) * 4);
    for (size_t i = 0; i < row.size(); ++i) row[i] = half(rgba[i % 4]);
    for (int y = 0; y < height; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
    TIFFClose(tif);
}

void writeHugePNGHeader(const std::string& path, std::uint32_t width, std::uint32_t height) {
    // The explicit length of 5 is needed because the bytes contain zeros, at which a plain C
    // string would end. With the two sizes this makes the 13 bytes of a PNG header chunk.
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    std::string bytes = "\x89PNG\r\n\x1a\n";
    bytes += chunk("IHDR", ihdr);
    bytes += chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    bytes += chunk("IEND", "");
    testsupport::writeBytes(path, bytes);
}

}  // namespace duoreel_test
