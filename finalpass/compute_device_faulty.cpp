// Test double: a device that behaves like the one it wraps except for the
// operations chosen to fail.
#include "compute_device.hpp"

namespace finalpass {
namespace {

// Keeps its own copy of the faults but only a reference to the device's encoder count, so the
// numbering carries on from one command buffer to the next and the device must outlive this
// object.
class FaultyCommandBuffer : public CommandBuffer {
  public:
    FaultyCommandBuffer(std::unique_ptr<CommandBuffer> inner, const DeviceFaults& faults, int& encoders)
        : inner_(std::move(inner)), faults_(faults), encoders_(encoders) {}
    bool encode(const Pipeline& pipeline, const std::vector<DeviceBuffer*>& slots, uint64_t gridSize) override {
        // A refused call uses up its number: with failEncoderNumber 1 the first encode returns
        // false, and a second try counts 2 and is forwarded.
        if (++encoders_ == faults_.failEncoderNumber) return false;
        return inner_->encode(pipeline, slots, gridSize);
    }
    void commitAndWait() override { inner_->commitAndWait(); }
    bool completed() const override { return !faults_.failExecution && inner_->completed(); }
    std::optional<std::string> error() const override {
        // An injected failure hides whatever the inner buffer would report. Leaving executionError
        // empty produces a failure without a description.
        return faults_.failExecution ? faults_.executionError : inner_->error();
    }
    double gpuSeconds() const override { return inner_->gpuSeconds(); }

  private:
    std::unique_ptr<CommandBuffer> inner_;
    DeviceFaults faults_;
    int& encoders_;
};

class FaultyDevice : public ComputeDevice {
  public:
    FaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    std::string name() const override { return inner_->name(); }
    Pipeline makePipeline(std::string_view function) override { return inner_->makePipeline(function); }
    std::unique_ptr<DeviceBuffer> newBuffer(std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->newBuffer(length);
    }
    std::unique_ptr<DeviceBuffer> newBufferWithBytes(const void* bytes, std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->newBufferWithBytes(bytes, length);
    }
    std::unique_ptr<DeviceBuffer> newBufferNoCopy(const void* bytes, std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->newBufferNoCopy(bytes, length);
    }
    std::unique_ptr<CommandBuffer> newCommandBuffer() override {
        // Decided by a flag and not by a count, so each request fails for as long as the device
        // lives.
        if (faults_.failCommandBuffer) return nullptr;
        return std::make_unique<FaultyCommandBuffer>(inner_->newCommandBuffer(), faults_, encoders_);
    }

  private:
    // One count serves all three ways of making a buffer. With failBufferNumber 3, a call each to
    // newBuffer, newBufferWithBytes and newBufferNoCopy refuses the last.
    bool refuseBuffer() { return ++buffers_ == faults_.failBufferNumber; }

    std::unique_ptr<ComputeDevice> inner_;
    DeviceFaults faults_;
    int buffers_ = 0;
    int encoders_ = 0;
};

}  // namespace

std::unique_ptr<ComputeDevice> makeFaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults) {
    return std::make_unique<FaultyDevice>(std::move(inner), std::move(faults));
}

}  // namespace finalpass
