// The comparison request read from the host's JSON file, the program's error
// type with every message it prints, and the checks made before any picture
// is touched.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace duoreel {

struct ComparisonRequest {
    std::string beforePath;
    std::string afterPath;
    std::string outputPath;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    double beforeHold = 0;
    double transition = 0;
    double afterHold = 0;  // required by the host's format, unused
    double duration = 0;   // required by the host's format, unused
    std::int64_t frameCount = 0;
    bool labels = false;
    bool branding = false;
    std::optional<std::string> brandingPath;
    std::string backgroundColor;
    std::string quality;
    std::string aspect;
    std::optional<std::string> creationDate;
};

class ComparisonVideoError : public std::runtime_error {
  public:
    enum class Case { invalidRequest, image, writer, usage };

    static ComparisonVideoError invalidRequest(const std::string& message) { return {Case::invalidRequest, message}; }
    static ComparisonVideoError image(const std::string& message) { return {Case::image, message}; }
    static ComparisonVideoError writer(const std::string& message) { return {Case::writer, message}; }
    static ComparisonVideoError usage() { return {Case::usage, {}}; }

    Case kind() const { return kind_; }
    const std::string& message() const { return message_; }

  private:
    ComparisonVideoError(Case kind, const std::string& message);
    Case kind_;
    std::string message_;
};

// A request file that is unreadable, not JSON, or does not decode. The text is
// the whole line printed; it is not a ComparisonVideoError.
class RequestDecodeError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Decodes the JSON text: required keys present and not null, JSON types
// exact, integers integral. Other keys are ignored.
ComparisonRequest decodeRequest(const std::string& jsonText);

// Reads the request file and decodes it.
ComparisonRequest readRequestFile(const std::string& path);

// Dimensions, frame rate and frame count, in the order the host relies on.
void validateRequest(const ComparisonRequest& request);

// The brand image's path when branding is on; throws when it is missing or
// empty. Returns nothing when branding is off.
std::optional<std::string> brandImagePath(const ComparisonRequest& request);

// The last path component, as reported for an unreadable picture.
std::string fileNameOf(const std::string& path);

}  // namespace duoreel
