// common's JSON writer, in every style: a document read by nlohmann is
// written back to a text that reads as the same document; the raw input as
// one string is written (valid UTF-8) or refused with JsonWriteError.
#include "common/json_writer.hpp"

#include <cstdlib>
#include <string>

namespace {

const common::JsonStyle kStyles[] = {common::kEscapedSlashes, common::kUnescapedSlashes, common::kSortedCompact,
                                     common::kSortedPretty};

template <typename Json>
void roundTrip(const Json& value) {
    for (const auto& style : kStyles) {
        std::string written;
        try {
            written = common::writeJson(value, style);
        } catch (const common::JsonWriteError&) {
            continue;  // NaN or infinity; nlohmann never reads those
        }
        const Json back = Json::parse(written, nullptr, false);
        // Compared without key order: the sorted styles reorder on purpose.
        if (back.is_discarded() || nlohmann::json(back) != nlohmann::json(value)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!ordered.is_discarded()) {
        roundTrip(ordered);
        roundTrip(nlohmann::json(ordered));
    }
    const nlohmann::ordered_json asString = text;
    for (const auto& style : kStyles) {
        try {
            const std::string written = common::writeJson(asString, style);
            const auto back = nlohmann::ordered_json::parse(written, nullptr, false);
            if (back.is_discarded() || back != asString) std::abort();
        } catch (const common::JsonWriteError&) {}
    }
    return 0;
}
