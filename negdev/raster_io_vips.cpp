/*
 * Reads pictures through libvips' C interface into an 8-bit thumbnail or a 16-bit RGBA buffer.
 * Each reader makes sure the library has been started, looks for a loader for the path, and then
 * passes one owned image through a series of operations, each result replacing the last, before
 * writing it to memory and copying it. The loader modules are loaded at most once, when a file
 * first finds no built-in loader. Failures clear libvips' error buffer and come back as an empty
 * optional.
 */
#include "raster_io_vips.hpp"

#include <dlfcn.h>
#include <gmodule.h>
#include <vips/vips.h>

#include <cstring>
#include <string>
#include <memory>
#include <mutex>

namespace negdev {

namespace {

void dropLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// Gives back one GObject reference, so an ImagePtr stands for exactly one reference and every
// early return releases it.
struct Unref {
    void operator()(VipsImage* image) const {
        if (image != nullptr) g_object_unref(image);
    }
};
using ImagePtr = std::unique_ptr<VipsImage, Unref>;

// Replaces `image` by the result of `op` when it succeeds.
template <typename Op>
bool step(ImagePtr& image, Op op) {
    VipsImage* out = nullptr;
    // On failure `image` is left as it was, which lets a caller treat a step as optional and carry
    // on with the earlier pixels.
    if (op(image.get(), &out) != 0) {
        vips_error_clear();
        return false;
    }
    // Our reference to the input can go, because the new image holds its own on whatever it still
    // has to read from.
    image.reset(out);
    return true;
}

bool isSixteenBit(VipsImage* image) {
    const auto interpretation = vips_image_get_interpretation(image);
    return interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_GREY16;
}

bool isGrey(VipsImage* image) {
    const auto interpretation = vips_image_get_interpretation(image);
    return interpretation == VIPS_INTERPRETATION_B_W || interpretation == VIPS_INTERPRETATION_GREY16;
}

// Brings any image to 8-bit sRGB (or grey), at most four bands.
bool toEightBit(ImagePtr& image, bool keepGrey) {
    const VipsInterpretation target = keepGrey && isGrey(image.get()) ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
    // This conversion has to precede the cast, which clips rather than scales: a 16-bit sample of
    // 40000 cast directly would become 255.
    if (!step(image, [&](VipsImage* in, VipsImage** out) { return vips_colourspace(in, out, target, nullptr); })) {
        return false;
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR &&
        !step(image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); })) {
        return false;
    }
    if (image->Bands > 4 &&
        !step(image, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 4, nullptr); })) {
        return false;
    }
    return true;
}

// libvips' loader modules (HEIF, JPEG XL, ImageMagick, PDF, OpenSlide) sit
// beside the library. Loading them all costs about a third of a thumbnail
// command's start-up, so libvips starts without them and they are loaded
// only for a file that none of the built-in loaders reads.
std::string loaderModuleFolder() {
    // dladdr names the shared object that holds vips_init, and so the folder of the libvips in
    // use. A library at /opt/lib/libvips.so gives /opt/lib/vips-modules- followed by the major and
    // minor version of the headers compiled against.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vips_init), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string folder = info.dli_fname;
    // The slash itself is kept. Without a slash, npos + 1 wraps to 0 and the whole name is erased,
    // leaving a relative folder name.
    folder.erase(folder.find_last_of('/') + 1);
    return folder + "vips-modules-" + std::to_string(VIPS_MAJOR_VERSION) + "." + std::to_string(VIPS_MINOR_VERSION);
}

// Opened modules are made resident because the loader types they register must stay valid for the
// rest of the process.
void loadLoaderModules() {
    // The scan counts as done even when the folder is absent or a module does not open, so later
    // unreadable files do not repeat it. Threads arriving during the scan wait for it to finish.
    static std::once_flag once;
    std::call_once(once, [] {
        const std::string folder = loaderModuleFolder();
        GDir* dir = folder.empty() ? nullptr : g_dir_open(folder.c_str(), 0, nullptr);
        if (dir == nullptr) return;
        while (const gchar* name = g_dir_read_name(dir)) {
            if (!g_str_has_suffix(name, "." G_MODULE_SUFFIX)) continue;
            const std::string path = folder + "/" + name;
            // Opening runs the module's g_module_check_init, which registers its loaders.
            if (GModule* module = g_module_open(path.c_str(), G_MODULE_BIND_LAZY)) g_module_make_resident(module);
        }
        g_dir_close(dir);
    });
}

// Makes sure some loader can read `path`, loading the loader modules when the
// built-in loaders cannot.
void prepareLoaderFor(const std::filesystem::path& path) {
    // A failed search leaves text in the error buffer, hence the clear. Nothing is returned: if
    // the modules do not help either, the reader's own attempt to open the file fails and reports
    // it.
    if (vips_foreign_find_load(path.c_str()) != nullptr) return;
    vips_error_clear();
    loadLoaderModules();
}

}  // namespace

void startVips() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The handlers go in before vips_init so that messages from start-up are dropped too.
        g_log_set_handler("VIPS", static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                          dropLogMessage, nullptr);
        g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, dropLogMessage, nullptr);
        // libvips finds its modules under the prefix that VIPSHOME names; a
        // prefix without modules keeps them out of start-up (see above).
        const gchar* previous = g_getenv("VIPSHOME");
        // Copied because changing the variable may invalidate the pointer that g_getenv returned.
        const std::string saved = previous != nullptr ? previous : "";
        g_setenv("VIPSHOME", "/nonexistent-negdev-vips-prefix", TRUE);
        vips_init("negdev");
        // The changed prefix lasts only for vips_init. A variable that was unset is removed again
        // rather than left empty.
        if (previous != nullptr) {
            g_setenv("VIPSHOME", saved.c_str(), TRUE);
        } else {
            g_unsetenv("VIPSHOME");
        }
        // With the operation cache off, libvips does not keep finished operations, and the images
        // they hold, alive between calls.
        vips_cache_set_max(0);
    });
}

std::optional<Image8> vipsThumbnail(const std::filesystem::path& input, int edge) {
    startVips();
    prepareLoaderFor(input);
    VipsImage* raw = nullptr;
    // Width and height share one limit, so the picture fits a square box: an upright 4000 × 6000
    // with an edge of 300 comes out as 200 × 300.
    if (vips_thumbnail(input.c_str(), &raw, edge, "height", edge, "size", VIPS_SIZE_DOWN, nullptr) != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    ImagePtr image(raw);
    if (!toEightBit(image, true)) return std::nullopt;
    size_t size = 0;
    // libvips evaluates lazily, so much of the decoding and conversion runs here and damaged pixel
    // data may first show up as a null result. The block belongs to the caller and is freed with
    // g_free.
    void* memory = vips_image_write_to_memory(image.get(), &size);
    if (memory == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    Image8 result;
    result.width = image->Xsize;
    result.height = image->Ysize;
    result.channels = image->Bands;
    result.pixels.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return result;
}

std::optional<Image16> readImage16(const std::filesystem::path& input) {
    startVips();
    prepareLoaderFor(input);
    VipsImage* raw = vips_image_new_from_file(input.c_str(), nullptr);
    if (raw == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    ImagePtr image(raw);
    if (!step(image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); })) return std::nullopt;
    if (vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0) {
        // A tagged image is brought into sRGB; when its profile is unusable the
        // pixels are taken as they are.
        step(image, [](VipsImage* in, VipsImage** out) {
            return vips_icc_transform(in, out, "srgb", "embedded", TRUE, "depth", 16, nullptr);
        });
    }
    // Asked after the profile transform, whose depth of 16 sends even an 8-bit tagged image down
    // the sixteen-bit branch.
    const bool sixteen = isSixteenBit(image.get());
    if (sixteen) {
        if (!step(image, [](VipsImage* in, VipsImage** out) {
                return vips_colourspace(in, out, VIPS_INTERPRETATION_RGB16, nullptr);
            })) {
            return std::nullopt;
        }
        if (image->BandFmt != VIPS_FORMAT_USHORT &&
            !step(image, [](VipsImage* in, VipsImage** out) { return vips_cast_ushort(in, out, nullptr); })) {
            return std::nullopt;
        }
        if (image->Bands > 4 &&
            !step(image, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 4, nullptr); })) {
            return std::nullopt;
        }
    } else if (!toEightBit(image, false)) {
        return std::nullopt;
    }
    size_t size = 0;
    void* memory = vips_image_write_to_memory(image.get(), &size);
    if (memory == nullptr) {
        vips_error_clear();
        return std::nullopt;
    }
    Image16 result;
    result.width = image->Xsize;
    result.height = image->Ysize;
    const int bands = image->Bands;
    // Widened before multiplying, since the pixel count of a large picture can exceed an int.
    const std::size_t pixels = static_cast<std::size_t>(result.width) * result.height;
    result.rgba.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 4; ++c) {
            std::uint16_t v = 65535;
            // Without a fourth band the alpha keeps its preset of 65535, and a one-band image
            // repeats its value in all three colours.
            if (c < 3 || bands == 4) {
                const int b = std::min(c, bands - 1);
                // Samples are interleaved, so in a three-band image the green of pixel 10 sits at
                // 10 * 3 + 1 = 31. The factor 257 widens 8 bits to 16: 200 becomes 51400 and 255
                // becomes 65535.
                v = sixteen ? static_cast<const std::uint16_t*>(memory)[i * bands + b]
                            : static_cast<std::uint16_t>(static_cast<const std::uint8_t*>(memory)[i * bands + b] * 257);
            }
            result.rgba[i * 4 + c] = v;
        }
    }
    g_free(memory);
    return result;
}

}  // namespace negdev
