/*
 * Reads the JSON request into a ComparisonRequest and checks it before any encoding starts.
 * readRequestFile loads the text and decodeRequest pulls out the fields through Decoder, which
 * deals only with presence and type. The limits on size, frame rate and frame count are separate,
 * in validateRequest, and the brand path is checked when brandImagePath is called, so a decoded
 * request is not yet a valid one.
 */
#include "request.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/io.hpp"

namespace duoreel {

namespace {

std::string printedText(ComparisonVideoError::Case kind, const std::string& message) {
    // The usage case leaves the switch and returns the fixed line below, ignoring the message.
    switch (kind) {
        case ComparisonVideoError::Case::invalidRequest: return "Invalid comparison video request: " + message;
        case ComparisonVideoError::Case::image: return "Could not read comparison frame: " + message;
        case ComparisonVideoError::Case::writer: return "Could not encode comparison video: " + message;
        case ComparisonVideoError::Case::usage: break;
    }
    return "Usage: duoreel <request.json>";
}

using nlohmann::json;

// Typed access to the members of one JSON object. It keeps only a reference, so the object must
// outlive it.
class Decoder {
  public:
    explicit Decoder(const json& object) : object_(object) {}

    // nullptr when the key is absent or null and `required` is false.
    const json* find(const char* key, bool required) const {
        // An absent key and an explicit null count the same for an optional field, but give
        // different messages for a required one.
        auto it = object_.find(key);
        if (it == object_.end()) {
            if (!required) return nullptr;
            throw RequestDecodeError(std::string("The request has no value for the key \"") + key + "\".");
        }
        if (it->is_null()) {
            if (!required) return nullptr;
            throw RequestDecodeError(std::string("The request's value for the key \"") + key + "\" is null.");
        }
        return &*it;
    }

    [[noreturn]] static void wrongType(const char* key, const char* expected) {
        throw RequestDecodeError(std::string("The request's value for the key \"") + key + "\" is not " + expected +
                                 ".");
    }

    // With required left true the result always holds a value, because find throws otherwise. That
    // is why decodeRequest can dereference it directly. An optional field that is present with the
    // wrong type still throws.
    std::optional<std::string> string(const char* key, bool required = true) const {
        const json* v = find(key, required);
        if (!v) return std::nullopt;
        if (!v->is_string()) wrongType(key, "a string");
        return v->get<std::string>();
    }

    std::optional<bool> boolean(const char* key, bool required = true) const {
        const json* v = find(key, required);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) wrongType(key, "a boolean");
        return v->get<bool>();
    }

    // Whole numbers are accepted as well, so a hold written as 2 becomes 2.0.
    double number(const char* key) const {
        const json* v = find(key, true);
        if (!v->is_number()) wrongType(key, "a number");
        return v->get<double>();
    }

    std::int64_t integer(const char* key) const {
        const json* v = find(key, true);
        if (v->is_number_integer()) return v->get<std::int64_t>();
        if (v->is_number_unsigned()) {
            auto u = v->get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return static_cast<std::int64_t>(u);
        } else if (v->is_number_float()) {
            // 1920.0 is an integer written with a fraction; 1920.5 is not.
            double d = v->get<double>();
            // The bounds sit just inside the 64-bit range, which ends near 9.22e18, because
            // casting a double outside that range is undefined. The finite test keeps infinity and
            // NaN out.
            if (std::isfinite(d) && std::trunc(d) == d && d >= -9.2e18 && d <= 9.2e18)
                return static_cast<std::int64_t>(d);
        }
        wrongType(key, "an integer");
    }

  private:
    const json& object_;
};

}  // namespace

// The base class gets the full printed line, which main shows through what(), while message_ keeps
// the bare text without its prefix.
ComparisonVideoError::ComparisonVideoError(Case kind, const std::string& message)
    : std::runtime_error(printedText(kind, message)), kind_(kind), message_(message) {}

ComparisonRequest decodeRequest(const std::string& jsonText) {
    json doc;
    // parse_error derives from json::exception, so its handler has to stay first. Swapped, syntax
    // errors would lose their byte position.
    try {
        doc = json::parse(jsonText);
    } catch (const json::parse_error& e) {
        throw RequestDecodeError("The request file is not valid JSON (error near byte " + std::to_string(e.byte) +
                                 ").");
    } catch (const json::exception&) {
        // A number too large for a double (1e999) is reported as out of range, not as a syntax error.
        throw RequestDecodeError("The request file is not valid JSON (a number is out of range).");
    }
    if (!doc.is_object()) throw RequestDecodeError("The request file does not hold a JSON object.");

    // Fields are read in this order and the first bad one throws, so a request lacking both
    // beforePath and width reports beforePath. Keys not asked for here are ignored.
    Decoder d(doc);
    ComparisonRequest r;
    r.beforePath = *d.string("beforePath");
    r.afterPath = *d.string("afterPath");
    r.outputPath = *d.string("outputPath");
    r.width = d.integer("width");
    r.height = d.integer("height");
    r.fps = d.integer("fps");
    r.beforeHold = d.number("beforeHold");
    r.transition = d.number("transition");
    r.afterHold = d.number("afterHold");
    r.duration = d.number("duration");
    r.frameCount = d.integer("frameCount");
    r.labels = *d.boolean("labels");
    r.branding = d.boolean("branding", false).value_or(false);
    r.brandingPath = d.string("brandingPath", false);
    r.backgroundColor = *d.string("backgroundColor");
    r.quality = *d.string("quality");
    r.aspect = *d.string("aspect");
    r.creationDate = d.string("creationDate", false);
    return r;
}

ComparisonRequest readRequestFile(const std::string& path) {
    std::string text;
    // Only the read is inside the try, so decoding errors pass through with their own text.
    try {
        text = common::readFile(path);
    } catch (const std::system_error& e) {
        throw RequestDecodeError("The request file " + path + " could not be read: " + e.code().message() + ".");
    }
    return decodeRequest(text);
}

void validateRequest(const ComparisonRequest& r) {
    if (r.width < 2 || r.height < 2 || r.width % 2 != 0 || r.height % 2 != 0)
        throw ComparisonVideoError::invalidRequest("video dimensions must be positive even numbers");
    // At the one accepted rate of 30 fps, 600 frames make a video of at most 20 seconds.
    if (r.width > 4096 || r.height > 4096 || r.fps != 30 || r.frameCount < 1 || r.frameCount > 600)
        throw ComparisonVideoError::invalidRequest("unsupported dimensions, frame rate, or duration");
}

// An empty result means no plate is wanted, even if a path was given. Branding switched on with a
// missing or empty path is an error, not a silent omission.
std::optional<std::string> brandImagePath(const ComparisonRequest& r) {
    if (!r.branding) return std::nullopt;
    if (!r.brandingPath || r.brandingPath->empty())
        throw ComparisonVideoError::invalidRequest("brand lockup path is missing");
    return r.brandingPath;
}

std::string fileNameOf(const std::string& path) {
    // Trailing slashes do not make a component of their own.
    auto end = path.find_last_not_of('/');
    if (end == std::string::npos) return path.empty() ? path : "/";
    // Searching back from end skips the trailing slashes: for "/a/b.png//" end is 7 and start is
    // 2, so five characters from index 3 give "b.png". Without a slash the name begins at 0.
    auto start = path.find_last_of('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace duoreel
