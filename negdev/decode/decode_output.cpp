/*
 * Encodes a rendered image of 16-bit linear RGB rows as JPEG or TIFF. Lookup tables turn the
 * linear values into sRGB bytes or half floats, and the libraries' own error reports become
 * PlatformError. Each writer fills a staged file and commits it only once the encoder has finished
 * with it. `createColorSpaces` has to run before `writeJpeg` and `writeTiff`, which embed its
 * profiles; `writeJpegFromBitmap` embeds none.
 */
#include "decode/decode_output.hpp"

#include "decode/decode_vips.hpp"
#include "errors.hpp"
#include "image/parallel.hpp"
#include "image/pixel_kernels.hpp"

#include "common/atomic_file.hpp"
#include "common/half_float.hpp"

#include <jpeglib.h>
#include <lcms2.h>
#include <tiffio.h>
#include <vips/vips8>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace negdev {
namespace {

std::string quoted(const std::filesystem::path& p) { return "\u201c" + p.string() + "\u201d"; }

// Output files are written under a hidden name beside the target and moved
// into place when whole: two decodes to the same paths, or one that fails or
// is killed half-way, never leave a short file at an output path.
void commitOutput(common::StagedFile& staged, const std::filesystem::path& path) {
    try {
        // The error names the path the caller asked for, not the staged name.
        staged.commit();
    } catch (const std::system_error& e) {
        throw PlatformError("Could not write " + quoted(path) + ": " + e.code().message() + ".");
    }
}

// Takes over `profile` and closes it. A null profile or a failed save gives an empty string, which
// `createColorSpaces` reads as failure. If the description cannot be allocated, the profile keeps
// the one it was made with.
std::string profileBytes(cmsHPROFILE profile, const char* description) {
    if (!profile) return {};
    cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
    if (mlu) {
        cmsMLUsetASCII(mlu, "en", "US", description);
        cmsWriteTag(profile, cmsSigProfileDescriptionTag, mlu);
        cmsMLUfree(mlu);
    }
    cmsUInt32Number size = 0;
    std::string bytes;
    // The first call, without a buffer, only reports the size needed; the second fills the buffer.
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

// Linear value (65535 = 1.0) to 8-bit sRGB.
const std::array<std::uint8_t, 65536>& srgbEncode() {
    // Built once, on the first call, and only read afterwards. For example, 13107 is 0.2, which
    // encodes to about 0.4845 and is stored as 124. With 65536 entries, any 16-bit sample is a
    // valid index.
    static const auto table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (int i = 0; i < 65536; ++i) {
            const double v = i / 65535.0;
            const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
            t[std::size_t(i)] = std::uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255));
        }
        return t;
    }();
    return table;
}

const std::array<std::uint16_t, 65536>& halfEncode() {
    // Index 65535 stands for 1.0, so this table yields nothing above 1.0.
    static const auto table = [] {
        std::array<std::uint16_t, 65536> t{};
        for (int i = 0; i < 65536; ++i) t[std::size_t(i)] = common::floatToHalf(float(i / 65535.0));
        return t;
    }();
    return table;
}

struct JpegError {
    // Must stay the first member: libjpeg only knows a pointer to `mgr`, and `jpegErrorExit` casts
    // it back to the whole struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg's default handler ends the process, and a replacement must not return. The message is
// formatted before the jump, while `cinfo` is still intact.
void jpegErrorExit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}
// Replaces the default that prints libjpeg's messages to standard error.
void jpegSilent(j_common_ptr) {}

// Rounds rather than truncates: 0.29 * 100 falls just below 29 in a double and would otherwise
// become 28. A quality of 0 becomes 1.
int quality100(double q) { return int(std::clamp(std::lround(q * 100), 1L, 100L)); }

struct TiffErrors {
    std::string text;
};
// Keeps only the first message, as later ones tend to follow from it. Returning 1 marks the error
// as handled, so libtiff does not go on to its global handler.
int collectTiffError(TIFF*, void* data, const char* module, const char* fmt, va_list ap) {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof buffer, fmt, ap);
    auto* e = static_cast<TiffErrors*>(data);
    if (e->text.empty()) e->text = (module && *module ? std::string(module) + ": " : std::string()) + buffer;
    return 1;
}
int ignoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

std::optional<ColorSpaces> createColorSpaces() {
    ColorSpaces spaces;
    spaces.srgb = profileBytes(cmsCreate_sRGBProfile(), "sRGB IEC61966-2.1");
    cmsCIExyY white;
    white = cmsCIExyY{0.3127, 0.3290, 1.0};
    const cmsCIExyYTRIPLE primaries{{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
    cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
    if (linear) {
        // The three channels share one curve, so it is freed once, after the profile has been
        // saved.
        cmsToneCurve* curves[3] = {linear, linear, linear};
        spaces.linearSrgb = profileBytes(cmsCreateRGBProfile(&white, &primaries, curves), "Linear sRGB");
        cmsFreeToneCurve(linear);
    }
    if (spaces.srgb.empty() || spaces.linearSrgb.empty()) return std::nullopt;
    return spaces;
}

void writeJpeg(const Image& image, const std::filesystem::path& path, double quality, const ColorSpaces& spaces) {
    const int w = image.width(), h = image.height();
    image.plane();  // render before the file is started
    common::StagedFile staged(path.string());
    std::FILE* file = std::fopen(staged.path().c_str(), "wb");
    if (!file) throw PlatformError("Could not write " + quoted(path) + ": " + std::strerror(errno) + ".");
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegErrorExit;
    err.mgr.output_message = jpegSilent;
    // Declared before `setjmp`, so that a jump back does not skip the vector's destructor.
    std::vector<std::uint8_t> row(std::size_t(w) * 3);
    // Any libjpeg error from here on returns to this branch. The exception is thrown here and not
    // in the handler, so it never has to unwind through libjpeg's C frames.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::fclose(file);
        throw PlatformError("Could not write " + quoted(path) + ": " + err.message + ".");
    }
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = JDIMENSION(w);
    cinfo.image_height = JDIMENSION(h);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on `in_color_space`, so that is set first; the quality comes after,
    // because the defaults would overwrite it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality100(quality), TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The profile's markers are only accepted between the start of compression and the first
    // scanline.
    jpeg_write_icc_profile(&cinfo, reinterpret_cast<const JOCTET*>(spaces.srgb.data()), unsigned(spaces.srgb.size()));
    const auto& encode = srgbEncode();
    for (int y = 0; y < h; ++y) {
        const std::uint16_t* src = image.row(y);
        for (std::size_t i = 0; i < row.size(); ++i) row[i] = encode[src[i]];
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Data still in the stdio buffer may fail only now, for instance on a full disk. `errno` is
    // copied at once because `fclose` can change it.
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file);
    const int flushErrno = errno;
    if (std::fclose(file) != 0 || !flushed)
        throw PlatformError("Could not write " + quoted(path) + ": " + std::strerror(flushErrno) + ".");
    commitOutput(staged, path);
}

void writeJpegFromBitmap(const Image& image, const std::filesystem::path& path, double quality) {
    ensureVips();
    const int w = image.width(), h = image.height();
    // Holds the whole picture, widened to size_t before multiplying: 4096 x 2731 pixels take
    // 44744704 bytes.
    std::vector<std::uint8_t> bitmap(std::size_t(w) * std::size_t(h) * 4);
    const auto& encode = srgbEncode();
    for (int y = 0; y < h; ++y) {
        const std::uint16_t* src = image.row(y);
        std::uint8_t* dst = bitmap.data() + std::size_t(y) * std::size_t(w) * 4;
        for (int x = 0; x < w; ++x) {
            dst[4 * x] = encode[src[3 * x]];
            dst[4 * x + 1] = encode[src[3 * x + 1]];
            dst[4 * x + 2] = encode[src[3 * x + 2]];
            dst[4 * x + 3] = 255;
        }
    }
    try {
        // libvips does not copy this memory and reads it only when the save pulls pixels, so
        // `bitmap` has to outlive `v`.
        vips::VImage v = vips::VImage::new_from_memory(bitmap.data(), bitmap.size(), w, h, 4, VIPS_FORMAT_UCHAR);
        // Alpha is 255 throughout, so dropping the band needs no blending.
        v = v.extract_band(0, vips::VImage::option()->set("n", 3));
        // Only labels the pixels as sRGB; the table above has already encoded them.
        v = v.copy(vips::VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
        common::StagedFile staged(path.string());
        v.jpegsave(staged.path().c_str(), vips::VImage::option()->set("Q", quality100(quality))->set("strip", true));
        commitOutput(staged, path);
    } catch (const vips::VError& e) {
        // Empties libvips's shared error buffer so this text does not turn up in a later error;
        // the exception keeps its own copy.
        vips_error_clear();
        throw PlatformError("Could not write " + quoted(path) + ": " + e.what());
    }
}

void writeTiff(const Image& image, const std::filesystem::path& path, TiffPixelFormat format,
               const ColorSpaces& spaces) {
    const int w = image.width(), h = image.height();
    // Rendered, and its rows checked, before the file is started: the
    // workers that fill the strips cannot report a failure.
    image.row(0);
    image.row(h - 1);
    TiffErrors errors;
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), collectTiffError, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignoreTiffWarning, nullptr);
    // Cleared so that a value left by an earlier call is not reported as the reason the open
    // failed.
    errno = 0;
    common::StagedFile staged(path.string());
    TIFF* tif = TIFFOpenExt(staged.path().c_str(), "w", options.get());
    if (!tif) {
        const std::string reason = errno ? std::strerror(errno) : errors.text;
        throw PlatformError("Could not write " + quoted(path) + ": " + reason + ".");
    }
    const bool half = format == TiffPixelFormat::rgbaHalf;
    const std::uint16_t extra[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, std::uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, std::uint32_t(h));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, half ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, extra);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    // Strips of about 4 MB: few large writes, each filled on every core.
    const std::size_t rowBytes = std::size_t(w) * 4 * sizeof(std::uint16_t);
    // At 6000 pixels wide a row is 48000 bytes, so a strip holds 87 rows. The lower bound keeps
    // one row for very wide images, and the upper one stops at the image height.
    const int stripRows =
        int(std::clamp<std::size_t>((std::size_t(4) << 20) / std::max<std::size_t>(rowBytes, 1), 1, std::size_t(h)));
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, std::uint32_t(stripRows));
    TIFFSetField(tif, TIFFTAG_ICCPROFILE, std::uint32_t(spaces.linearSrgb.size()), spaces.linearSrgb.data());
    std::vector<std::uint16_t> strip(std::size_t(stripRows) * std::size_t(w) * 4);
    const std::uint16_t opaque = half ? common::floatToHalf(1.0f) : 65535;
    const auto& toHalf = halfEncode();
    bool ok = true;
    for (int y0 = 0, index = 0; y0 < h && ok; y0 += stripRows, ++index) {
        // The last strip may be shorter: 4000 rows in strips of 87 leave 85 for the 46th.
        const int rows = std::min(stripRows, h - y0);
        // Each worker writes only its own rows of `strip`, so no locking is needed; the strip goes
        // to libtiff after all of them are done.
        parallelFor(rows, [&](int r0, int r1) {
            for (int r = r0; r < r1; ++r) {
                const std::uint16_t* src = image.row(y0 + r);
                std::uint16_t* dst = strip.data() + std::size_t(r) * std::size_t(w) * 4;
                if (half) {
                    for (int x = 0; x < w; ++x) {
                        for (int c = 0; c < 3; ++c) dst[4 * x + c] = toHalf[src[3 * x + c]];
                        dst[4 * x + 3] = opaque;
                    }
                } else {
                    kernels::rgbToRgba(src, opaque, dst, w);
                }
            }
        });
        const tmsize_t bytes = tmsize_t(std::size_t(rows) * rowBytes);
        errno = 0;
        // libtiff returns the bytes written or -1, so anything but the full count stops the loop.
        ok = TIFFWriteEncodedStrip(tif, std::uint32_t(index), strip.data(), bytes) == bytes;
    }
    if (ok) {
        errno = 0;
        ok = TIFFWriteDirectory(tif) == 1;
    }
    // A failed write's own reason (a full disk) says more than libtiff's
    // "Write error at scanline".
    const int writeErrno = ok ? 0 : errno;
    TIFFClose(tif);
    if (!ok)
        throw PlatformError("Could not write " + quoted(path) + ": " +
                            (writeErrno != 0       ? std::string(std::strerror(writeErrno))
                             : errors.text.empty() ? std::string("the TIFF writer failed")
                                                   : errors.text) +
                            ".");
    commitOutput(staged, path);
}

}  // namespace negdev
