// libvips for every program that reads pictures: started once with one
// policy, and one way to open a picture.
#pragma once

#include <vips/vips8>

#include <optional>
#include <string>

namespace common {

// Starts libvips once per process; false when it cannot start. The policy:
// - quiet: GLib, GObject, GModule and libvips messages never reach standard
//   error (damaged files make libvips warn on every chunk it reads);
// - no operation cache: each picture is decoded once per command or request,
//   and a cached decode would hold memory and hide a file changed on disk;
// - loader modules (HEIF, JPEG XL, ImageMagick, PDF, OpenSlide) loaded on
//   demand by openPicture, not at start-up, where they cost about a third of
//   a quick command's time.
bool startVips();

// Opens a picture for decoding: the header is read now, pixels when they are
// first used, decoded in memory and never into a temporary file on disk.
// `options` (consumed) are the loader's own, for example access or fail_on.
// Nothing, with libvips' error buffer cleared, when the path is not a
// regular file (a FIFO, a device, a folder: refused before libvips reads
// anything), when no loader reads the file
// or its header declares more pixels than the limit in pixel_limit.hpp.
std::optional<vips::VImage> openPicture(const std::string& path, vips::VOption* options = nullptr);

// Makes sure that a loader is registered for the file at `path`, loading the
// loader modules when the built-in loaders cannot read it; for callers that
// hand libvips the path themselves (vips_thumbnail).
void prepareLoaderFor(const std::string& path);

}  // namespace common
