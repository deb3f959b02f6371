// common's line reader over a file: the lines it gives are the input split at
// line feeds, a last line without one included.
#include "common/io.hpp"

#include "fuzz_input.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> expected = fuzz::splitFields(text, '\n');
    if (expected.back().empty()) expected.pop_back();

    fuzz::MemoryFile file(data, size);
    common::LineReader reader(file.fd());
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    if (reader.next(line)) std::abort();  // end of input stays the end
    if (lines != expected) std::abort();
    return 0;
}
