/*
 * Turns an nlohmann value into JSON text by recursive descent, appending to one string. Both
 * writeJson overloads start the same template at depth 0; it hands strings and keys to
 * appendString and floating-point numbers to formatJsonDouble. Whatever cannot be written throws
 * JsonWriteError from inside the recursion, so a caller gets the full text or an exception, not a
 * partial result.
 */
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace common {

std::string formatJsonDouble(double v) {
    if (!std::isfinite(v)) throw JsonWriteError("Invalid number in JSON output.");
    char buf[40];
    // 17 significant digits are enough to read the same double back. 0.1 becomes
    // 0.10000000000000001 and 1e17 becomes 1e+17; the longest result is 24 characters, well inside
    // the buffer.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

namespace {

void appendString(std::string& out, const std::string& s, const JsonStyle& style) {
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up are checked as a whole sequence and copied unescaped. i moves past
        // all of it here, so the continue must skip the ++i below.
        if (c >= 0x80) {
            size_t n = utf8::sequenceLength(s, i);
            if (n == 0) throw JsonWriteError("Invalid UTF-8 text in JSON output.");
            out.append(s, i, n);
            i += n;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += style.escapeSolidus ? "\\/" : "/"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

void newline(std::string& out, int depth) {
    out.push_back('\n');
    out.append(static_cast<size_t>(depth) * 2, ' ');
}

// A template because ordered_json and json are distinct types with the same interface. depth is
// the nesting level of v itself: its children are indented by depth + 1 and its closing bracket by
// depth.
template <class Json>
void write(std::string& out, const Json& v, const JsonStyle& style, int depth) {
    using nlohmann::detail::value_t;
    switch (v.type()) {
        case value_t::null: out += "null"; return;
        case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case value_t::number_integer: out += std::to_string(v.template get<std::int64_t>()); return;
        case value_t::number_unsigned: out += std::to_string(v.template get<std::uint64_t>()); return;
        case value_t::number_float: out += formatJsonDouble(v.template get<double>()); return;
        case value_t::string: appendString(out, v.template get_ref<const std::string&>(), style); return;
        case value_t::array: {
            out.push_back('[');
            // An empty pretty array still breaks the line twice before its closing bracket: at
            // depth 1 it is "[", two newlines, two spaces, "]". Empty objects below do the same.
            if (style.pretty && v.empty()) {
                out += "\n\n";
                out.append(static_cast<size_t>(depth) * 2, ' ');
            }
            bool first = true;
            for (const auto& e : v) {
                if (!first) out.push_back(',');
                first = false;
                if (style.pretty) newline(out, depth + 1);
                write(out, e, style, depth + 1);
            }
            if (style.pretty && !v.empty()) newline(out, depth);
            out.push_back(']');
            return;
        }
        case value_t::object: {
            // Pointers into v, so sorting moves no keys or values; they hold because v is not
            // changed while it is written.
            std::vector<std::pair<const std::string*, const Json*>> items;
            items.reserve(v.size());
            for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(&it.key(), &it.value());
            if (style.sortKeys)
                std::stable_sort(items.begin(), items.end(),
                                 [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out.push_back('{');
            if (style.pretty && items.empty()) {
                out += "\n\n";
                out.append(static_cast<size_t>(depth) * 2, ' ');
            }
            bool first = true;
            for (const auto& [k, val] : items) {
                if (!first) out.push_back(',');
                first = false;
                if (style.pretty) newline(out, depth + 1);
                appendString(out, *k, style);
                out += style.pretty ? " : " : ":";
                write(out, *val, style, depth + 1);
            }
            if (style.pretty && !items.empty()) newline(out, depth);
            out.push_back('}');
            return;
        }
        // Neither kind has a JSON spelling.
        case value_t::binary:
        case value_t::discarded: throw JsonWriteError("Invalid value in JSON output.");
    }
}

}  // namespace

std::string writeJson(const nlohmann::ordered_json& value, const JsonStyle& style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

std::string writeJson(const nlohmann::json& value, const JsonStyle& style) {
    std::string out;
    write(out, value, style, 0);
    return out;
}

}  // namespace common
