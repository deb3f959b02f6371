// The request loop: one JSON request per standard-input line, one reply line each.
#pragma once

#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vecseek {

// The reply to one input line, or nothing when the line is skipped (empty or
// not UTF-8).
std::optional<Reply> handleRequestLine(Runtime& runtime, const std::string& line);

// The `limit` rule: numbers truncated toward zero, strings by their leading
// decimal integer, anything else 0.
std::int64_t limitFromValue(const nlohmann::json& value);

// Serialised reply bytes (compact, solidus escaped); a reply that has no JSON
// form becomes an error reply with the same id.
std::string serializeReply(const Reply& reply);

// The entry point: `vecseek daemon <model-directory>`; returns the exit status.
int runDaemon(int argc, const char* const* argv);

}  // namespace vecseek
