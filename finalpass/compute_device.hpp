// The compute device the engine renders on: buffers, compiled kernels and a
// command buffer that runs one-dimensional dispatches in the order encoded.
// The real device runs the kernels on the processor's cores
// (compute_device_cpu.cpp); a fault-injecting wrapper lets tests reach the
// failure paths a real device rarely takes (compute_device_faulty.cpp).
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
    virtual void* contents() = 0;
    virtual std::size_t length() const = 0;
};

// A kernel ready to run, found by name among the kernels the program carries.
struct Pipeline {
    std::string name;
    KernelEntry entry = nullptr;
};

class CommandBuffer {
  public:
    virtual ~CommandBuffer() = default;
    // Records one dispatch of `pipeline` over invocations 0 .. gridSize - 1
    // with the given buffer slots. Returns false when no encoder can be made.
    virtual bool encode(const Pipeline& pipeline, const std::vector<DeviceBuffer*>& slots, uint64_t gridSize) = 0;
    // Runs every recorded dispatch in order and returns when all are done.
    virtual void commitAndWait() = 0;
    virtual bool completed() const = 0;
    // The failure's own description when it did not complete, if it has one.
    virtual std::optional<std::string> error() const = 0;
    // Execution time of the dispatched passes, in seconds.
    virtual double gpuSeconds() const = 0;
};

class ComputeDevice {
  public:
    virtual ~ComputeDevice() = default;
    virtual std::string name() const = 0;
    // Throws DeviceError when the device carries no kernel of that name.
    virtual Pipeline makePipeline(std::string_view function) = 0;
    // Each returns nullptr when the buffer cannot be made.
    virtual std::unique_ptr<DeviceBuffer> newBuffer(std::size_t length) = 0;
    virtual std::unique_ptr<DeviceBuffer> newBufferWithBytes(const void* bytes, std::size_t length) = 0;
    // Uses host memory in place (the mapped source); the memory must outlive the buffer.
    virtual std::unique_ptr<DeviceBuffer> newBufferNoCopy(const void* bytes, std::size_t length) = 0;
    virtual std::unique_ptr<CommandBuffer> newCommandBuffer() = 0;
};

// The processor as compute device: `threads` workers (0 = one per core
// available to the process). Throws DeviceError when it cannot start.
std::unique_ptr<ComputeDevice> makeCpuDevice(unsigned threads = 0);

// Which operation of a device a test makes fail.
struct DeviceFaults {
    int failBufferNumber = 0;        // the n-th buffer the device makes (1-based) is refused; 0 = none
    int failEncoderNumber = 0;       // the n-th encoder the device makes is refused; 0 = none
    bool failCommandBuffer = false;  // no command buffer can be made
    bool failExecution = false;      // command buffers do not complete
    std::optional<std::string> executionError;  // ... with this description, or none
};

// Wraps a device and injects the chosen faults; everything else is delegated.
std::unique_ptr<ComputeDevice> makeFaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults);

}  // namespace finalpass
