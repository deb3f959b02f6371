// The number of cores this process may run on.
#pragma once

namespace common {

// The CPUs of the process's affinity mask (what a container or `taskset`
// leaves), else the machine's count; at least 1.
unsigned availableCores();

}  // namespace common
