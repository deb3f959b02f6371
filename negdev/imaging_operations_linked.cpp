#include "denoise.hpp"
#include "imaging_operations.hpp"
#include "raster_io_vips.hpp"

namespace negdev {

const ImagingOperations& linkedImagingOperations() {
    static const ImagingOperations operations{kImagingOperationsVersion, &decodeRaw, &denoiseRaster,
                                              &vipsThumbnail};
    return operations;
}

}  // namespace negdev
