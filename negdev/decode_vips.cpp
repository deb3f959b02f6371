/*
 * Starts libvips once per process; a failed start is remembered, so later calls throw without
 * retrying.
 */
#include "decode_vips.hpp"

#include <vips/vips8>

#include <mutex>
#include <stdexcept>

namespace negdev {

void ensureVips() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = VIPS_INIT("negdev") == 0; });
    if (!ok) throw std::runtime_error("Could not start libvips.");
}

}  // namespace negdev
