// Progress lines of "decode" on standard error, each in one write.
#pragma once

#include <string_view>

namespace negdev {

// "VXPROGRESS:<percent>:<message>\n".
void reportProgress(long percent, std::string_view message);
// "VXSTAGE:<stage>\n".
void reportStage(std::string_view stage);

}  // namespace negdev
