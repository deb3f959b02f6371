// The benchmark programs' side of bench/summary.sh: one figure as a JSON line
// appended to the file named by $VX_BENCH_SUMMARY, which scripts/bench sets to
// gather every benchmark's figures into one table. With the variable unset
// (a run by hand) nothing is written and the printed report is all there is.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace bench {

struct Figure {
    std::string work, unit;
    double ours = 0;
    std::optional<double> peer{};
    std::string against{};          // the peer's name
    std::optional<double> ratio{};  // the ratio the report prints beside the goal
    std::string goal{};             // "<= 0.6" of the ratio, "ours <= 400" of our own figure
};

inline void summarize(const Figure& f) {
    const char* path = std::getenv("VX_BENCH_SUMMARY");
    if (path == nullptr || *path == '\0') return;
    auto orNull = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    auto textOrNull = [](const std::string& s) { return s.empty() ? nlohmann::json(nullptr) : nlohmann::json(s); };
    const nlohmann::json line = {{"work", f.work},
                                 {"unit", f.unit},
                                 {"ours", f.ours},
                                 {"peer", orNull(f.peer)},
                                 {"against", textOrNull(f.against)},
                                 {"ratio", orNull(f.ratio)},
                                 {"goal", textOrNull(f.goal)}};
    std::ofstream(path, std::ios::app) << line.dump() << '\n';
}

}  // namespace bench
