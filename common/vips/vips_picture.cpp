#include "common/vips_picture.hpp"

#include "common/io.hpp"
#include "common/pixel_limit.hpp"

#include <dlfcn.h>
#include <gmodule.h>
#include <sys/stat.h>

#include <mutex>

namespace common {

namespace {

void dropLogMessage(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

void silenceGLib() {
    const auto all = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    g_log_set_default_handler(dropLogMessage, nullptr);
    for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GLib-GIO", "GModule"})
        g_log_set_handler(domain, all, dropLogMessage, nullptr);
}

// The folder of libvips' loader modules, beside the library itself.
std::string loaderModuleFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&vips_init), &info) == 0 || info.dli_fname == nullptr) return {};
    std::string folder = info.dli_fname;
    folder.erase(folder.find_last_of('/') + 1);
    return folder + "vips-modules-" + std::to_string(VIPS_MAJOR_VERSION) + "." + std::to_string(VIPS_MINOR_VERSION);
}

void loadLoaderModules() {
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

}  // namespace

bool startVips() {
    static std::once_flag once;
    static bool started = false;
    std::call_once(once, [] {
        silenceGLib();
        // libvips loads its modules from under the prefix that VIPSHOME names;
        // a prefix without modules keeps them out of start-up.
        const gchar* previous = g_getenv("VIPSHOME");
        const std::string saved = previous != nullptr ? previous : "";
        g_setenv("VIPSHOME", "/nonexistent-vxhelpers-vips-prefix", TRUE);
        started = VIPS_INIT("vxhelpers") == 0;
        if (previous != nullptr) {
            g_setenv("VIPSHOME", saved.c_str(), TRUE);
        } else {
            g_unsetenv("VIPSHOME");
        }
        vips_error_clear();
        if (started) vips_cache_set_max(0);
    });
    return started;
}

void prepareLoaderFor(const std::string& path) {
    // A FIFO or a device would be read without end while a loader is looked
    // for. (A path that names nothing still loads the modules.)
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return;
    if (vips_foreign_find_load(path.c_str()) != nullptr) return;
    vips_error_clear();
    loadLoaderModules();
}

std::optional<vips::VImage> openPicture(const std::string& path, vips::VOption* options) {
    if (options == nullptr) options = vips::VImage::option();
    options->set("memory", true);
    // Only a regular file can be a picture: libvips looks for a loader by
    // reading the file, and a FIFO or a device never ends. (A path with a
    // NUL, which would end early and open another file, is refused too.)
    if (!startVips() || !isRegularFile(path)) {
        delete options;
        return std::nullopt;
    }
    prepareLoaderFor(path);
    try {
        vips::VImage image = vips::VImage::new_from_file(path.c_str(), options);
        if (!withinPixelLimit(image.width(), image.height())) return std::nullopt;
        return image;
    } catch (const vips::VError&) {
        vips_error_clear();
        return std::nullopt;
    }
}

}  // namespace common
