/*
 * Answers JSON requests read line by line from standard input, one at a time and in order.
 * runDaemon loads the runtime first, then passes each line to handleRequestLine, which has
 * readRequestLine validate it and calls the runtime only for a well-formed request. Malformed
 * requests become error replies at that stage, and skipped lines produce no output at all.
 * Whatever reply results goes through serializeReply before it is written.
 */
#include "daemon.hpp"

#include "common/io.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace vecseek {

namespace {

constexpr const char* kInvalidRequest = "Invalid request.";

// Exit statuses of the daemon; 0 when standard input ends.
constexpr int kUsageStatus = 2;
constexpr int kModelLoadStatus = 3;

// Doubles at least this far from zero saturate: the bound sits just below
// 2^63, so every double inside it converts to a 64-bit integer exactly.
constexpr double kSaturatingDouble = 9.2e18;

// A string field: absent gives the empty string; a value of another type has
// no meaning and fails the request.
bool stringField(const nlohmann::json& request, const char* key, std::string& out) {
    const auto it = request.find(key);
    if (it == request.end()) {
        out.clear();
        return true;
    }
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Skips white space, takes one optional sign, then reads digits up to the first other character: "
// -12abc" gives -12, and "abc" gives 0. Values out of range saturate.
std::int64_t leadingInteger(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size() &&
           (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' || s[i] == '\v' || s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    std::int64_t v = 0;
    bool saturated = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const int digit = s[i] - '0';
        // Tests before multiplying, so v never overflows. With v at 922337203685477580, a 7 still
        // fits and gives the largest value, while an 8 lowers the bound to ...579 and saturates.
        if (v > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
            saturated = true;
            break;
        }
        v = v * 10 + digit;
    }
    if (saturated)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    // v is at most the 64-bit maximum, so negating it cannot overflow.
    return negative ? -v : v;
}

}  // namespace

std::int64_t limitFromValue(const nlohmann::json& value) {
    // The library counts unsigned numbers as integers too, so they are excluded here and get their
    // own range check below.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(u);
    }
    if (value.is_number_float()) {
        // Truncation drops the fraction toward zero, so -2.7 becomes -2. The bounds are tested
        // before the cast because converting a double outside the integer's range is undefined;
        // 1e30 therefore gives the maximum.
        const double d = std::trunc(value.get<double>());
        if (d >= kSaturatingDouble) return std::numeric_limits<std::int64_t>::max();
        if (d <= -kSaturatingDouble) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(d);
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) return leadingInteger(value.get<std::string>());
    return 0;
}

ReadRequest readRequestLine(const std::string& line) {
    if (line.empty() || !common::utf8::isValid(line)) return std::monostate{};
    const nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
    const bool isObject = !request.is_discarded() && request.is_object();
    // An id that is absent or of another type, such as a string, is answered as 0.
    nlohmann::json id = 0;
    if (isObject) {
        const auto it = request.find("id");
        // The reader hands booleans over as numbers, so they are echoed too.
        if (it != request.end() && (it->is_number() || it->is_boolean())) id = *it;
    }
    if (!isObject) return errorReply(id, kInvalidRequest);

    Request r;
    r.id = id;
    const auto type = request.find("type");
    // A missing or non-string type becomes an empty kind, which matches no branch and ends in the
    // unknown-request reply.
    const std::string kind = type != request.end() && type->is_string() ? type->get<std::string>() : std::string();
    if (kind == "image") {
        r.kind = Request::Kind::image;
        if (!stringField(request, "path", r.path)) return errorReply(id, kInvalidRequest);
        return r;
    }
    if (kind == "text") {
        r.kind = Request::Kind::text;
        if (!stringField(request, "query", r.query)) return errorReply(id, kInvalidRequest);
        return r;
    }
    if (kind == "search") {
        r.kind = Request::Kind::search;
        if (!stringField(request, "query", r.query) || !stringField(request, "database", r.database))
            return errorReply(id, kInvalidRequest);
        // An absent limit stays 0, and null also becomes 0 through limitFromValue. Objects and
        // arrays fail the request instead.
        if (const auto it = request.find("limit"); it != request.end()) {
            if (it->is_object() || it->is_array()) return errorReply(id, kInvalidRequest);
            r.limit = limitFromValue(*it);
        }
        return r;
    }
    return errorReply(id, "Unknown inference request.");
}

std::optional<Reply> handleRequestLine(Runtime& runtime, const std::string& line) {
    ReadRequest read = readRequestLine(line);
    if (std::holds_alternative<std::monostate>(read)) return std::nullopt;
    // The request was rejected while being read, so its reply is moved out and the runtime is not
    // called.
    if (auto* reply = std::get_if<Reply>(&read)) return std::move(*reply);
    const Request& r = std::get<Request>(read);
    switch (r.kind) {
        case Request::Kind::image: return runtime.image(r.id, r.path);
        case Request::Kind::text: return runtime.text(r.id, r.query);
        case Request::Kind::search: return runtime.search(r.id, r.query, r.database, r.limit);
    }
    // Each enumerator returns above; this only gives the function a result on every path.
    return std::nullopt;
}

std::string serializeReply(const Reply& reply) {
    // If the full reply cannot be written, only its id is carried over into a short error, so the
    // caller can still match the answer to its request.
    try {
        return common::writeJson(reply, common::kEscapedSlashes);
    } catch (const common::JsonWriteError&) {
        const auto it = reply.find("id");
        return common::writeJson(errorReply(it != reply.end() ? nlohmann::json(*it) : nlohmann::json(0),
                                            "The reply could not be written as JSON."),
                                 common::kEscapedSlashes);
    }
}

int runDaemon(int argc, const char* const* argv) {
    if (argc != 3 || std::strcmp(argv[1], "daemon") != 0) {
        common::writeAll(STDERR_FILENO, "Usage: vecseek daemon <model-directory>\n");
        return kUsageStatus;
    }
    // The model is loaded before any input is read, so a load failure ends the process with its
    // own status and no request is consumed.
    Runtime runtime(argv[2]);
    if (!runtime.ready()) {
        common::writeAll(STDERR_FILENO, errorText(runtime.error(), "Could not load SigLIP.") + "\n");
        return kModelLoadStatus;
    }
    common::LineReader reader(STDIN_FILENO);
    std::string line;
    while (reader.next(line)) {
        std::optional<Reply> reply = handleRequestLine(runtime, line);
        // A skipped line leaves no gap in the output, so a client should pair replies with
        // requests by id rather than by counting lines.
        if (!reply) continue;
        const std::string bytes = serializeReply(*reply);
        // Frees the reply tree before the write, which may block; only the serialised bytes are
        // still needed.
        reply.reset();
        common::writeJsonThenNewline(STDOUT_FILENO, bytes);
    }
    return 0;
}

}  // namespace vecseek
