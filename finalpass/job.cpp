/*
 * Turns the text of a job into an ExportJob and checks its numbers before they size buffers or
 * index tables. parseJob settles only structure and types, so a job it returns may still hold
 * unusable dimensions or tables. checkParams, sourceByteCount and checkTables judge those values
 * afterwards. checkParams has to pass before sourceByteCount is called, because the latter indexes
 * the parameter slots without looking at their number or range.
 */
#include "job.hpp"

#include "export_error.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace finalpass {
namespace {

using nlohmann::json;

// The result refers into `doc`, so it is valid only while the document lives and stays unmodified.
const json& requireKey(const json& doc, const char* key) {
    auto it = doc.find(key);
    if (it == doc.end())
        throw ExportError(EngineErrorCode::invalidJob, std::string("the key \"") + key + "\" is missing");
    return *it;
}

// JSON numbers and the literals true and false, as 32-bit floats rounded to nearest.
bool toFloat(const json& v, float& out) {
    switch (v.type()) {
        case json::value_t::number_integer: out = static_cast<float>(v.get<int64_t>()); return true;
        // The parser stores non-negative integers as unsigned, so values above the int64_t maximum
        // arrive here intact.
        case json::value_t::number_unsigned: out = static_cast<float>(v.get<uint64_t>()); return true;
        case json::value_t::number_float: out = static_cast<float>(v.get<double>()); return true;
        case json::value_t::boolean: out = v.get<bool>() ? 1.0f : 0.0f; return true;
        default: return false;
    }
}

// On failure `out` keeps the elements converted so far, so callers must discard it when this
// returns false.
bool toFloats(const json& v, std::vector<float>& out) {
    if (!v.is_array()) return false;
    out.clear();
    out.reserve(v.size());
    for (const json& e : v) {
        float f;
        if (!toFloat(e, f)) return false;
        out.push_back(f);
    }
    return true;
}

std::vector<float> requireFloats(const json& doc, const char* key) {
    std::vector<float> out;
    if (!toFloats(requireKey(doc, key), out))
        throw ExportError(EngineErrorCode::invalidJob, std::string("\"") + key + "\" is not an array of numbers");
    return out;
}

std::string requireString(const json& doc, const char* key) {
    const json& v = requireKey(doc, key);
    if (!v.is_string()) throw ExportError(EngineErrorCode::invalidJob, std::string("\"") + key + "\" is not a string");
    return v.get<std::string>();
}

// A slot truncated toward zero; callers have checked it is finite and positive.
uint64_t truncated(float v) {
    double t = std::trunc(static_cast<double>(v));
    // The literal rounds to 2^64 as a double. Casting a value that large to uint64_t would be
    // undefined, so it saturates instead.
    return t >= 18446744073709551615.0 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(t);
}

}  // namespace

ExportJob parseJob(std::string_view text) {
    json doc;
    try {
        doc = json::parse(text.begin(), text.end());
    } catch (const json::exception& e) {
        throw ExportError(std::string("The job file is not valid JSON: ") + e.what());
    }
    if (!doc.is_object()) throw ExportError(EngineErrorCode::invalidJob, "the job is not a JSON object");

    ExportJob job;
    job.params = requireFloats(doc, "params");
    job.spectral = requireFloats(doc, "spectral");
    job.tone = requireFloats(doc, "tone");
    job.input = requireString(doc, "input");
    job.output = requireString(doc, "output");
    // The details are optional: a missing key, a non-numeric element or a length other than 4
    // leaves hasDetails false instead of failing the job. Reading into a local vector keeps a
    // rejected list out of the job.
    auto d = doc.find("details");
    std::vector<float> details;
    if (d != doc.end() && toFloats(*d, details) && details.size() == 4) {
        job.details = std::move(details);
        job.hasDetails = true;
    }
    return job;
}

JobGeometry checkParams(const std::vector<float>& params) {
    // The count comes first because the slots are indexed below.
    if (params.size() != kParamCount) throw ExportError(EngineErrorCode::invalidDimensions);
    for (float v : params)
        if (!std::isfinite(v)) throw ExportError(EngineErrorCode::invalidDimensions);
    // A slot between 0 and 1 truncates to no pixels at all: as invalid as 0.
    for (param::Slot i : {param::sourceWidth, param::sourceHeight, param::outputWidth, param::outputHeight})
        if (!(params[i] >= 1.0f)) throw ExportError(EngineErrorCode::invalidDimensions);

    JobGeometry g;
    g.outputWidth = truncated(params[param::outputWidth]);
    g.outputHeight = truncated(params[param::outputHeight]);
    // Either side over the limit already exceeds it (the other is at least 1),
    // which also keeps the product below 2^64.
    if (g.outputWidth > kMaxOutputPixels || g.outputHeight > kMaxOutputPixels ||
        g.outputWidth * g.outputHeight > kMaxOutputPixels)
        throw ExportError(EngineErrorCode::sizeLimit);
    g.pixelCount = g.outputWidth * g.outputHeight;
    return g;
}

// Six bytes are three 16-bit samples per pixel, so 6000 x 4000 needs 144,000,000. When this
// returns false, `bytes` holds no usable count.
bool sourceByteCount(const std::vector<float>& params, uint64_t& bytes) {
    uint64_t w = truncated(params[param::sourceWidth]), h = truncated(params[param::sourceHeight]);
    uint64_t wh;
    return !__builtin_mul_overflow(w, h, &wh) && !__builtin_mul_overflow(wh, uint64_t{6}, &bytes);
}

uint32_t latticeSide(std::size_t elements) {
    // The floating-point cube root can land just beside a whole number, hence the rounding. It
    // also hides inexact sizes: 30 elements give 3, so checkTables cubes the side again and finds
    // 27.
    double n = std::round(std::pow(static_cast<double>(elements), 1.0 / 3.0));
    return n >= 4294967295.0 ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(n);
}

void checkTables(const ExportJob& job) {
    // Held in 64 bits so that the cube below cannot wrap as a 32-bit product could.
    const uint64_t n = latticeSide(job.spectral.size());
    // The kernels index the table with 32-bit unsigned integers.
    if (n < 1 || n * n * n != job.spectral.size() || job.spectral.size() > std::numeric_limits<uint32_t>::max())
        throw ExportError(EngineErrorCode::invalidTables, "the mono-mix table holds " +
                                                              std::to_string(job.spectral.size()) +
                                                              " values, not the cube of a whole number of at least 1");
    // The tone lookup interpolates between a point and its successor, so a single value would
    // leave it nothing to read next.
    if (job.tone.size() < 2 || job.tone.size() > std::numeric_limits<uint32_t>::max())
        throw ExportError(EngineErrorCode::invalidTables,
                          "the tone curve holds " + std::to_string(job.tone.size()) + " values, fewer than 2");
}

}  // namespace finalpass
