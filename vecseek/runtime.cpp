/*
 * Answers image, text and search requests by turning a picture or query into a unit-length
 * embedding and, for a search, ranking a stored index against it. The tokenizer is loaded in the
 * constructor, which records a failure in `ready_` and `error_`, while each encoder waits for the
 * first request that needs it and is then kept. Text and search share `embedText`, which yields
 * either a finished failure reply or a raw encoder output that the caller still has to normalise.
 * Requests reuse the same models and picture buffer, so calls on one object must not overlap.
 */
#include "runtime.hpp"

#include "index_scan.hpp"
#include "picture_input.hpp"
#include "ranking.hpp"
#include "text_canonical.hpp"
#include "utf8_text.hpp"

#include <cmath>
#include <filesystem>
#include <new>

namespace vecseek {

namespace {

std::string joinPath(const std::string& dir, const char* entry) {
    return (std::filesystem::path(dir) / entry).string();
}

bool allFinite(const std::vector<float>& v) {
    for (float x : v)
        if (!std::isfinite(x)) return false;
    return true;
}

// The encoder output divided by its norm, in double precision.
std::vector<double> unitLength(const std::vector<float>& values) {
    double s = 0;
    // The square of a float is exact in double, so each step rounds once, and even the largest
    // floats cannot overflow the sum.
    for (float v : values) s = std::fma(static_cast<double>(v), static_cast<double>(v), s);
    // {3, 4} gives s = 25, norm 5 and the result {0.6, 0.8}. An all-zero vector is divided by 1
    // and stays zero instead of becoming NaN.
    const double norm = s > 0 ? std::sqrt(s) : 1.0;
    std::vector<double> out;
    out.reserve(values.size());
    for (float v : values) out.push_back(static_cast<double>(v) / norm);
    return out;
}

}  // namespace

std::string errorText(const std::optional<RuntimeError>& error, const std::string& fallback) {
    // An empty description counts as none, so an exception whose `what()` is empty still yields a
    // readable message.
    if (error && !error->description.empty()) return error->description;
    return fallback;
}

Reply errorReply(const nlohmann::json& id, const std::string& message) {
    Reply r;
    r["id"] = id;
    r["error"] = message;
    return r;
}

nlohmann::ordered_json embeddingArray(const std::vector<float>& values) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (double v : unitLength(values)) a.push_back(v);
    return a;
}

namespace {

// An encoder that failed to load: the loader's description, else the fixed sentence.
Reply encoderLoadReply(const nlohmann::json& id, const std::string& encoder, const std::exception& e) {
    const RuntimeError error{RuntimeErrorCode::unnumbered, "Could not load the " + encoder + ": " + e.what()};
    return errorReply(id, errorText(error, "Could not load the " + encoder + "."));
}

}  // namespace

Runtime::Runtime(std::string modelDirectory) : modelDirectory_(std::move(modelDirectory)) {
    std::string status;
    tokenizer_ = loadSentencePiece(joinPath(modelDirectory_, "spiece.model"), status);
    ready_ = tokenizer_ != nullptr;
    if (!ready_) error_ = RuntimeError{RuntimeErrorCode::tokenizerLoad, status};
}

Reply Runtime::image(const nlohmann::json& id, const std::string& path) {
    if (!imageModel_) {
        try {
            // If loading throws, `imageModel_` stays unset and the next image request tries again.
            imageModel_ = VisionTower::load(joinPath(modelDirectory_, "compiled/image.safetensors"));
        } catch (const std::exception& e) {
            return encoderLoadReply(id, "image encoder", e);
        }
    }
    std::optional<RuntimeError> prep;
    try {
        pictureBuffer_.resize(kPictureBytes);
        // A returned value means failure. Its code is kept in `prep`, but the reply carries only
        // the message.
        if (const auto failure = drawPictureInput(path, pictureBuffer_.data()))
            prep = RuntimeError{static_cast<RuntimeErrorCode>(failure->code), "Could not decode the local thumbnail."};
    } catch (const std::bad_alloc&) {
        prep = RuntimeError{RuntimeErrorCode::inputAllocation, "Could not allocate the SigLIP image input."};
    }
    if (prep) return errorReply(id, errorText(prep, "Image preprocessing failed."));

    std::optional<RuntimeError> failure;
    std::vector<float> output;
    try {
        output = imageModel_->embed(pictureBuffer_.data());
    } catch (const std::exception& e) {
        failure = RuntimeError{RuntimeErrorCode::unnumbered, e.what()};
    }
    // JSON has no spelling for NaN or infinity: such an output is as unusable as a wrong-sized one.
    if (failure || output.size() != static_cast<std::size_t>(kEmbeddingDimension) || !allFinite(output))
        return errorReply(id, errorText(failure, "The image encoder returned an invalid embedding."));
    Reply r;
    r["id"] = id;
    r["embedding"] = embeddingArray(output);
    r["dimension"] = kEmbeddingDimension;
    return r;
}

Runtime::TextResult Runtime::embedText(const nlohmann::json& id, const std::string& query) {
    TextResult result;
    if (!textModel_) {
        try {
            textModel_ = TextTower::load(joinPath(modelDirectory_, "compiled/text.safetensors"));
        } catch (const std::exception& e) {
            result.failure = encoderLoadReply(id, "text encoder", e);
            return result;
        }
    }
    const std::string canonical = canonicalizeSiglipText(std::string(tokenizedPart(query)));
    std::vector<int> pieces;
    // Needs the tokenizer from the constructor, so `ready_` must be true before a text or search
    // request. A non-empty status is the failure signal.
    const std::string status = tokenizer_->encode(canonical, pieces);
    if (!status.empty()) {
        result.failure = errorReply(id, status);
        return result;
    }
    // Cut before the end marker is added, so that a long query keeps its marker. The copy below
    // relies on kMaxTokenizerIds + 1 not exceeding kTextContext.
    if (pieces.size() > static_cast<std::size_t>(kMaxTokenizerIds)) pieces.resize(kMaxTokenizerIds);
    pieces.push_back(kEndOfSequenceId);
    // Counts the end marker but not the filler: a query that gives no pieces reports 1.
    result.tokens = static_cast<int>(pieces.size());
    result.ids.assign(kTextContext, kFillerId);
    for (std::size_t i = 0; i < pieces.size(); ++i) result.ids[i] = pieces[i];

    std::optional<RuntimeError> failure;
    try {
        result.output = textModel_->embed(result.ids.data());
    } catch (const std::exception& e) {
        failure = RuntimeError{RuntimeErrorCode::unnumbered, e.what()};
    }
    // A rejected output stays in `result.output`, so callers must test `failure` first.
    if (failure || result.output.size() != static_cast<std::size_t>(kEmbeddingDimension) || !allFinite(result.output))
        result.failure = errorReply(id, errorText(failure, "The text encoder returned an invalid embedding."));
    return result;
}

Reply Runtime::text(const nlohmann::json& id, const std::string& query) {
    TextResult t = embedText(id, query);
    if (t.failure) return *t.failure;
    Reply r;
    r["id"] = id;
    r["embedding"] = embeddingArray(t.output);
    r["dimension"] = kEmbeddingDimension;
    r["tokens"] = t.tokens;
    r["tokenIds"] = t.ids;
    return r;
}

Reply Runtime::search(const nlohmann::json& id, const std::string& query, const std::string& database,
                      std::int64_t limit) {
    TextResult t = embedText(id, query);
    if (t.failure) return *t.failure;
    const std::vector<double> embedding = unitLength(t.output);
    // Tested after encoding, so an encoder failure is reported ahead of an empty database path.
    if (embedding.size() != static_cast<std::size_t>(kEmbeddingDimension) || database.empty())
        return errorReply(id, "Visual Search received an invalid query.");

    // The reply's embedding narrowed to single precision and normalised once more.
    float q[kEmbeddingDimension];
    // Narrowing rounds each component and moves the length slightly off 1, so it is measured again
    // on the floats that the ranking will really use.
    double s = 0;
    for (int i = 0; i < kEmbeddingDimension; ++i) {
        q[i] = static_cast<float>(embedding[static_cast<std::size_t>(i)]);
        s = std::fma(static_cast<double>(q[i]), static_cast<double>(q[i]), s);
    }
    const double norm = s > 0 ? std::sqrt(s) : 1.0;
    for (float& v : q) v = static_cast<float>(static_cast<double>(v) / norm);

    std::string openError;
    std::unique_ptr<IndexScan> scan = openIndexScan(database, openError);
    if (!scan) return errorReply(id, openError);
    // A limit of 50 keeps 50 hits, 0 or less keeps 1200, and 5000 is capped at 2500.
    RankingOutcome ranked = rankIndex(*scan, q, resultsToKeep(limit));
    // The hits own their strings, so they outlive the scan.
    scan.reset();  // finalize and close before replying
    if (!ranked.ok) return errorReply(id, ranked.error);

    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (auto& hit : ranked.hits) {
        nlohmann::ordered_json o;
        o["photoId"] = stringFromUtf8(std::move(hit.photoId));
        o["pathHint"] = stringFromUtf8(std::move(hit.pathHint));
        o["source"] = stringFromUtf8(std::move(hit.sourceId));
        o["score"] = hit.score;
        results.push_back(std::move(o));
    }
    Reply r;
    r["id"] = id;
    r["results"] = std::move(results);
    // Counts every row with a finite score, not just the hits kept, and the mean and deviation
    // cover those same rows.
    r["indexed"] = ranked.count;
    r["candidates"] = ranked.count;
    r["scoreMean"] = ranked.count > 0 ? ranked.mean : 0.0;
    // Population deviation, dividing by n: scores 0.1 and 0.3 give m2 = 0.02 and a deviation of
    // 0.1. Fewer than two rows give 0.
    r["scoreDeviation"] = ranked.count >= 2 ? std::sqrt(ranked.m2 / static_cast<double>(ranked.count)) : 0.0;
    r["exact"] = true;
    return r;
}

}  // namespace vecseek
