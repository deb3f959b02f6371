// The file extensions that count as camera RAW files, shared by the RAW
// decoder (what it decodes and reports as "... RAW") and the camera bridge
// (which files of a card it marks "raw" when the camera gives no RAW type),
// so a card's "raw" files are the ones the decoder takes as RAW.
#pragma once

#include <set>
#include <string>

namespace common {

// Lower case, without the dot; 33 entries, DNG included.
const std::set<std::string>& rawExtensions();

}  // namespace common
