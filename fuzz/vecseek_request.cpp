// vecseek's request line: any line is skipped, answered with a reply that can
// be written, or read as a request whose reply could carry its id.
#include "daemon.hpp"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const vecseek::ReadRequest read = vecseek::readRequestLine(line);
    if (const auto* reply = std::get_if<vecseek::Reply>(&read)) {
        if (vecseek::serializeReply(*reply).empty()) std::abort();
    } else if (const auto* request = std::get_if<vecseek::Request>(&read)) {
        if (vecseek::serializeReply(vecseek::errorReply(request->id, "x")).empty()) std::abort();
    }
    return 0;
}
