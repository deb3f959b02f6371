/*
 * Creates LibRaw processors with do-nothing error callbacks and takes one from opening a file to a
 * bitmap in memory, giving null when a step fails or the result is not as asked.
 */
#include "libraw_quiet.hpp"

#include "common/pixel_limit.hpp"

namespace negdev {

namespace {

void ignoreDataError(void*, const char*, const int) {}
void ignoreMemoryError(void*, const char*, const char*) {}

}  // namespace

std::unique_ptr<LibRaw> makeQuietLibRaw() {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
    raw->set_dataerror_handler(ignoreDataError, nullptr);
    raw->set_memerror_handler(ignoreMemoryError, nullptr);
    return raw;
}

ProcessedImage developWithLibRaw(const std::filesystem::path& input,
                                 const std::function<void(libraw_output_params_t&)>& configure) {
    auto raw = makeQuietLibRaw();
    configure(raw->imgdata.params);
    const int bits = raw->imgdata.params.output_bps;
    // The order matters: open_file fills in the sizes, and the pixel limit is tested on them
    // before unpack spends memory and time on the samples.
    if (raw->open_file(input.c_str()) != LIBRAW_SUCCESS ||
        !common::withinPixelLimit(raw->imgdata.sizes.raw_width, raw->imgdata.sizes.raw_height) ||
        raw->unpack() != LIBRAW_SUCCESS || raw->dcraw_process() != LIBRAW_SUCCESS) {
        return nullptr;
    }
    int error = 0;
    ProcessedImage processed(raw->dcraw_make_mem_image(&error));  // flip applied
    if (!processed || processed->type != LIBRAW_IMAGE_BITMAP || processed->bits != bits ||
        (processed->colors != 3 && processed->colors != 1) || processed->width == 0 || processed->height == 0) {
        return nullptr;
    }
    // Widening the first factor keeps the product from overflowing int; 6000 × 4000 × 3 at 16 bits
    // gives 144,000,000 bytes.
    const std::size_t bytes = static_cast<std::size_t>(processed->width) * processed->height * processed->colors *
                              static_cast<std::size_t>(bits / 8);
    if (bytes > processed->data_size) return nullptr;
    return processed;
}

}  // namespace negdev
