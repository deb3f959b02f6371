// Compact and pretty JSON writing with the escaping and key-order choices each
// program's host expects. Reading is nlohmann::json; writing is ours because the
// host compares bytes (solidus escaping, key order, number spelling).
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace common {

struct JsonStyle {
    bool escapeSolidus = true;  // "/" written as "\/", as the host's own writer does by default
    bool sortKeys = false;      // otherwise keys stay in insertion order
    bool pretty = false;        // two-space indent, "key" : value, implies line breaks
};

// Compact, keys in insertion order; "/" escaped or not.
inline constexpr JsonStyle kEscapedSlashes{true, false, false};
inline constexpr JsonStyle kUnescapedSlashes{false, false, false};
inline constexpr JsonStyle kSortedCompact{true, true, false};
inline constexpr JsonStyle kSortedPretty{true, true, true};

// Thrown when a value cannot be written as JSON (a NaN or infinite number,
// invalid UTF-8 in a string).
class JsonWriteError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Integers are written as integers; floating-point numbers with 17 significant
// digits ("%.17g"), so a float widened to double keeps its exact digits
// (0.85f -> 0.85000002384185791) and integral doubles print without a point.
std::string writeJson(const nlohmann::ordered_json& value, const JsonStyle& style);
std::string writeJson(const nlohmann::json& value, const JsonStyle& style);

// The number spelling used by writeJson, for callers that format numbers
// elsewhere (for example inside texts).
std::string formatJsonDouble(double v);

}  // namespace common
