/*
 * Keeps one constant table of the operations, stamped with the version the loader compares.
 */
#include "denoise/denoise.hpp"
#include "imaging_operations.hpp"
#include "thumbnails/thumbnail_from_image.hpp"

namespace negdev {

const ImagingOperations& linkedImagingOperations() {
    // Positional: the order must follow the struct's members.
    static const ImagingOperations operations{kImagingOperationsVersion, &decodeRaw, &denoiseRaster,
                                              &thumbnailFromImage};
    return operations;
}

}  // namespace negdev
