#include "engine.hpp"

#include "export_error.hpp"
#include "image_files.hpp"
#include "job.hpp"
#include "parameter_block.hpp"

#include "common/io.hpp"

#include <cmath>
#include <system_error>

namespace finalpass {
namespace {

std::unique_ptr<ComputeDevice> defaultDevice() {
    try {
        return makeCpuDevice(0);
    } catch (const DeviceError&) {
        return nullptr;
    }
}

Kernel loadKernel(ComputeDevice& device, const char* name) {
    try {
        return device.loadKernel(name);
    } catch (const DeviceError& e) {
        throw ExportError(e.what());
    }
}

std::unique_ptr<DeviceBuffer> copyOf(ComputeDevice& device, const void* bytes, std::size_t length) {
    auto b = device.allocateCopy(bytes, length);
    if (!b) throw ExportError(EngineErrorCode::allocation);
    return b;
}

}  // namespace

nlohmann::ordered_json replyJson(const ExportReply& reply) {
    nlohmann::ordered_json j;
    j["device"] = reply.device;
    j["gpuMs"] = reply.gpuMs;
    j["jobs"] = reply.jobs;
    j["details"] = reply.details;
    return j;
}

Engine::Engine() : Engine(defaultDevice()) {}

Engine::Engine(std::unique_ptr<ComputeDevice> device) : device_(std::move(device)) {
    if (!device_) throw ExportError(EngineErrorCode::noDevice);
    pipeline_ = loadKernel(*device_, "baseMono");
    detail_ = loadKernel(*device_, "detailMono");
}

ExportReply Engine::run(const std::string& jobPath) {
    std::string text;
    try {
        text = common::readFile(jobPath);
    } catch (const std::system_error& e) {
        throw ExportError("Cannot read the job file \"" + jobPath + "\": " + e.code().message() + ".");
    }
    ExportJob job = parseJob(text);
    text = std::string();

    const JobGeometry geometry = checkParams(job.params);
    checkTables(job);

    uint64_t sourceBytes = 0;
    const bool countable = sourceByteCount(job.params, sourceBytes);
    SourceFile source(job.input, countable ? sourceBytes : UINT64_MAX);
    if (!countable || source.size() != sourceBytes) throw ExportError(EngineErrorCode::sourceLength);

    const std::size_t imageBytes = geometry.pixelCount * sizeof(float);
    auto src = device_->wrapHostMemory(source.data(), source.size());
    if (!src) throw ExportError(EngineErrorCode::allocation);
    auto out = device_->allocate(imageBytes);
    if (!out) throw ExportError(EngineErrorCode::allocation);

    auto passes = device_->newPassList();
    if (!passes) throw ExportError(EngineErrorCode::allocation);

    const uint32_t sizes[2] = {latticeSide(job.spectral.size()), static_cast<uint32_t>(job.tone.size())};
    auto params = copyOf(*device_, job.params.data(), job.params.size() * sizeof(float));
    auto lut = copyOf(*device_, job.spectral.data(), job.spectral.size() * sizeof(float));
    auto tone = copyOf(*device_, job.tone.data(), job.tone.size() * sizeof(float));
    auto sizesBuffer = copyOf(*device_, sizes, sizeof sizes);

    std::vector<DeviceBuffer*> base(baseMonoSlot::count);
    base[baseMonoSlot::source] = src.get();
    base[baseMonoSlot::destination] = out.get();
    base[baseMonoSlot::params] = params.get();
    base[baseMonoSlot::lut] = lut.get();
    base[baseMonoSlot::tone] = tone.get();
    base[baseMonoSlot::sizes] = sizesBuffer.get();
    if (!passes->add(pipeline_, base, geometry.pixelCount)) throw ExportError(EngineErrorCode::allocation);

    DeviceBuffer* current = out.get();
    std::unique_ptr<DeviceBuffer> second;
    std::vector<std::unique_ptr<DeviceBuffer>> detailBlocks;
    const std::vector<float>& d = job.details;
    auto runs = [&](int mode) { return std::fabs(d[mode]) >= kAmountThreshold; };
    if (job.hasDetails && (runs(0) || runs(1) || runs(2))) {
        second = device_->allocate(imageBytes);
        if (!second) throw ExportError(EngineErrorCode::detailAllocation);
        DeviceBuffer* other = second.get();
        for (int j = 0; j < 3; ++j) {
            if (!runs(j)) continue;
            float block[detailParam::count];
            block[detailParam::width] = job.params[param::outputWidth];
            block[detailParam::height] = job.params[param::outputHeight];
            block[detailParam::mode] = static_cast<float>(j + 1);
            block[detailParam::amount] = d[j];
            block[detailParam::radius] = d[3];
            auto blockBuffer = device_->allocateCopy(block, sizeof block);
            if (!blockBuffer) throw ExportError(EngineErrorCode::allocation);
            std::vector<DeviceBuffer*> slots(detailMonoSlot::count);
            slots[detailMonoSlot::source] = current;
            slots[detailMonoSlot::destination] = other;
            slots[detailMonoSlot::params] = blockBuffer.get();
            if (!passes->add(detail_, slots, geometry.pixelCount)) throw ExportError(EngineErrorCode::detailEncoder);
            detailBlocks.push_back(std::move(blockBuffer));
            std::swap(current, other);
        }
    }

    passes->runAll();
    if (!passes->completed()) {
        if (auto err = passes->error()) throw ExportError(*err);
        throw ExportError(EngineErrorCode::command);
    }

    source.checkUnchanged();
    writeOutputFile(job.output, current->data(), imageBytes);

    ++jobs_;
    return {device_->name(), passes->elapsedSeconds() * 1000.0, jobs_, job.hasDetails};
}

}  // namespace finalpass
