/*
 * Passes both calls on with their arguments unchanged; the common functions do the work.
 */
#include "progress_report.hpp"

#include <common/progress.hpp>

namespace negdev {

void reportProgress(long percent, std::string_view message) { common::reportProgressWhole(percent, message); }

void reportStage(std::string_view stage) { common::reportStage(stage); }

}  // namespace negdev
