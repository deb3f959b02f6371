/*
 * Writes a 16-bit RGBA buffer to disk as a TIFF: the tags go in first, then the sRGB profile when
 * one could be built, then the rows from top to bottom. libtiff reports errors through a
 * process-wide handler, so the handler keeps the text in a per-thread string, and the writer's
 * local `fail` closes the file and throws with that text.
 */
#include "raster/raster_tiff.hpp"

#include "errors.hpp"

#include <lcms2.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace negdev {

namespace {

thread_local std::string lastTiffError;

void captureError(const char* module, const char* format, va_list args) {
    char buf[1024];
    std::vsnprintf(buf, sizeof buf, format, args);
    lastTiffError = module != nullptr && *module != '\0' ? std::string(module) + ": " + buf : buf;
}
void ignoreWarning(const char*, const char*, va_list) {}

std::vector<std::uint8_t> srgbProfileBytes() {
    std::vector<std::uint8_t> bytes;
    cmsHPROFILE profile = cmsCreate_sRGBProfile();
    if (profile == nullptr) return bytes;
    cmsUInt32Number size = 0;
    // The first call, without a buffer, only reports the size, and the second fills the buffer. A
    // failure gives an empty vector, and the file is then written without a profile.
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

void writeRgba16SrgbTiff(const std::filesystem::path& path, int width, int height,
                         const std::vector<std::uint16_t>& rgba) {
    TIFFSetErrorHandler(captureError);
    TIFFSetWarningHandler(ignoreWarning);
    // Reset so that a message left by an earlier write on this thread is not reported for this
    // file.
    lastTiffError = "unknown error";
    auto fail = [&](TIFF* tif) {
        if (tif != nullptr) TIFFClose(tif);
        throw PlatformError("Could not write the TIFF file " + path.string() + ": " + lastTiffError);
    };
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) fail(nullptr);
    const std::uint16_t extra[] = {EXTRASAMPLE_UNASSALPHA};
    const auto profile = srgbProfileBytes();
    // The chain stops at the first refused tag and also fixes the order: TIFFDefaultStripSize at
    // its end works from the width and sample layout set before it.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(height)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) && TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
              TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (ok && !profile.empty()) {
        ok = TIFFSetField(tif, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(profile.size()), profile.data());
    }
    if (!ok) fail(tif);
    // libtiff takes a writable buffer and may change its contents, so each row passes through this
    // copy and `rgba` stays untouched.
    std::vector<std::uint16_t> row(static_cast<std::size_t>(width) * 4);
    for (int y = 0; y < height; ++y) {
        std::copy_n(&rgba[static_cast<std::size_t>(y) * width * 4], row.size(), row.begin());
        if (TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0) < 0) fail(tif);
    }
    // TIFFClose returns nothing, so a write error still pending has to be caught by this flush.
    if (!TIFFFlush(tif)) fail(tif);
    TIFFClose(tif);
}

}  // namespace negdev
