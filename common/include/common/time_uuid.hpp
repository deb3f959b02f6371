// ISO 8601 UTC dates and upper-case random UUIDs.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace common {

// An instant in whole milliseconds on a 64-bit count: every date the text
// form below can carry, years 0000 to 9999. (The system clock's own time
// point counts nanoseconds and ends in 1677 and 2262.)
using UtcMillis = std::chrono::sys_time<std::chrono::milliseconds>;

// "2026-12-16T11:21:00Z" (whole seconds, truncated).
std::string iso8601UTC(UtcMillis t);
std::string iso8601UTC(std::chrono::system_clock::time_point t);

// Same with milliseconds: "2026-12-16T11:21:00.123Z".
std::string iso8601UTCMillis(UtcMillis t);
std::string iso8601UTCMillis(std::chrono::system_clock::time_point t);

// Parses "YYYY-MM-DDTHH:MM:SS[.fff]Z" or with a "+HH:MM"/"-HH:MM" offset;
// digits past the milliseconds are dropped. Nothing when the text is not of
// that form or the instant falls outside years 0000 to 9999 in UTC.
std::optional<UtcMillis> parseISO8601(const std::string& text);

// A version-4 UUID, 36 characters, upper case, 8-4-4-4-12.
std::string newUUID();

}  // namespace common
