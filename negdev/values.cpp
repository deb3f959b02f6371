/*
 * Turns loosely typed values and command-line arguments into numbers, trimmed text and integer
 * lists, and leaves out input that does not fit instead of throwing. Floating-point text goes
 * through strtod_l or strtof_l with one shared C locale, between a check of its first character
 * and a check that all of it was used. Integer lists pass through `number` and then
 * `truncatedInteger`, except byte strings, which are copied directly. Trimming decodes UTF-8
 * scalar by scalar from both ends.
 */
#include "values.hpp"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace negdev {

namespace {

// Number parsing must not follow whatever locale a library may have set.
locale_t cLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// strtod and strtof skip leading white space and read an empty text as 0 with nothing left over,
// so the callers' end check would accept both; they have to be refused beforehand.
bool startsBadly(std::string_view s) {
    if (s.empty()) return true;
    // clang-format off
    switch (s.front()) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r': case '\0': return true;
        default: return false;
    }
    // clang-format on
}

bool isUnicodeWhitespace(char32_t c) {
    if (c >= 0x09 && c <= 0x0D) return true;
    switch (c) {
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

// Decodes one UTF-8 scalar starting at `i`; returns its length, 0 when invalid.
std::size_t decodeAt(std::string_view s, std::size_t i, char32_t& out) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // A stray continuation byte or a sequence cut off by the end of the text counts as invalid, so
    // the loop below never reads past `s`.
    if (len == 0 || i + len > s.size()) return 0;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cb = static_cast<unsigned char>(s[i + k]);
        if ((cb & 0xC0) != 0x80) return 0;
        c = (c << 6) | (cb & 0x3F);
    }
    out = c;
    return len;
}

}  // namespace

const Value* member(const Value* dictionary, std::string_view key) {
    if (dictionary == nullptr || !dictionary->is_object()) return nullptr;
    auto it = dictionary->find(key);
    return it == dictionary->end() ? nullptr : &*it;
}

std::optional<double> number(const Value* value) {
    if (value == nullptr) return std::nullopt;
    if (value->is_boolean()) return value->get<bool>() ? 1.0 : 0.0;
    // Tested before the signed case because is_number_integer is true for unsigned values too, and
    // one above INT64_MAX would come out negative there.
    if (value->is_number_unsigned()) return static_cast<double>(value->get<std::uint64_t>());
    if (value->is_number_integer()) return static_cast<double>(value->get<std::int64_t>());
    if (value->is_number_float()) return value->get<double>();
    if (!value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (startsBadly(s) || s.find('\0') != std::string::npos) return std::nullopt;
    char* end = nullptr;
    const double d = strtod_l(s.c_str(), &end, cLocale());
    // "12px" stops after two of its four characters and is refused. "1e999" is used up whole and
    // gives infinity, which `truncatedInteger` later rejects.
    if (end != s.c_str() + s.size()) return std::nullopt;
    return d;
}

std::string trimWhitespace(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t c = 0;
        const std::size_t len = decodeAt(s, begin, c);
        if (len == 0 || !isUnicodeWhitespace(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        char32_t c = 0;
        const std::size_t len = decodeAt(s, start, c);
        // Invalid bytes end the trimming and stay in the text. With "a" followed by a stray 0x80,
        // the step back lands on "a", whose length 1 does not reach `end`, so nothing is cut.
        if (len == 0 || start + len != end || !isUnicodeWhitespace(c)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

std::optional<std::string> text(const Value* value) {
    if (value == nullptr || !value->is_string()) return std::nullopt;
    std::string t = trimWhitespace(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
}

std::string compactDecimal(double x) {
    // 2.25 becomes 22.5, then 23, and prints as "2.3"; 23.96 becomes 240 tenths and prints as
    // "24".
    const double r = std::round(x * 10.0) / 10.0;
    char buf[64];
    if (std::isfinite(r) && std::trunc(r) == r) {
        // Stays below 2^63 (about 9.22e18), beyond which the cast to long long is undefined.
        if (std::fabs(r) < 9.2e18) {
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(r));  // -0 prints as 0
        } else {
            std::snprintf(buf, sizeof buf, "%.0f", r);
        }
    } else {
        std::snprintf(buf, sizeof buf, "%.1f", r);
    }
    return buf;
}

std::optional<std::int64_t> truncatedInteger(double value) {
    if (!std::isfinite(value)) return std::nullopt;
    const double t = std::trunc(value);
    // 2^63 is exactly representable; everything below it fits.
    if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(t);
}

std::vector<std::int64_t> integerList(const Value* value) {
    std::vector<std::int64_t> out;
    if (value == nullptr) return out;
    if (value->is_array()) {
        out.reserve(value->size());
        for (const auto& element : *value) {
            // Elements that give no number are dropped, not replaced, so positions can shift: [1,
            // "x", 2.9] gives 1, 2.
            if (auto n = number(&element)) {
                if (auto i = truncatedInteger(*n)) out.push_back(*i);
            }
        }
    } else if (value->is_binary()) {
        for (std::uint8_t b : value->get_binary()) out.push_back(b);
    } else if (auto n = number(value)) {
        if (auto i = truncatedInteger(*n)) out.push_back(*i);
    }
    return out;
}

std::optional<float> parseFloatArgument(std::string_view argument) {
    if (startsBadly(argument) || argument.find('\0') != std::string_view::npos) return std::nullopt;
    // A string_view need not end in a NUL, which strtof_l relies on to stop, hence the copy.
    const std::string s(argument);
    char* end = nullptr;
    const float f = strtof_l(s.c_str(), &end, cLocale());
    if (end != s.c_str() + s.size()) return std::nullopt;
    return f;
}

std::optional<std::int64_t> parseIntegerArgument(std::string_view argument) {
    std::size_t i = 0;
    bool negative = false;
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) {
        negative = argument[i] == '-';
        ++i;
    }
    if (i == argument.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t acc = 0;
    for (; i < argument.size(); ++i) {
        const char c = argument[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before it happens; the division rounds toward zero, which makes the
        // bound exact. With acc at -922337203685477580, a digit 8 passes and gives INT64_MIN,
        // while a 9 moves the bound to -922337203685477579 and is refused.
        if (acc < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
        acc = acc * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus sign ends here: its negation does not fit in int64.
        if (acc == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
        acc = -acc;
    }
    return acc;
}

}  // namespace negdev
