// Runs the bridge process over a given camera platform: the event thread,
// the standard-input reader, and the exit.
#pragma once

#include <functional>

#include "camera_platform.hpp"
#include "event_loop.hpp"

namespace camlink {

// Builds the bridge on `platform`, starts it, reads requests from standard
// input on a background thread, and runs the event loop until "shutdown";
// `afterStart` (optional) runs on the event thread right after start-up.
// Returns the exit status.
int runBridgeProcess(EventLoop& loop, CameraPlatform& platform, const std::function<void()>& afterStart = {});

}  // namespace camlink
