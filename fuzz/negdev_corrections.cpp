// negdev's "decode" arguments: the two neutral overrides and the corrections
// JSON (input lines 1, 2 and the rest), then everything that reads the
// corrections before a picture is opened, with the RAW decoder scripted.
// Failures are NegdevError or PlatformError only.
#include "cli.hpp"
#include "decode/decode_pipeline.hpp"
#include "errors.hpp"
#include "rawdecoder/raw_decoder_double.hpp"
#include "decode/tuning.hpp"
#include "values.hpp"

#include "fuzz_input.hpp"

#include <string>

// Builds a command line from arbitrary bytes, parses it, then passes the resulting corrections
// through the value readers and into decoder tuning. Only the parse may fail: its two error types
// end the run normally. Any other exception, or one thrown after the parse, leaves the function
// uncaught and the fuzzer reports a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> arguments{"negdev", "decode", "in.dng", "out.tiff", "out.png", "out.json"};
    std::size_t start = 0;
    for (int i = 0; i < 2; ++i) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) break;
        arguments.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    // The count is 8 only when both line feeds were found: "5000\n10\n{}" adds "5000", "10" and
    // "{}", while "5000\n10" adds just "5000" and drops the tail.
    if (arguments.size() == 8) arguments.push_back(text.substr(start));

    negdev::DecodeRequest request;
    try {
        request = negdev::parseDecodeArguments(arguments);
    } catch (const negdev::NegdevError&) {
        return 0;
    } catch (const negdev::PlatformError&) {
        return 0;
    }
    (void)negdev::previewEdgeFor(request.corrections);
    // Every value goes to every reader whatever its JSON type, so a mismatch must not throw.
    for (const auto& [key, value] : request.corrections.items()) {
        (void)negdev::number(value);
        (void)negdev::text(value);
        (void)negdev::integerList(value);
        (void)negdev::parseIntegerArgument(key);
    }

    negdev::TuningInputs inputs;
    inputs.toneProcess = true;
    inputs.neutralTemperatureOverride = request.neutralTemperatureOverride;
    inputs.neutralTintOverride = request.neutralTintOverride;
    // A missing or non-object entry leaves the default in place.
    if (const auto* noise = negdev::member(request.corrections, "noise"); noise && noise->is_object())
        inputs.noise = *noise;
    if (const auto* lens = negdev::member(request.corrections, "lens"); lens && lens->is_object()) inputs.lens = *lens;
    negdev::ScriptedRawDecoder decoder;
    decoder.lensSupported = true;
    (void)negdev::tuneRawDecoder(decoder, inputs);
    return 0;
}
