// Entry point of negdev-imaging.so, the module that negdev loads for the
// commands that need the heavy imaging libraries.
#include "imaging_operations.hpp"

extern "C" __attribute__((visibility("default"))) const negdev::ImagingOperations* negdev_imaging_operations() {
    return &negdev::linkedImagingOperations();
}
