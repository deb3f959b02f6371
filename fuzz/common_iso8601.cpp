// common's ISO 8601 reader: any text either fails or gives a time that the
// writer spells back into a text the reader maps to the same time.
#include "common/time_uuid.hpp"

#include <chrono>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto parsed = common::parseISO8601(text);
    if (!parsed) return 0;
    using namespace std::chrono;
    const auto again = common::parseISO8601(common::iso8601UTCMillis(*parsed));
    if (!again || floor<milliseconds>(*again) != floor<milliseconds>(*parsed)) std::abort();
    return 0;
}
