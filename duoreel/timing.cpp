/*
 * Stateless functions turn a frame index into a wipe position and a progress figure, and the
 * request's text into a bit rate and a creation date. The stored date drops fractions of a second,
 * which the two-second tolerance in the comparison absorbs.
 */
#include "timing.hpp"

#include <algorithm>
#include <cmath>

#include "common/time_uuid.hpp"

namespace duoreel {

double wipePosition(std::int64_t index, double beforeHold, double transition) {
    double time = static_cast<double>(index) / kFramesPerSecond;
    if (time <= beforeHold) return 0.0;
    // Handled before the division, so a transition of 0 never divides. With beforeHold 1 and
    // transition 2, frame 45 is at 1.5 s: u is 0.25 and the result 0.15625.
    if (time >= beforeHold + transition) return 1.0;
    double u = std::clamp((time - beforeHold) / transition, 0.0, 1.0);
    return u * u * (3.0 - 2.0 * u);
}

double encodingProgress(std::int64_t index, std::int64_t frameCount) {
    // The index counts from 0, so the last of 300 frames gives 91 + 4 = 95.
    return static_cast<double>(index + 1) * 91.0 / static_cast<double>(frameCount) + 4.0;
}

std::int64_t averageBitRate(const std::string& quality) { return quality == "4k" ? 42'000'000 : 14'000'000; }

common::UtcMillis targetCreationDate(const std::optional<std::string>& requested,
                                     std::chrono::system_clock::time_point now) {
    if (requested && !requested->empty()) {
        if (auto parsed = common::parseISO8601(*requested)) return *parsed;
    }
    return std::chrono::floor<std::chrono::milliseconds>(now);
}

std::string storedCreationDate(common::UtcMillis date) { return common::iso8601UTC(date); }

bool creationDateMatches(const std::optional<std::string>& storedText, common::UtcMillis target) {
    if (!storedText) return false;
    auto stored = common::parseISO8601(*storedText);
    if (!stored) return false;
    auto diff = std::chrono::duration<double>(*stored - target).count();
    return std::fabs(diff) < 2.0;
}

}  // namespace duoreel
