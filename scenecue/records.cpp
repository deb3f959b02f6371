/*
 * Builds the JSON text of each kind of record and prints it. Each emit overload passes its record
 * to emitEncoded, where the record's type selects the matching encodeRecord. The encoders fill an
 * ordered_json, which keeps insertion order, so the order of the assignments is the order of the
 * printed keys.
 */
#include "records.hpp"

#include <common/io.hpp>
#include <common/json_writer.hpp>

#include <unistd.h>

#include <exception>

namespace scenecue {
namespace {

using Json = nlohmann::ordered_json;

// nlohmann keeps invalid UTF-8 as it is; writeJson is the one that rejects it.
Json str(const std::string& s) { return Json(s); }

// Encodes the whole record before writing, so a failed encode leaves standard output untouched.
// The write to standard output sits outside the try block: an exception from it would reach the
// caller instead of being reported as an encoding error.
template <class Record>
int emitEncoded(const Record& record) {
    std::string json;
    try {
        json = encodeRecord(record);
    } catch (const std::exception& e) {
        common::writeAll(STDERR_FILENO, std::string("Could not encode scenecue output: ") + e.what() + "\n");
        return 1;
    }
    common::writeJsonThenNewline(STDOUT_FILENO, json);
    return 0;
}

}  // namespace

std::string encodeRecord(const AIAnalyzeOutput& r) {
    // Starts as an explicit array because a default Json is null; a record without labels then
    // prints [] for the key.
    Json labels = Json::array();
    for (const auto& l : r.labels) {
        Json o = Json::object();
        o["identifier"] = str(l.identifier);
        o["confidence"] = l.confidence;
        labels.push_back(std::move(o));
    }
    Json text = Json::array();
    for (const auto& t : r.text) text.push_back(str(t));
    Json o = Json::object();
    o["version"] = r.version;
    o["labels"] = std::move(labels);
    o["text"] = std::move(text);
    o["faceCount"] = r.faceCount;
    return common::writeJson(o, common::kUnescapedSlashes);
}

std::string encodeRecord(const AIExpandOutput& r) {
    Json terms = Json::array();
    for (const auto& t : r.terms) {
        Json variants = Json::array();
        for (const auto& v : t.variants) {
            Json n = Json::object();
            n["term"] = str(v.term);
            n["weight"] = v.weight;
            variants.push_back(std::move(n));
        }
        Json o = Json::object();
        o["term"] = str(t.term);
        o["variants"] = std::move(variants);
        terms.push_back(std::move(o));
    }
    // Assembled last, once the nested arrays are complete, because they are moved in rather than
    // copied.
    Json o = Json::object();
    o["version"] = r.version;
    o["query"] = str(r.query);
    o["terms"] = std::move(terms);
    return common::writeJson(o, common::kUnescapedSlashes);
}

std::string encodeRecord(const AISubjectMatteOutput& r) {
    Json o = Json::object();
    o["version"] = r.version;
    o["width"] = r.width;
    o["height"] = r.height;
    o["engine"] = str(r.engine);
    return common::writeJson(o, common::kUnescapedSlashes);
}

int emit(const AIAnalyzeOutput& record) { return emitEncoded(record); }
int emit(const AIExpandOutput& record) { return emitEncoded(record); }
int emit(const AISubjectMatteOutput& record) { return emitEncoded(record); }

}  // namespace scenecue
