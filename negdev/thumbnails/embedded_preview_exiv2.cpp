// Embedded previews through Exiv2's preview manager, and LibRaw's thumbnail
// for RAW files whose previews Exiv2 does not list.
#include "thumbnails/embedded_preview.hpp"

#include "libraw_quiet.hpp"
#include "metadata/metadata.hpp"

#include <exiv2/exiv2.hpp>

#include <algorithm>
#include <memory>
#include <mutex>

namespace negdev {

namespace {

// Sets opened and flip as soon as the file opens, before the thumbnail is read, so the caller
// learns the orientation even when no thumbnail can be decoded.
std::optional<Image8> libRawThumbnail(const std::filesystem::path& input, int edge, bool& opened, int& flip) {
    auto raw = makeQuietLibRaw();
    if (raw->open_file(input.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
    opened = true;
    flip = raw->imgdata.sizes.flip;
    if (raw->unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
    const auto& t = raw->imgdata.thumbnail;
    if (t.thumb == nullptr || t.tlength == 0) return std::nullopt;
    if (t.tformat == LIBRAW_THUMBNAIL_JPEG) return decodeJpeg(std::string_view(t.thumb, t.tlength), edge);
    if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && (t.tcolors == 3 || t.tcolors == 1) && t.twidth > 0 && t.theight > 0) {
        // A 160 by 120 bitmap with three colours needs 57600 bytes; a shorter buffer is refused
        // because the copy below would read past its end.
        const std::size_t needed = static_cast<std::size_t>(t.twidth) * t.theight * t.tcolors;
        if (needed > t.tlength) return std::nullopt;
        Image8 image;
        image.width = t.twidth;
        image.height = t.theight;
        image.channels = t.tcolors;
        image.pixels.assign(reinterpret_cast<const std::uint8_t*>(t.thumb),
                            reinterpret_cast<const std::uint8_t*>(t.thumb) + needed);
        return image;
    }
    return std::nullopt;
}

// Translates LibRaw's flip into Exif orientation: 3 is a half turn in both, 5 is a
// counterclockwise quarter turn (Exif 8) and 6 a clockwise one (Exif 6). Other values count as
// upright.
int orientationFromFlip(int flip) {
    switch (flip) {
        case 3: return 3;
        case 5: return 8;
        case 6: return 6;
        default: return 1;
    }
}

}  // namespace

EmbeddedPreview readEmbeddedPreview(const std::filesystem::path& input, int edge) {
    // Exiv2's log level is global to the process, so it is set only once.
    static std::once_flag quiet;
    std::call_once(quiet, [] { Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute); });

    EmbeddedPreview result;
    bool haveOrientation = false;
    try {
        auto image = Exiv2::ImageFactory::open(input.string());
        if (image.get() != nullptr) {
            image->readMetadata();
            result.readable = true;
            const auto& exif = image->exifData();
            auto it = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
            if (it != exif.end() && it->count() > 0) {
                const long o = it->toLong(0);
                // Values outside the Exif range of 1 to 8 are ignored, which leaves the way open
                // for LibRaw's flip.
                if (o >= 1 && o <= 8) {
                    result.orientation = static_cast<int>(o);
                    haveOrientation = true;
                }
            }
            Exiv2::PreviewManager previews(*image);
            auto list = previews.getPreviewProperties();  // smallest first
            // JPEG previews only; the others are uncompressed strips that a
            // RAW file also offers through LibRaw below.
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [](const Exiv2::PreviewProperties& p) { return p.mimeType_ != "image/jpeg"; }),
                       list.end());
            // Relies on the ascending order. For an edge of 256 and previews with longer edges of
            // 160, 640 and 1920, it chooses 640, and the order below becomes 640, 1920, 160. If
            // none is large enough, the largest is tried first.
            auto chosen = std::find_if(list.begin(), list.end(), [&](const Exiv2::PreviewProperties& p) {
                return static_cast<int>(std::max(p.width_, p.height_)) >= edge;
            });
            // Try the best fit first, then the others from largest to smallest.
            std::vector<const Exiv2::PreviewProperties*> order;
            if (chosen != list.end()) order.push_back(&*chosen);
            for (auto p = list.rbegin(); p != list.rend(); ++p) {
                if (chosen == list.end() || &*p != &*chosen) order.push_back(&*p);
            }
            for (const auto* p : order) {
                Exiv2::PreviewImage preview = previews.getPreviewImage(*p);
                auto decoded =
                    decodeJpeg(std::string_view(reinterpret_cast<const char*>(preview.pData()), preview.size()), edge);
                if (decoded) {
                    result.image = std::move(decoded);
                    break;
                }
            }
        }
    } catch (...) {
        // Unknown format or damaged metadata: LibRaw may still know a RAW file.
    }
    // Also reached after an exception. Whatever was set before it, such as readable or the
    // orientation, is kept.
    if (!result.image && isRawFile(input)) {
        bool opened = false;
        int flip = 0;
        result.image = libRawThumbnail(input, edge, opened, flip);
        result.readable = result.readable || opened;
        // A valid Exif orientation wins; LibRaw's flip only fills the gap.
        if (opened && !haveOrientation) result.orientation = orientationFromFlip(flip);
    }
    return result;
}

}  // namespace negdev
