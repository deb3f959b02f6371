/*
 * Passes work through to a wrapped device, except for the operations picked to fail by number or
 * by flag. The device counts buffer requests over all three ways of making one and lends its pass
 * counter to each pass list it hands out, so both counts run on from job to job. A refused request
 * returns before the wrapped device hears of it. Since the lists refer to the device's counter,
 * the device must outlive them.
 */
#include "compute_device_double.hpp"

namespace finalpass {
namespace {

class FaultyPassList : public PassList {
  public:
    FaultyPassList(std::unique_ptr<PassList> inner, const DeviceFaults& faults, int& added)
        : inner_(std::move(inner)), faults_(faults), passes_(added) {}
    bool add(const Kernel& kernel, const std::vector<DeviceBuffer*>& slots, uint64_t gridSize) override {
        // The count rises before the comparison. With failPassNumber 2, the first add makes it 1
        // and is forwarded, the second makes it 2 and is refused, the third is forwarded again.
        // Zero never matches a count that starts at 1.
        if (++passes_ == faults_.failPassNumber) return false;
        return inner_->add(kernel, slots, gridSize);
    }
    void runAll() override { inner_->runAll(); }
    // The inner passes have still run, so the buffers hold real results even when failure is
    // reported.
    bool completed() const override { return !faults_.failExecution && inner_->completed(); }
    std::optional<std::string> error() const override {
        return faults_.failExecution ? faults_.executionError : inner_->error();
    }
    double elapsedSeconds() const override { return inner_->elapsedSeconds(); }

  private:
    std::unique_ptr<PassList> inner_;
    DeviceFaults faults_;
    int& passes_;
};

class FaultyDevice : public ComputeDevice {
  public:
    FaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults)
        : inner_(std::move(inner)), faults_(std::move(faults)) {}
    std::string name() const override { return inner_->name(); }
    Kernel loadKernel(std::string_view function) override { return inner_->loadKernel(function); }
    std::unique_ptr<DeviceBuffer> allocate(std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->allocate(length);
    }
    std::unique_ptr<DeviceBuffer> allocateCopy(const void* bytes, std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->allocateCopy(bytes, length);
    }
    std::unique_ptr<DeviceBuffer> wrapHostMemory(const void* bytes, std::size_t length) override {
        if (refuseBuffer()) return nullptr;
        return inner_->wrapHostMemory(bytes, length);
    }
    std::unique_ptr<PassList> newPassList() override {
        if (faults_.failPassList) return nullptr;
        return std::make_unique<FaultyPassList>(inner_->newPassList(), faults_, passes_);
    }

  private:
    bool refuseBuffer() { return ++buffers_ == faults_.failBufferNumber; }

    std::unique_ptr<ComputeDevice> inner_;
    DeviceFaults faults_;
    int buffers_ = 0;
    int passes_ = 0;
};

}  // namespace

std::unique_ptr<ComputeDevice> makeFaultyDevice(std::unique_ptr<ComputeDevice> inner, DeviceFaults faults) {
    return std::make_unique<FaultyDevice>(std::move(inner), std::move(faults));
}

}  // namespace finalpass
