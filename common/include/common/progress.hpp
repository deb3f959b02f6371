// Progress lines on standard error, each written with one write(2) so that
// lines of concurrent writers never interleave.
#pragma once

#include <string_view>

namespace common {

// "VXPROGRESS:<percent>:<message>\n" with a whole-number percent.
void reportProgressWhole(long percent, std::string_view message);

// "VXPROGRESS:<%.2f>:<message>\n", the percent clamped to 0..100 first
// (NaN reported as 0).
void reportProgressFixed(double percent, std::string_view message);

// "VXSTAGE:<stage>\n".
void reportStage(std::string_view stage);

}  // namespace common
