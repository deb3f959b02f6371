// Standard-input reader of the bridge: lines split at line feed (a carriage
// return before it dropped), each parsed as JSON; only objects are handed on.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace camlink {

// Lines longer than this cannot be a request the host sends; they are read
// through and dropped so memory stays bounded whatever arrives.
inline constexpr std::size_t kMaxRequestLine = 16u << 20;

// The request object of one line, or null for anything to be dropped.
nlohmann::json parseRequestLine(const std::string& line);

// Reads `fd` until end of input, calling `deliver` with each request object.
void readRequests(int fd, const std::function<void(nlohmann::json)>& deliver);

}  // namespace camlink
