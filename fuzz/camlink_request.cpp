// camlink's standard-input reader: every request handed on is a JSON object,
// one per non-empty line at most.
#include "input_reader.hpp"

#include "fuzz_input.hpp"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::MemoryFile file(data, size);
    const std::size_t lineFeeds = static_cast<std::size_t>(std::count(data, data + size, '\n'));
    std::size_t delivered = 0;
    camlink::readRequests(file.fd(), [&](nlohmann::json request) {
        if (!request.is_object()) std::abort();
        ++delivered;
    });
    if (delivered > lineFeeds + 1) std::abort();
    return 0;
}
