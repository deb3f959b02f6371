// Image properties through Exiv2 (tags) and LibRaw (pixel size and depth of
// RAW files), mapped to the dictionary layout of image_properties.hpp.
#include "metadata/image_properties.hpp"

#include "libraw_quiet.hpp"
#include "metadata/metadata.hpp"

#include "common/io.hpp"
#include "common/utf8.hpp"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>

namespace negdev {

namespace {

// A hostile file may declare huge counts; nothing here needs more elements.
constexpr long kMaxElements = 65536;

// Tag texts are meant to be ASCII; anything else that is not UTF-8 is read as
// Latin-1 so that the record can always be written as JSON.
std::string asUtf8(std::string s) {
    if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
    return common::utf8::validOrLatin1(s);
}

template <typename T>
const std::vector<T>* listOf(const Exiv2::Value& v) {
    auto typed = dynamic_cast<const Exiv2::ValueType<T>*>(&v);
    return typed ? &typed->value_ : nullptr;
}

// The numbers of a numeric tag; fractions with a zero denominator and
// non-finite values are left out.
std::vector<Value> numbersOf(const Exiv2::Value& v) {
    std::vector<Value> out;
    const long count = std::min<long>(v.count(), kMaxElements);
    switch (v.typeId()) {
        case Exiv2::unsignedRational:
            if (auto list = listOf<Exiv2::URational>(v)) {
                for (long i = 0; i < count && i < static_cast<long>(list->size()); ++i) {
                    const auto& r = (*list)[i];
                    if (r.second != 0) out.emplace_back(static_cast<double>(r.first) / r.second);
                }
            }
            break;
        case Exiv2::signedRational:
            if (auto list = listOf<Exiv2::Rational>(v)) {
                for (long i = 0; i < count && i < static_cast<long>(list->size()); ++i) {
                    const auto& r = (*list)[i];
                    if (r.second != 0) out.emplace_back(static_cast<double>(r.first) / r.second);
                }
            }
            break;
        case Exiv2::tiffFloat:
        case Exiv2::tiffDouble:
            for (long i = 0; i < count; ++i) {
                const double d = v.typeId() == Exiv2::tiffDouble && listOf<double>(v)
                                     ? (*listOf<double>(v))[i]
                                     : static_cast<double>(v.toFloat(i));
                if (std::isfinite(d)) out.emplace_back(d);
            }
            break;
        case Exiv2::unsignedByte:
        case Exiv2::unsignedShort:
        case Exiv2::unsignedLong:
        case Exiv2::signedByte:
        case Exiv2::signedShort:
        case Exiv2::signedLong:
        case Exiv2::tiffIfd:
            for (long i = 0; i < count; ++i) out.emplace_back(static_cast<std::int64_t>(v.toLong(i)));
            break;
        default: break;
    }
    return out;
}

std::optional<Value> bytesOf(const Exiv2::Value& v) {
    const long size = v.size();
    if (size <= 0 || size > kMaxElements) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    v.copy(reinterpret_cast<Exiv2::byte*>(bytes.data()), Exiv2::littleEndian);
    return Value::binary(std::move(bytes));
}

enum class Shape { natural, array };

// Texts stay texts, byte strings become binary, numbers stay numbers: a single
// number as a scalar, several (or any, for `Shape::array`) as an array.
std::optional<Value> convert(const Exiv2::Value& v, Shape shape = Shape::natural) {
    switch (v.typeId()) {
        case Exiv2::asciiString:
        case Exiv2::string:
        case Exiv2::xmpText: return Value(asUtf8(v.toString()));
        case Exiv2::undefined:
        case Exiv2::comment: return bytesOf(v);
        default: {
            if (v.count() == 0) return std::nullopt;
            std::vector<Value> numbers = numbersOf(v);
            if (shape == Shape::natural && v.count() == 1) {
                if (numbers.empty()) return std::nullopt;
                return numbers.front();
            }
            return Value(std::move(numbers));
        }
    }
}

// "240/10 700/10 28/10 28/10" (an XMP rational list) as an array of numbers.
Value rationalList(const std::string& s) {
    Value out = Value::array();
    std::size_t i = 0;
    while (i < s.size() && out.size() < 16) {
        while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
        if (i >= s.size()) break;
        std::size_t j = s.find_first_of(" ,", i);
        if (j == std::string::npos) j = s.size();
        const std::string token = s.substr(i, j - i);
        long long num = 0, den = 1;
        char extra = 0;
        if (std::sscanf(token.c_str(), "%lld/%lld%c", &num, &den, &extra) == 2 && den != 0) {
            out.push_back(static_cast<double>(num) / static_cast<double>(den));
        } else if (auto n = number(Value(token))) {
            if (std::isfinite(*n)) out.push_back(*n);
        }
        i = j;
    }
    return out;
}

// The Exif form of CFAPattern starts with two 16-bit dimensions (in either
// byte order, depending on the writer); the pattern bytes follow.
std::optional<Value> exifCfaPattern(const Exiv2::Value& v) {
    const long size = v.size();
    if (size < 5 || size > kMaxElements) return std::nullopt;
    std::vector<std::uint8_t> b(static_cast<std::size_t>(size));
    v.copy(reinterpret_cast<Exiv2::byte*>(b.data()), Exiv2::littleEndian);
    const std::size_t cells = b.size() - 4;
    const unsigned leCols = b[0] | (b[1] << 8), leRows = b[2] | (b[3] << 8);
    const unsigned beCols = (b[0] << 8) | b[1], beRows = (b[2] << 8) | b[3];
    if (static_cast<std::size_t>(leCols) * leRows != cells && static_cast<std::size_t>(beCols) * beRows != cells) {
        return std::nullopt;
    }
    return Value::binary(std::vector<std::uint8_t>(b.begin() + 4, b.end()));
}

struct RawHeader {
    std::optional<std::int64_t> width, height, depth, orientation;
    std::string make, model, lens;
    double iso = 0, shutter = 0, aperture = 0, focal = 0;
    std::time_t timestamp = 0;
};

// LibRaw's view of a RAW file header; nothing is unpacked.
std::optional<RawHeader> readRawHeader(const std::filesystem::path& path) {
    auto raw = makeQuietLibRaw();
    if (raw->open_file(path.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
    const auto& d = raw->imgdata;
    RawHeader h;
    if (d.sizes.width > 0 && d.sizes.height > 0) {
        h.width = d.sizes.width;
        h.height = d.sizes.height;
    }
    if (d.color.maximum > 0) {
        std::int64_t bits = 0;
        for (unsigned m = d.color.maximum; m != 0; m >>= 1) ++bits;
        h.depth = bits;
    }
    switch (d.sizes.flip) {
        case 3: h.orientation = 3; break;
        case 5: h.orientation = 8; break;
        case 6: h.orientation = 6; break;
        default: break;
    }
    h.make = asUtf8(std::string(d.idata.make, strnlen(d.idata.make, sizeof d.idata.make)));
    h.model = asUtf8(std::string(d.idata.model, strnlen(d.idata.model, sizeof d.idata.model)));
    h.lens = asUtf8(std::string(d.lens.Lens, strnlen(d.lens.Lens, sizeof d.lens.Lens)));
    h.iso = d.other.iso_speed;
    h.shutter = d.other.shutter;
    h.aperture = d.other.aperture;
    h.focal = d.other.focal_len;
    h.timestamp = d.other.timestamp;
    return h;
}

// Properties of a RAW file that Exiv2 cannot parse but LibRaw can.
Value propertiesFromRawHeader(const RawHeader& h) {
    Value p = Value::object();
    Value tiff = Value::object(), exif = Value::object();
    if (!h.make.empty()) tiff["Make"] = h.make;
    if (!h.model.empty()) tiff["Model"] = h.model;
    if (!h.lens.empty()) exif["LensModel"] = h.lens;
    if (h.iso > 0 && std::isfinite(h.iso)) exif["ISOSpeedRatings"] = Value::array({h.iso});
    if (h.shutter > 0 && std::isfinite(h.shutter)) exif["ExposureTime"] = h.shutter;
    if (h.aperture > 0 && std::isfinite(h.aperture)) exif["FNumber"] = h.aperture;
    if (h.focal > 0 && std::isfinite(h.focal)) exif["FocalLength"] = h.focal;
    if (h.timestamp > 0) {
        std::tm tm{};
        if (localtime_r(&h.timestamp, &tm)) {
            char buf[32];
            std::strftime(buf, sizeof buf, "%Y:%m:%d %H:%M:%S", &tm);
            exif["DateTimeOriginal"] = buf;
        }
    }
    p[propertyKeys::tiffDictionary] = std::move(tiff);
    p[propertyKeys::exifDictionary] = std::move(exif);
    return p;
}

std::optional<std::int64_t> pngDepth(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char h[25];
    if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return std::nullopt;
    if (std::memcmp(h + 12, "IHDR", 4) != 0) return std::nullopt;
    return h[24];
}

// Sample precision from the first JPEG frame header.
std::optional<std::int64_t> jpegDepth(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char m[2];
    if (!in.read(reinterpret_cast<char*>(m), 2) || m[0] != 0xFF || m[1] != 0xD8) return std::nullopt;
    for (int guard = 0; guard < 1000; ++guard) {
        unsigned char seg[4];
        if (!in.read(reinterpret_cast<char*>(seg), 2)) return std::nullopt;
        if (seg[0] != 0xFF) return std::nullopt;
        if (seg[1] == 0xFF) {
            in.seekg(-1, std::ios::cur);
            continue;
        }
        if (seg[1] == 0xD8 || seg[1] == 0x01 || (seg[1] >= 0xD0 && seg[1] <= 0xD7)) continue;
        if (!in.read(reinterpret_cast<char*>(seg + 2), 2)) return std::nullopt;
        const unsigned length = (seg[2] << 8) | seg[3];
        if (length < 2) return std::nullopt;
        const bool frame = seg[1] >= 0xC0 && seg[1] <= 0xCF && seg[1] != 0xC4 && seg[1] != 0xC8 && seg[1] != 0xCC;
        if (frame) {
            char precision = 0;
            if (!in.read(&precision, 1)) return std::nullopt;
            return static_cast<unsigned char>(precision);
        }
        in.seekg(length - 2, std::ios::cur);
    }
    return std::nullopt;
}

// The TIFF, Exif, DNG and maker-note tags read, by number.
namespace tag {
// IFD0 and the sub-IFDs (Exiv2's groups "Image" and "SubImage…").
constexpr std::uint16_t kBitsPerSample = 0x0102;
constexpr std::uint16_t kMake = 0x010f;
constexpr std::uint16_t kModel = 0x0110;
constexpr std::uint16_t kOrientation = 0x0112;
constexpr std::uint16_t kDateTime = 0x0132;
constexpr std::uint16_t kCfaPattern = 0x828e;
constexpr std::uint16_t kDngVersion = 0xc612;
constexpr std::uint16_t kCfaPlaneColor = 0xc616;
constexpr std::uint16_t kDngLensInfo = 0xc630;
// The Exif IFD (Exiv2's group "Photo").
constexpr std::uint16_t kExposureTime = 0x829a;
constexpr std::uint16_t kFNumber = 0x829d;
constexpr std::uint16_t kIsoSpeedRatings = 0x8827;
constexpr std::uint16_t kDateTimeOriginal = 0x9003;
constexpr std::uint16_t kFocalLength = 0x920a;
constexpr std::uint16_t kExifCfaPattern = 0xa302;
constexpr std::uint16_t kLensSpecification = 0xa432;
constexpr std::uint16_t kLensModel = 0xa434;
// Maker notes.
constexpr std::uint16_t kCanonLensModel = 0x0095;
constexpr std::uint16_t kNikonLensInfo = 0x0084;
}  // namespace tag

// The properties of one image as its tags are read: the top level and the
// sub-dictionaries, and the sensor layout tags until it is known which IFD
// holds the mosaic.
struct PropertyDictionaries {
    Value top = Value::object();
    Value tiff = Value::object(), exif = Value::object(), aux = Value::object(), dng = Value::object();
    bool isDng = false;
    std::optional<Value> rawCfaPattern, rawPlaneColor, ifd0CfaPattern, ifd0PlaneColor, exifPattern;
    std::optional<Value> bitsPerSample;
};

void readPixelSize(const Exiv2::Image& image, PropertyDictionaries& d) {
    if (image.pixelWidth() > 0 && image.pixelHeight() > 0) {
        d.top[propertyKeys::pixelWidth] = image.pixelWidth();
        d.top[propertyKeys::pixelHeight] = image.pixelHeight();
    }
}

void readImageTag(std::uint16_t number, const Exiv2::Value& v, PropertyDictionaries& d) {
    // clang-format off
    switch (number) {
        case tag::kMake: if (auto c = convert(v)) d.tiff["Make"] = *c; break;
        case tag::kModel: if (auto c = convert(v)) d.tiff["Model"] = *c; break;
        case tag::kDateTime: if (auto c = convert(v)) d.tiff["DateTime"] = *c; break;
        case tag::kOrientation: if (auto c = convert(v)) d.top[propertyKeys::orientation] = *c; break;
        case tag::kBitsPerSample: if (auto c = convert(v, Shape::array); c && !c->empty()) d.bitsPerSample = (*c)[0]; break;
        case tag::kDngVersion: d.isDng = true; break;
        case tag::kDngLensInfo: if (auto c = convert(v, Shape::array)) d.dng["LensInfo"] = *c; break;
        default: break;
    }
    // clang-format on
}

void readPhotoTag(std::uint16_t number, const Exiv2::Value& v, PropertyDictionaries& d) {
    // clang-format off
    switch (number) {
        case tag::kLensModel: if (auto c = convert(v)) d.exif["LensModel"] = *c; break;
        case tag::kLensSpecification: if (auto c = convert(v, Shape::array)) d.exif["LensSpecification"] = *c; break;
        case tag::kIsoSpeedRatings: if (auto c = convert(v, Shape::array)) d.exif["ISOSpeedRatings"] = *c; break;
        case tag::kExposureTime: if (auto c = convert(v)) d.exif["ExposureTime"] = *c; break;
        case tag::kFNumber: if (auto c = convert(v)) d.exif["FNumber"] = *c; break;
        case tag::kFocalLength: if (auto c = convert(v)) d.exif["FocalLength"] = *c; break;
        case tag::kDateTimeOriginal: if (auto c = convert(v)) d.exif["DateTimeOriginal"] = *c; break;
        case tag::kExifCfaPattern: if (!d.exifPattern) d.exifPattern = exifCfaPattern(v); break;
        default: break;
    }
    // clang-format on
}

void readMakerNoteLens(const std::string& group, std::uint16_t number, const Exiv2::Value& v, PropertyDictionaries& d) {
    if (group == "Canon" && number == tag::kCanonLensModel) {
        if (auto c = convert(v)) d.aux["LensModel"] = *c;
    } else if (group == "Nikon3" && number == tag::kNikonLensInfo) {
        if (auto c = convert(v, Shape::array)) d.aux["LensInfo"] = *c;
    }
}

// The first CFA pattern and plane colours of IFD0 and of the sub-IFDs a
// TIFF-based RAW keeps its sensor data in, apart: which one describes the
// mosaic is decided when all tags are read.
void keepSensorLayoutTag(const std::string& group, std::uint16_t number, const Exiv2::Value& v,
                         PropertyDictionaries& d) {
    const bool imageIfd = group == "Image" || group.rfind("SubImage", 0) == 0;
    if (!imageIfd || (number != tag::kCfaPattern && number != tag::kCfaPlaneColor)) return;
    auto converted = convert(v, Shape::array);
    if (!converted) return;
    const bool pattern = number == tag::kCfaPattern;
    auto& target = group == "Image" ? (pattern ? d.ifd0CfaPattern : d.ifd0PlaneColor)
                                    : (pattern ? d.rawCfaPattern : d.rawPlaneColor);
    if (!target) target = std::move(converted);
}

void readExifTags(const Exiv2::ExifData& exifData, PropertyDictionaries& d) {
    for (const auto& datum : exifData) {
        const std::string group = datum.groupName();
        const std::uint16_t number = datum.tag();
        const Exiv2::Value& v = datum.value();
        if (group == "Image") readImageTag(number, v, d);
        else if (group == "Photo") readPhotoTag(number, v, d);
        else readMakerNoteLens(group, number, v, d);
        keepSensorLayoutTag(group, number, v, d);
    }
}

// The lens from XMP where no maker note gave it.
void readXmpLens(const Exiv2::XmpData& xmp, PropertyDictionaries& d) {
    if (!d.aux.contains("LensModel")) {
        auto it = xmp.findKey(Exiv2::XmpKey("Xmp.aux.Lens"));
        if (it != xmp.end()) d.aux["LensModel"] = asUtf8(it->toString());
    }
    if (!d.aux.contains("LensInfo")) {
        auto it = xmp.findKey(Exiv2::XmpKey("Xmp.aux.LensInfo"));
        if (it != xmp.end()) d.aux["LensInfo"] = rationalList(it->toString());
    }
}

// Sensor layout: the IFD that holds the mosaic (IFD0 or a sub-IFD), under
// {DNG} for a DNG file and at the top level otherwise; the Exif form only
// when no IFD has one.
void placeSensorLayout(PropertyDictionaries& d) {
    std::optional<Value> pattern = d.ifd0CfaPattern ? d.ifd0CfaPattern : d.rawCfaPattern;
    std::optional<Value> planes = d.ifd0PlaneColor ? d.ifd0PlaneColor : d.rawPlaneColor;
    Value& cfaHome = d.isDng ? d.dng : d.top;
    if (pattern) cfaHome["CFAPattern"] = *pattern;
    if (planes) cfaHome["CFAPlaneColor"] = *planes;
    if (!pattern && d.exifPattern) d.top["CFAPattern"] = *d.exifPattern;
    if (d.bitsPerSample) d.top[propertyKeys::depth] = *d.bitsPerSample;
}

Value assembled(PropertyDictionaries d) {
    Value p = std::move(d.top);
    p[propertyKeys::tiffDictionary] = std::move(d.tiff);
    p[propertyKeys::exifDictionary] = std::move(d.exif);
    if (!d.aux.empty()) p[propertyKeys::exifAuxDictionary] = std::move(d.aux);
    if (d.isDng || !d.dng.empty()) p[propertyKeys::dngDictionary] = std::move(d.dng);
    return p;
}

Value fromExiv2(Exiv2::Image& image) {
    PropertyDictionaries d;
    readPixelSize(image, d);
    readExifTags(image.exifData(), d);
    readXmpLens(image.xmpData(), d);
    placeSensorLayout(d);
    return assembled(std::move(d));
}

class Exiv2PropertySource final : public ImagePropertySource {
  public:
    std::optional<Value> copyProperties(const std::filesystem::path& path) const override {
        static std::once_flag quiet;
        std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });
        // A FIFO would block the readers' open, a device feed them without
        // end; neither (nor a folder) has image properties.
        if (!common::isRegularFile(path.string())) return std::nullopt;

        const bool raw = isRawFile(path);
        std::optional<RawHeader> header;
        if (raw) header = readRawHeader(path);

        Value p;
        std::string mime;
        try {
            auto image = Exiv2::ImageFactory::open(path.string());
            if (!image.get()) throw Exiv2::Error(Exiv2::kerDataSourceOpenFailed);
            image->readMetadata();
            mime = image->mimeType();
            p = fromExiv2(*image);
        } catch (...) {
            // Not an image Exiv2 knows (or a damaged one): only a RAW file that
            // LibRaw can read still has properties.
            if (!header) return std::nullopt;
            p = propertiesFromRawHeader(*header);
        }

        if (header) {
            if (header->width) p[propertyKeys::pixelWidth] = *header->width;
            if (header->height) p[propertyKeys::pixelHeight] = *header->height;
            if (header->depth) p[propertyKeys::depth] = *header->depth;
            if (!p.contains(propertyKeys::orientation) && header->orientation) {
                p[propertyKeys::orientation] = *header->orientation;
            }
        } else if (!p.contains(propertyKeys::depth)) {
            std::optional<std::int64_t> depth;
            if (mime == "image/png") depth = pngDepth(path);
            if (mime == "image/jpeg") depth = jpegDepth(path);
            if (depth) p[propertyKeys::depth] = *depth;
        }
        return p;
    }
};

}  // namespace

const ImagePropertySource& systemImagePropertySource() {
    static const Exiv2PropertySource source;
    return source;
}

}  // namespace negdev
