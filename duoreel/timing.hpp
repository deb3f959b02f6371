// Where the wipe stands in each frame, how far along the encoding is, and the
// encoder's choices that follow from the request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/time_uuid.hpp"

namespace duoreel {

constexpr int kFramesPerSecond = 30;

// Wipe position of frame `index` at 30 frames per second: 0 while the before
// picture holds, 1 once the transition is over, a smoothstep in between. A
// transition of 0 or less jumps straight to 1 without dividing by it.
double wipePosition(std::int64_t index, double beforeHold, double transition);

// Progress value reported after appending frame `index`.
double encodingProgress(std::int64_t index, std::int64_t frameCount);

// 42 Mbit/s only for the exact text "4k", 14 Mbit/s for anything else.
std::int64_t averageBitRate(const std::string& quality);

// The creation date to embed: the request's date when it reads as an internet
// date-time (with or without fractional seconds), else `now`. Any year from
// 0000 to 9999 is kept exactly.
common::UtcMillis targetCreationDate(const std::optional<std::string>& requested,
                                     std::chrono::system_clock::time_point now);

// The stored text: UTC, whole seconds, "Z".
std::string storedCreationDate(common::UtcMillis date);

// Whether a date read back from the file is the target within 2 seconds.
bool creationDateMatches(const std::optional<std::string>& storedText, common::UtcMillis target);

}  // namespace duoreel
