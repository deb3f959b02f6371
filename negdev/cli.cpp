/*
 * Matches the argument count and the command word to one operation, and every other combination is
 * a usage error. `run` throws on any failure and `runMain` alone turns that into text on standard
 * error and exit status 2. The decode and denoise branches call the imaging provider themselves,
 * the thumbnail branch hands it on, and the metadata branch does without it.
 */
#include "cli.hpp"

#include "errors.hpp"
#include "metadata/metadata.hpp"
#include "thumbnails/thumbnail.hpp"
#include "values.hpp"

#include <common/io.hpp>
#include <common/json_writer.hpp>

#include <cerrno>
#include <cstring>
#include <exception>
#include <new>

namespace negdev {

namespace {

constexpr std::size_t kMaxCorrectionsBytes = 16384;

// The length is checked before the parser sees the text: 16384 bytes pass, 16385 do not. Malformed
// text and bare scalars such as 3 raise PlatformError, while an array such as [1] is valid JSON
// but still refused, as NegdevError, because the corrections are read by key.
nlohmann::json parseCorrections(const std::string& argument) {
    if (argument.size() > kMaxCorrectionsBytes) throw NegdevError::invalidImage(messages::invalidCorrections);
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(argument);
    } catch (const nlohmann::json::exception& e) {
        throw PlatformError(e.what());
    }
    // Only an array or an object may stand at the top level of a JSON text.
    if (!parsed.is_object() && !parsed.is_array()) {
        throw PlatformError(
            "The source corrections are not valid JSON: the text does not start with an array or an object.");
    }
    if (!parsed.is_object()) throw NegdevError::invalidImage(messages::invalidCorrections);
    return parsed;
}

void writeStandardOutput(const std::string& bytes) {
    if (!common::writeAll(1, bytes)) {
        throw PlatformError(std::string("Could not write to standard output: ") + std::strerror(errno));
    }
}

}  // namespace

DecodeRequest parseDecodeArguments(const std::vector<std::string>& a) {
    DecodeRequest r;
    // `at` throws when one of the four paths is missing. The optional arguments go by position, so
    // corrections can only follow both neutral overrides.
    r.input = a.at(2);
    r.tiffOutput = a.at(3);
    r.previewOutput = a.at(4);
    r.metadataOutput = a.at(5);
    if (a.size() >= 7) r.neutralTemperatureOverride = parseFloatArgument(a[6]);
    if (a.size() >= 8) r.neutralTintOverride = parseFloatArgument(a[7]);
    if (a.size() >= 9) r.corrections = parseCorrections(a[8]);
    return r;
}

void run(const std::vector<std::string>& a, ImagingProvider imaging) {
    const std::size_t n = a.size();
    // Five arguments belong to denoise-raster alone, so any other command word ends here. A
    // strength that gives no value counts as 0.
    if (n == 5) {
        if (a[1] != "denoise-raster") throw NegdevError::usage();
        imaging().denoise(a[2], a[3], parseFloatArgument(a[4]).value_or(0.0f));
        return;
    }
    if (n >= 6 && n <= 9 && a[1] == "decode") {
        const DecodeRequest request = parseDecodeArguments(a);
        imaging().decode(request);
        return;
    }
    if (n == 3 && a[1] == "metadata") {
        const nlohmann::json record = imageMetadata(a[2], 0, 0);
        std::string json;
        try {
            json = common::writeJson(record, common::kSortedCompact);
        } catch (const std::exception& e) {
            throw PlatformError(e.what());
        }
        writeStandardOutput(json);
        return;
    }
    if (n == 4 && (a[1] == "thumbnail" || a[1] == "thumbnail-embedded")) {
        const std::int64_t edge = parseIntegerArgument(a[3]).value_or(160);
        const auto png = makeThumbnail(
            a[2], edge, a[1] == "thumbnail-embedded" ? ThumbnailSource::embeddedOnly : ThumbnailSource::embeddedOrImage,
            imaging);
        // Having no thumbnail is not a failure: nothing is written and the exit status is still 0.
        if (png) writeStandardOutput(*png);
        return;
    }
    throw NegdevError::usage();
}

int runMain(int argc, char** argv, ImagingProvider imaging) {
    std::vector<std::string> arguments(argv, argv + argc);
    std::string failure;
    try {
        run(arguments, imaging);
        return 0;
    } catch (const std::bad_alloc&) {
        // The system's description, as for any failure of the platform
        // (e.what() would be the library's "std::bad_alloc").
        failure = std::strerror(ENOMEM);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "An unknown error occurred.";
    }
    failure.push_back('\n');
    // The result is ignored, since a failed write to standard error has nowhere left to be
    // reported.
    common::writeAll(2, failure);
    return 2;
}

}  // namespace negdev
