// libvips is started only by the commands that use it, so that the light
// commands keep a fast start.
#pragma once

namespace negdev {

// Starts libvips once per process; throws std::runtime_error when it cannot.
void ensureVips();

}  // namespace negdev
