/*
 * Opens the imaging module from the executable's folder, asks its entry point for the table of
 * operations and keeps that table for later calls once its version matches this binary's.
 */
#include "errors.hpp"
#include "imaging_operations.hpp"

#include <common/program_folders.hpp>

#include <dlfcn.h>

#include <system_error>

namespace negdev {

namespace {

constexpr const char* kModuleName = "negdev-imaging.so";
constexpr const char* kEntryPoint = "negdev_imaging_operations";

std::filesystem::path modulePath() {
    std::error_code ec;
    const auto folder = common::programFolder(ec);
    if (ec) throw PlatformError("Could not locate the negdev executable: " + ec.message());
    return folder / kModuleName;
}

}  // namespace

const ImagingOperations& loadedImagingOperations() {
    static const ImagingOperations* operations = nullptr;
    if (operations != nullptr) return *operations;
    const auto path = modulePath();
    // RTLD_NOW resolves the module's symbols here, so a missing one fails at loading and not
    // midway through a command. The handle stays open because the table and its functions are used
    // afterwards.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw PlatformError(std::string("Could not load the imaging module: ") + dlerror());
    using Entry = const ImagingOperations* (*)();
    auto entry = reinterpret_cast<Entry>(dlsym(handle, kEntryPoint));
    if (entry == nullptr) throw PlatformError(std::string("Could not load the imaging module: ") + dlerror());
    const ImagingOperations* loaded = entry();
    if (loaded == nullptr || loaded->version != kImagingOperationsVersion) {
        throw PlatformError("Could not load the imaging module: " + path.string() + " does not match this negdev.");
    }
    // Stored only after the checks, so a call after a failure tries the load again.
    operations = loaded;
    return *operations;
}

}  // namespace negdev
