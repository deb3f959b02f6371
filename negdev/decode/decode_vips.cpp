/*
 * Turns a failed libvips start into an exception, so callers check no status.
 */
#include "decode/decode_vips.hpp"

#include "common/vips_picture.hpp"

#include <stdexcept>

namespace negdev {

void ensureVips() {
    if (!common::startVips()) throw std::runtime_error("Could not start libvips.");
}

}  // namespace negdev
