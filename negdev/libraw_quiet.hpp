// A LibRaw processor whose data and memory error reports stay silent (by
// default LibRaw prints them on standard error, which the host reads).
#pragma once

#include <libraw/libraw.h>

#include <filesystem>
#include <functional>
#include <memory>

namespace negdev {

std::unique_ptr<LibRaw> makeQuietLibRaw();

struct ProcessedImageDeleter {
    void operator()(libraw_processed_image_t* image) const { LibRaw::dcraw_clear_mem(image); }
};
using ProcessedImage = std::unique_ptr<libraw_processed_image_t, ProcessedImageDeleter>;

// Develops a RAW file through LibRaw's own pipeline with the output settings
// `configure` chooses (output_bps among them), turned upright. Null unless the
// result is a bitmap of 1 or 3 channels at the chosen depth whose buffer holds
// every sample.
ProcessedImage developWithLibRaw(const std::filesystem::path& input,
                                 const std::function<void(libraw_output_params_t&)>& configure);

}  // namespace negdev
