// Readers for what "decode" writes, for the decode tests: TIFF layout and
// pixels, JPEG size, quality table and ICC profile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>
#include <tiffio.h>
#include <filesystem>
#include <string>
#include <vector>

namespace decodetest {

// Reads image files back into plain structs that tests can compare field by field. Both readers
// return a default struct with ok false when the file can't be opened, and set ok only once their
// reading has succeeded. The TIFF reader also loads the pixels of 16-bit images, while the JPEG
// reader stops after the header and decodes no pixels.
struct TiffInfo {
    bool ok = false;
    std::uint32_t width = 0, height = 0;
    std::uint16_t samples = 0, bits = 0, format = 0, photometric = 0, compression = 0;
    std::uint32_t iccSize = 0;
    std::vector<std::uint16_t> pixels;  // every sample, row-major
};

inline TiffInfo readTiff(const std::filesystem::path& p) {
    TiffInfo t;
    // Both handlers are global to libtiff, so its messages stay silent for the rest of the
    // process.
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFF* tif = TIFFOpen(p.c_str(), "r");
    if (!tif) return t;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &t.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &t.height);
    // The Defaulted calls fill in the TIFF default when a tag is absent, such as one sample per
    // pixel.
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &t.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &t.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &t.format);
    TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &t.photometric);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &t.compression);
    void* icc = nullptr;
    // The profile memory belongs to the open TIFF and must not be freed here.
    TIFFGetField(tif, TIFFTAG_ICCPROFILE, &t.iccSize, &icc);
    // Other bit depths leave pixels empty, yet ok still becomes true.
    if (t.bits == 16) {
        const std::size_t rowSamples = std::size_t(t.width) * t.samples;
        t.pixels.resize(rowSamples * t.height);
        for (std::uint32_t y = 0; y < t.height; ++y)
            if (TIFFReadScanline(tif, t.pixels.data() + rowSamples * y, y, 0) != 1) {
                // An unreadable row leaves ok false, though the size and the layout fields are
                // already filled in.
                TIFFClose(tif);
                return t;
            }
    }
    TIFFClose(tif);
    t.ok = true;
    return t;
}

struct JpegInfo {
    bool ok = false;
    unsigned width = 0, height = 0;
    int firstLuminanceQuant = 0;  // 3 at quality 92, 1 at quality 98 (libjpeg scaling)
    unsigned iccSize = 0;
};

inline JpegInfo readJpeg(const std::filesystem::path& p) {
    JpegInfo j;
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return j;
    jpeg_decompress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    // Must come before the header is read: libjpeg drops APP2 markers, which carry the ICC
    // profile, unless told to keep them.
    jpeg_save_markers(&cinfo, JPEG_APP0 + 2, 0xffff);
    if (jpeg_read_header(&cinfo, TRUE) == JPEG_HEADER_OK) {
        j.ok = true;
        j.width = cinfo.image_width;
        j.height = cinfo.image_height;
        // The standard table starts with 16; quality 92 scales it to 16 percent, (16 * 16 + 50) /
        // 100 = 3.
        if (cinfo.quant_tbl_ptrs[0]) j.firstLuminanceQuant = cinfo.quant_tbl_ptrs[0]->quantval[0];
        JOCTET* icc = nullptr;
        unsigned size = 0;
        if (jpeg_read_icc_profile(&cinfo, &icc, &size)) {
            j.iccSize = size;
            // libjpeg allocates the assembled profile with malloc and leaves freeing it to the
            // caller.
            std::free(icc);
        }
    }
    jpeg_destroy_decompress(&cinfo);
    std::fclose(f);
    return j;
}

}  // namespace decodetest
