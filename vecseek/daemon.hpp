// The request loop: one JSON request per standard-input line, one reply line each.
#pragma once

#include "runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace vecseek {

// One request line read, before the runtime sees it.
struct Request {
    enum class Kind { image, text, search };
    Kind kind = Kind::text;
    nlohmann::json id = 0;
    std::string path;        // image
    std::string query;       // text and search
    std::string database;    // search
    std::int64_t limit = 0;  // search
};

// The request of a line; the reply a malformed request gets without reaching
// the runtime; or nothing when the line is skipped (empty or not UTF-8).
using ReadRequest = std::variant<std::monostate, Request, Reply>;
ReadRequest readRequestLine(const std::string& line);

// The reply to one input line, or nothing when the line is skipped.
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
