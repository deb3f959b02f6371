// The failures negdev reports to the host. Every failure ends the command;
// main prints the description and a line feed on standard error and exits 2.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace negdev {

class NegdevError : public std::exception {
  public:
    enum class Kind { unsupported, invalidImage, output, usage };

    static NegdevError unsupported(std::string message) { return {Kind::unsupported, std::move(message)}; }
    static NegdevError invalidImage(std::string message) { return {Kind::invalidImage, std::move(message)}; }
    static NegdevError output(std::string message) { return {Kind::output, std::move(message)}; }
    static NegdevError usage();

    Kind kind() const noexcept { return kind_; }
    // The message of the first three kinds; the usage text for `usage`.
    const std::string& description() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

  private:
    NegdevError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// An error that a library or the operating system reported (file, folder,
// JSON, image writing). Its text is passed on unchanged.
class PlatformError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

namespace messages {
inline constexpr const char* usage =
    "Usage: negdev decode <input-raw> <output-16bit-tiff> <output-preview-png> <output-metadata-json> | "
    "negdev thumbnail <input-image> <max-edge> | negdev metadata <input-image>";

// unsupported
inline constexpr const char* rawNotSupported =
    "This RAW file is not supported by the RAW decoder installed with this version of macOS.";
inline constexpr const char* noiseReductionUnavailable = "Noise reduction is unavailable for this image.";
// invalidImage
inline constexpr const char* invalidCorrections = "Invalid source correction settings.";
inline constexpr const char* invalidExtent = "The RAW decoder returned an invalid image extent.";
inline constexpr const char* imageTooSmall = "The RAW decoder returned an image smaller than one pixel.";
// output
inline constexpr const char* colorSpaces = "Could not create the required color spaces for RAW processing.";
inline constexpr const char* previewPrefix = "Could not create the RAW preview: ";
inline constexpr const char* restorePreview =
    "Could not restore the full-resolution RAW preview after the scaled decode failed.";
inline constexpr const char* noFullResolution =
    "The RAW decoder did not return a full-resolution image for the 16-bit working source.";
inline constexpr const char* workingFilePrefix = "Could not create the 16-bit RAW working file: ";
inline constexpr const char* noiseReductionFailed = "Noise reduction failed.";
inline constexpr const char* thumbnailPrepare = "Could not prepare the embedded thumbnail for display.";
inline constexpr const char* thumbnailEncode = "Could not encode the embedded thumbnail for display.";
}  // namespace messages

inline NegdevError NegdevError::usage() { return {Kind::usage, messages::usage}; }

}  // namespace negdev
