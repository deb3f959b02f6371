// scenecue's selection-point coordinate: the whole argument as a C-locale
// number, else 0.5; and the joined `expand` query, which is valid UTF-8.
#include "command_line.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string argument(reinterpret_cast<const char*>(data), size);
    const double value = scenecue::parseCoordinate(argument);
    if (argument.empty() && value != 0.5) std::abort();
    const std::string query = scenecue::joinedQuery({"expand", argument, argument}, 1);
    (void)query;
    return 0;
}
