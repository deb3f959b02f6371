// The lane kernels with a lane set chosen by the test: linking this double
// replaces the program's activeLanes(), so every kernel entry runs with the
// set forced here, the scalar reference included, on any processor.
#pragma once

#include "kernels_lanes.hpp"

namespace finalpass::kernels {

// Runs the kernels with `set` (none = the scalar reference), or with the
// processor's best again after resetLanes(). A set the processor lacks falls
// back to the best it has.
void forceLanes(LaneSet set);
void resetLanes();

}  // namespace finalpass::kernels
