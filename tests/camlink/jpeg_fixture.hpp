// A small JPEG-framed file whose Exif block carries a thumbnail, built byte
// by byte so the test controls exactly what the preview must return.
#pragma once

#include <cstdint>
#include <string>

namespace camlink_test {

inline std::string exifThumbnailBytes() { return std::string("\xFF\xD8\xFF\xDB", 4) + "tiny preview" + "\xFF\xD9"; }

inline std::string jpegWithExifThumbnail() {
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    auto entry = [&](std::string& s, unsigned tag, unsigned type, std::uint32_t count, std::uint32_t value) {
        u16(s, tag);
        u16(s, type);
        u32(s, count);
        u32(s, value);
    };
    const std::string thumb = exifThumbnailBytes();
    std::string tiff = "II";
    u16(tiff, 42);
    u32(tiff, 8);
    u16(tiff, 1);                   // IFD0 at 8: one entry
    entry(tiff, 0x0112, 3, 1, 1);   // orientation
    u32(tiff, 26);                  // IFD1 follows
    u16(tiff, 2);                   // IFD1 at 26
    entry(tiff, 0x0201, 4, 1, 56);  // thumbnail offset
    entry(tiff, 0x0202, 4, 1, static_cast<std::uint32_t>(thumb.size()));
    u32(tiff, 0);
    tiff += thumb;  // at 56
    std::string app1 = std::string("Exif\0\0", 6) + tiff;
    std::string out = "\xFF\xD8\xFF\xE1";
    const std::size_t len = app1.size() + 2;
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
    out += app1;
    out += "\xFF\xD9";
    return out;
}

// The bytes of a preview as the bridge sends them (standard Base64).
inline std::string base64Decoded(const std::string& in) {
    std::string out;
    int val = 0, bits = -8;
    for (unsigned char c : in) {
        int d = c >= 'A' && c <= 'Z'   ? c - 'A'
                : c >= 'a' && c <= 'z' ? c - 'a' + 26
                : c >= '0' && c <= '9' ? c - '0' + 52
                : c == '+'             ? 62
                : c == '/'             ? 63
                                       : -1;
        if (d < 0) break;
        val = (val << 6) | d;
        bits += 6;
        if (bits >= 0) {
            out += static_cast<char>((val >> bits) & 0xFF);
            bits -= 8;
        }
    }
    return out;
}

}  // namespace camlink_test
