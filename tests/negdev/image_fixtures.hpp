// Small image files generated for the negdev tests: JPEG and TIFF pixels
// through libjpeg/libtiff, minimal DNG files, tags and Exif thumbnails
// through Exiv2, and a PNG reader for what the thumbnail commands print.
#pragma once

#include <exiv2/exiv2.hpp>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixtures {

struct Rgb {
    std::uint8_t r, g, b;
};
using Painter = std::function<Rgb(int x, int y)>;

// The colour is captured by value, so the painter stays usable after the argument is gone; its
// coordinates are ignored.
inline Painter solid(Rgb c) {
    return [c](int, int) { return c; };
}

// Compresses the picture in memory, asking the painter once for each pixel, row by row from the
// top. Both sizes must be above zero.
inline std::string jpegBytes(int width, int height, const Painter& paint, int quality = 90) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    // libjpeg's standard error handler ends the process on a fatal error, so a size of 0 stops the
    // test program and doesn't throw.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Starting from a null buffer makes libjpeg allocate and enlarge the output itself; the
    // finished block then belongs to this function.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = width;
    info.image_height = height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // The defaults depend on the input colour space, so that is set first. They also reset the
    // quality, so jpeg_set_quality has to follow.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            row[x * 3] = c.r;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.b;
        }
        // libjpeg takes an array of row pointers, and the address of this one pointer serves as an
        // array of length 1.
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&info, &r, 1);
    }
    // Finishing flushes the last compressed bytes and settles buffer and size, so neither may be
    // read before this call.
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The explicit length keeps zero bytes inside the JPEG data, which a plain C string would end
    // at.
    std::string out(reinterpret_cast<char*>(buffer), size);
    std::free(buffer);
    return out;
}

// Creates or overwrites the file in binary mode, so the bytes land unchanged. An empty string
// leaves an empty file, which the "empty.jpg" case relies on.
inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot write " + path.string());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

inline void writeJpeg(const std::filesystem::path& path, int width, int height, const Painter& paint) {
    writeFile(path, jpegBytes(width, height, paint));
}

// 8-bit RGB TIFF.
inline void writeTiff(const std::filesystem::path& path, int width, int height, const Painter& paint) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot write " + path.string());
    // The layout tags go in before the first scanline because libtiff works out row size and strip
    // layout from them.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // One strip holds the whole image, so a file cut in half loses part of its only strip or what
    // follows it.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = paint(x, y);
            row[x * 3] = c.r;
            row[x * 3 + 1] = c.g;
            row[x * 3 + 2] = c.b;
        }
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    // Closing writes the tag directory, so the file is no readable TIFF until this has run.
    TIFFClose(tif);
}

struct DngOptions {
    // An empty make or model leaves its own tag out, but the unique camera model is still built
    // from both, as in "Synthetic Sensor One".
    std::string make = "Synthetic";
    std::string model = "Sensor One";
    std::vector<std::uint8_t> cfaPattern = {0, 1, 1, 2};  // empty: tag left out
    std::vector<std::uint8_t> planeColor = {0, 1, 2};     // empty: tag left out
    int width = 64;
    int height = 48;
    // When set, IFD0 holds an 8-bit RGB preview of this size and colour and
    // the sensor data moves to a sub-IFD, as cameras write it.
    int thumbnailWidth = 0;
    // Read only when thumbnailWidth is above 0, and then it must be above 0 too.
    int thumbnailHeight = 0;
    Rgb thumbnailColor{0, 0, 0};
    // Stored in IFD0 in both layouts: on the preview if there is one, otherwise on the sensor
    // image.
    int orientation = 1;
};

// A minimal DNG: a 16-bit CFA image with the DNG and CFA tags, in IFD0 or,
// behind an RGB preview, in a sub-IFD.
inline void writeDng(const std::filesystem::path& path, const DngOptions& o = {}) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot write " + path.string());
    const std::uint8_t version[4] = {1, 4, 0, 0};
    if (o.thumbnailWidth > 0) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, o.thumbnailWidth);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, o.thumbnailHeight);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.thumbnailHeight);
        TIFFSetField(tif, TIFFTAG_ORIENTATION, o.orientation);
        TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
        TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
        if (!o.make.empty()) TIFFSetField(tif, TIFFTAG_MAKE, o.make.c_str());
        if (!o.model.empty()) TIFFSetField(tif, TIFFTAG_MODEL, o.model.c_str());
        TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, (o.make + " " + o.model).c_str());
        // The zero is a placeholder. Announcing one sub-IFD makes libtiff store the next directory
        // written as a child of this one and fill in its offset.
        std::uint64_t subIfd[1] = {0};
        TIFFSetField(tif, TIFFTAG_SUBIFD, 1, subIfd);
        // The preview has a single colour, so one prepared row is written for every line.
        std::vector<std::uint8_t> row(static_cast<std::size_t>(o.thumbnailWidth) * 3);
        for (int x = 0; x < o.thumbnailWidth; ++x) {
            row[x * 3] = o.thumbnailColor.r;
            row[x * 3 + 1] = o.thumbnailColor.g;
            row[x * 3 + 2] = o.thumbnailColor.b;
        }
        for (int y = 0; y < o.thumbnailHeight; ++y) TIFFWriteScanline(tif, row.data(), y, 0);
        // Ends the preview directory and starts an empty one. No tag carries over, which is why
        // version, make and model are set again below.
        TIFFWriteDirectory(tif);
    }
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    if (o.thumbnailWidth == 0) TIFFSetField(tif, TIFFTAG_ORIENTATION, o.orientation);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, o.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, o.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803);  // CFA
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, o.height);
    TIFFSetField(tif, TIFFTAG_DNGVERSION, version);
    TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, version);
    if (!o.make.empty()) TIFFSetField(tif, TIFFTAG_MAKE, o.make.c_str());
    if (!o.model.empty()) TIFFSetField(tif, TIFFTAG_MODEL, o.model.c_str());
    TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, (o.make + " " + o.model).c_str());
    if (!o.cfaPattern.empty()) {
        // The pattern always has two rows, and the columns follow from its length: four entries
        // give 2 x 2, two entries give 2 x 1. The length has to be even.
        const std::uint16_t dims[2] = {2, static_cast<std::uint16_t>(o.cfaPattern.size() / 2)};
        TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, dims);
        // The count passes through a variadic call that reads an int, so the size_t must be
        // converted explicitly.
        TIFFSetField(tif, TIFFTAG_CFAPATTERN, static_cast<int>(o.cfaPattern.size()), o.cfaPattern.data());
    }
    if (!o.planeColor.empty()) {
        TIFFSetField(tif, TIFFTAG_CFAPLANECOLOR, static_cast<int>(o.planeColor.size()), o.planeColor.data());
    }
    const float matrix[9] = {0.9f, -0.3f, -0.1f, -0.4f, 1.2f, 0.2f, -0.1f, 0.2f, 0.6f};
    TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, matrix);
    TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 21);
    const float neutral[3] = {0.5f, 1.0f, 0.6f};
    TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    const std::uint32_t white = 65535;
    TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<std::uint16_t> row(o.width);
    for (int y = 0; y < o.height; ++y) {
        // Gives a diagonal pattern that repeats every seven pixels, from 8000 to 9800 and so well
        // below the white level. At x = 3, y = 5 the remainder is 1 and the sample 8300.
        for (int x = 0; x < o.width; ++x) row[x] = static_cast<std::uint16_t>(8000 + 300 * ((x + y) % 7));
        TIFFWriteScanline(tif, row.data(), y, 0);
    }
    TIFFClose(tif);
}

// Tags to set with Exiv2: key -> (type, value text as Exiv2 reads it), e.g.
// {"Exif.Photo.ISOSpeedRatings", {Exiv2::unsignedShort, "0 400"}}.
using Tags = std::map<std::string, std::pair<Exiv2::TypeId, std::string>>;

// Adds the tags to those already in the file. A key that is already there gets a second entry,
// because add doesn't look for duplicates.
inline void setTags(const std::filesystem::path& path, const Tags& tags, const std::string& jpegThumbnail = {}) {
    auto image = Exiv2::ImageFactory::open(path.string());
    // Reading first keeps existing metadata, since the later write stores whatever the image
    // object holds.
    image->readMetadata();
    Exiv2::ExifData& exif = image->exifData();
    for (const auto& [key, typed] : tags) {
        auto value = Exiv2::Value::create(typed.first);
        value->read(typed.second);
        // Exiv2 clones key and value, so the value may be freed at the end of each round.
        exif.add(Exiv2::ExifKey(key), value.get());
    }
    if (!jpegThumbnail.empty()) {
        Exiv2::ExifThumb thumb(exif);
        thumb.setJpegThumbnail(reinterpret_cast<const Exiv2::byte*>(jpegThumbnail.data()),
                               static_cast<long>(jpegThumbnail.size()));
    }
    // Up to here the changes are in memory only; this call puts tags and thumbnail into the file.
    image->writeMetadata();
}

struct DecodedPng {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // 8-bit RGB
    Rgb at(int x, int y) const {
        // Rows are packed without padding, three bytes a pixel: with width 4, pixel (1, 2) starts
        // at (2 * 4 + 1) * 3 = 27. The coordinates aren't checked and must lie inside the picture.
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

// Decodes a PNG held in memory and throws when the header or the pixel data can't be read.
inline DecodedPng readPng(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
        throw std::runtime_error("not a PNG");
    }
    // Set between the two read calls, this makes libpng convert greyscale, palette or 16-bit input
    // to 8-bit RGB.
    image.format = PNG_FORMAT_RGB;
    DecodedPng out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    // The size macro uses the format, so it gives three bytes a pixel only after the format is
    // set.
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows from the top, the layout that at() expects.
    if (!png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr)) throw std::runtime_error("bad PNG");
    return out;
}

}  // namespace fixtures
