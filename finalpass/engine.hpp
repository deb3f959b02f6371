// The long-lived export engine: one compute device and its two kernels,
// shared by every job of the process, and the count of jobs written.
#pragma once

#include "compute_device.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace finalpass {

struct ExportReply {
    std::string device;
    double gpuMs = 0.0;
    int64_t jobs = 0;
    bool details = false;
};

// {"device", "gpuMs", "jobs", "details"} in that order.
nlohmann::ordered_json replyJson(const ExportReply& reply);

class Engine {
  public:
    // Renders on the processor with one worker per available core.
    Engine();
    // Renders on `device` (tests and benchmarks choose the worker count or
    // inject faults). Throws ExportError when the device or a kernel is missing.
    explicit Engine(std::unique_ptr<ComputeDevice> device);

    // Renders the job file at `jobPath`. Throws ExportError; the engine stays
    // usable for the next job either way.
    ExportReply run(const std::string& jobPath);

    int64_t jobs() const { return jobs_; }

  private:
    std::unique_ptr<ComputeDevice> device_;
    Kernel baseKernel_;
    Kernel detailKernel_;
    int64_t jobs_ = 0;
};

}  // namespace finalpass
