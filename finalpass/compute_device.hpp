// The compute device the engine renders on: buffers, the kernels it carries
// and a pass list that runs one-dimensional dispatches in the order added.
// The real device runs the kernels on the processor's cores
// (compute_device_cpu.cpp); tests wrap it in a double that injects the
// failures a real device rarely shows (compute_device_double.hpp).
#pragma once

#include "kernel_entry.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace finalpass {

// A failure of the device itself, with the device's own description.
class DeviceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class DeviceBuffer {
  public:
    virtual ~DeviceBuffer() = default;
    virtual void* data() = 0;
    virtual std::size_t length() const = 0;
};

// A kernel ready to run, found by name among the kernels the program carries.
struct Kernel {
    std::string name;
    KernelEntry entry = nullptr;
};

class PassList {
  public:
    virtual ~PassList() = default;
    // Records one dispatch of `kernel` over invocations 0 .. gridSize - 1
    // with the given buffer slots. Returns false when the pass cannot be added.
    virtual bool add(const Kernel& kernel, const std::vector<DeviceBuffer*>& slots, uint64_t gridSize) = 0;
    // Runs every recorded dispatch in order and returns when all are done.
    virtual void runAll() = 0;
    virtual bool completed() const = 0;
    // The failure's own description when it did not complete, if it has one.
    virtual std::optional<std::string> error() const = 0;
    // Execution time of the dispatched passes, in seconds.
    virtual double elapsedSeconds() const = 0;
};

class ComputeDevice {
  public:
    virtual ~ComputeDevice() = default;
    virtual std::string name() const = 0;
    // Throws DeviceError when the device carries no kernel of that name.
    virtual Kernel loadKernel(std::string_view function) = 0;
    // Each returns nullptr when the buffer cannot be made. The contents of
    // allocate's buffer are unspecified (a released buffer may come back).
    virtual std::unique_ptr<DeviceBuffer> allocate(std::size_t length) = 0;
    virtual std::unique_ptr<DeviceBuffer> allocateCopy(const void* bytes, std::size_t length) = 0;
    // Uses host memory in place (the mapped source); the memory must outlive the buffer.
    virtual std::unique_ptr<DeviceBuffer> wrapHostMemory(const void* bytes, std::size_t length) = 0;
    virtual std::unique_ptr<PassList> newPassList() = 0;
};

// The processor as compute device: `threads` workers (0 = one per core
// available to the process). Throws DeviceError when it cannot start.
std::unique_ptr<ComputeDevice> makeCpuDevice(unsigned threads = 0);

}  // namespace finalpass
