// A compute device for tests: it behaves like the device it wraps except for
// the operations chosen to fail, so the engine's failure paths can be reached
// without a broken device.
#pragma once

#include "compute_device.hpp"

#include <memory>
#include <optional>
#include <string>

namespace finalpass {

// Which operation of a device a test makes fail.
struct DeviceFaults {
    int failBufferNumber = 0;                   // the n-th buffer the device makes (1-based) is refused; 0 = none
    int failPassNumber = 0;                     // the n-th pass added is refused; 0 = none
    bool failPassList = false;                  // no pass list can be made
    bool failExecution = false;                 // pass lists do not complete
    std::optional<std::string> executionError;  // ... with this description, or none
};

// Wraps a device and injects the chosen faults; everything else is delegated.
std::unique_ptr<ComputeDevice> makeFaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults);

}  // namespace finalpass
