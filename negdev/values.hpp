// Readers for loosely typed values: image properties and the corrections
// object are both held as nlohmann::json (numbers, texts, booleans, arrays,
// objects, and binary for byte strings). A null pointer means "absent".
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace negdev {

using Value = nlohmann::json;

// The member `key` of `dictionary`, or nullptr when `dictionary` is not an
// object or has no such key.
const Value* member(const Value* dictionary, std::string_view key);
inline const Value* member(const Value& dictionary, std::string_view key) { return member(&dictionary, key); }

// Number or boolean as a double; a text read whole with strtod's C-locale
// syntax (no leading white space, nothing left over). Absent otherwise.
std::optional<double> number(const Value* value);
inline std::optional<double> number(const Value& value) { return number(&value); }

// A text value trimmed of Unicode white space and line breaks; absent when
// empty or not a text.
std::optional<std::string> text(const Value* value);
inline std::optional<std::string> text(const Value& value) { return text(&value); }

// round(x * 10) / 10 (halves away from zero), as "24" when whole, else "%.1f".
std::string compactDecimal(double x);

// Arrays element by element, byte strings byte by byte, scalars through
// `number`; each value truncated toward zero.
std::vector<std::int64_t> integerList(const Value* value);
inline std::vector<std::int64_t> integerList(const Value& value) { return integerList(&value); }

// Trims Unicode white space and line breaks at both ends of UTF-8 text.
std::string trimWhitespace(std::string_view text);

// Command-line number rules: the whole argument must be a strtof (C locale)
// number, with no leading white space or NUL and nothing left over.
std::optional<float> parseFloatArgument(std::string_view argument);
// Optional sign and decimal digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseIntegerArgument(std::string_view argument);

// A double that is finite and, truncated toward zero, fits in int64.
std::optional<std::int64_t> truncatedInteger(double value);

}  // namespace negdev
