#include "matte_png.hpp"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace scenecue {

namespace {

void appendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), length);
}

void noFlush(png_structp) {}

// libpng reports errors by longjmp; the state it jumps over is all plain data.
bool encodeInto(const cv::Mat& grey8, std::string& out, std::vector<png_bytep>& rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, appendBytes, noFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(grey8.cols), static_cast<png_uint_32>(grey8.rows), 8,
                 PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

std::optional<std::string> encodeGreyPng(const cv::Mat& grey8) {
    if (grey8.empty() || grey8.type() != CV_8UC1) return std::nullopt;
    std::vector<png_bytep> rows(static_cast<std::size_t>(grey8.rows));
    for (int r = 0; r < grey8.rows; ++r) rows[static_cast<std::size_t>(r)] = const_cast<png_bytep>(grey8.ptr<png_byte>(r));
    std::string out;
    if (!encodeInto(grey8, out, rows)) return std::nullopt;
    return out;
}

}  // namespace scenecue
