// ISO 8601 UTC dates and upper-case random UUIDs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace common {

// "2026-12-16T11:21:00Z" (whole seconds, truncated).
std::string iso8601UTC(std::chrono::system_clock::time_point t);

// Same with milliseconds: "2026-12-16T11:21:00.123Z".
std::string iso8601UTCMillis(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fff]Z" or with a "+HH:MM"/"-HH:MM" offset.
std::optional<std::chrono::system_clock::time_point> parseISO8601(const std::string& text);

// A version-4 UUID, 36 characters, upper case, 8-4-4-4-12.
std::string newUUID();

}  // namespace common
