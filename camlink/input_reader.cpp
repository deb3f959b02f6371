/*
 * Turns a byte stream into JSON objects. readRequests() gathers bytes in `line` until a line feed,
 * then parses the line and delivers the object on the reading thread before it goes on. A line may
 * span several reads, and one read may hold several lines.
 */
#include "input_reader.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace camlink {

nlohmann::json parseRequestLine(const std::string& line) {
    if (line.empty()) return nullptr;
    auto value = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return nullptr;
    return value;
}

void readRequests(int fd, const std::function<void(nlohmann::json)>& deliver) {
    std::vector<char> chunk(1 << 16);
    std::string line;
    bool overlong = false;
    auto finish = [&] {
        if (!overlong) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto request = parseRequestLine(line);
            if (!request.is_null()) deliver(std::move(request));
        }
        line.clear();
        overlong = false;
    };
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        // End of input and read errors other than an interruption both end the loop.
        if (n <= 0) break;
        const char* p = chunk.data();
        const char* end = p + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = nl ? nl : end;
            if (!overlong) {
                // Checked before appending, so `line` never grows past the limit. The rest of an
                // overlong line is skipped up to its line feed, where finish() clears the flag.
                if (line.size() + static_cast<std::size_t>(stop - p) > kMaxRequestLine) {
                    overlong = true;
                    line.clear();
                    line.shrink_to_fit();
                } else {
                    line.append(p, stop);
                }
            }
            if (!nl) break;
            finish();
            p = nl + 1;
        }
    }
    // A last line without a line feed is still handled.
    if (!line.empty() || overlong) finish();
}

}  // namespace camlink
