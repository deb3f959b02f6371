#include "engine.hpp"

#include "export_error.hpp"
#include "image_files.hpp"
#include "job.hpp"

#include "common/io.hpp"

#include <cmath>
#include <system_error>

namespace finalpass {
namespace {

// Detail passes run for amounts of at least this magnitude.
constexpr float kDetailThreshold = 0.0001f;

std::unique_ptr<ComputeDevice> defaultDevice() {
    try {
        return makeCpuDevice(0);
    } catch (const DeviceError&) {
        return nullptr;
    }
}

Pipeline makePipeline(ComputeDevice& device, const char* name) {
    try {
        return device.makePipeline(name);
    } catch (const DeviceError& e) {
        throw ExportError(e.what());
    }
}

std::unique_ptr<DeviceBuffer> copyOf(ComputeDevice& device, const void* bytes, std::size_t length) {
    auto b = device.newBufferWithBytes(bytes, length);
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

Engine::Engine(std::unique_ptr<ComputeDevice> device) : gpu_(std::move(device)) {
    if (!gpu_) throw ExportError(EngineErrorCode::noDevice);
    pipeline_ = makePipeline(*gpu_, "baseMono");
    detail_ = makePipeline(*gpu_, "detailMono");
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
    auto src = gpu_->newBufferNoCopy(source.data(), source.size());
    if (!src) throw ExportError(EngineErrorCode::allocation);
    auto out = gpu_->newBuffer(imageBytes);
    if (!out) throw ExportError(EngineErrorCode::allocation);

    auto commands = gpu_->newCommandBuffer();
    if (!commands) throw ExportError(EngineErrorCode::allocation);

    const uint32_t sizes[2] = {latticeSide(job.spectral.size()), static_cast<uint32_t>(job.tone.size())};
    auto params = copyOf(*gpu_, job.params.data(), job.params.size() * sizeof(float));
    auto lut = copyOf(*gpu_, job.spectral.data(), job.spectral.size() * sizeof(float));
    auto tone = copyOf(*gpu_, job.tone.data(), job.tone.size() * sizeof(float));
    auto sizesBuffer = copyOf(*gpu_, sizes, sizeof sizes);

    if (!commands->encode(pipeline_, {src.get(), out.get(), params.get(), lut.get(), tone.get(), sizesBuffer.get()},
                          geometry.pixelCount))
        throw ExportError(EngineErrorCode::allocation);

    DeviceBuffer* current = out.get();
    std::unique_ptr<DeviceBuffer> second;
    std::vector<std::unique_ptr<DeviceBuffer>> detailBlocks;
    const std::vector<float>& d = job.details;
    if (job.hasDetails && (std::fabs(d[0]) >= kDetailThreshold || std::fabs(d[1]) >= kDetailThreshold ||
                           std::fabs(d[2]) >= kDetailThreshold)) {
        second = gpu_->newBuffer(imageBytes);
        if (!second) throw ExportError(EngineErrorCode::detailAllocation);
        DeviceBuffer* other = second.get();
        for (int j = 0; j < 3; ++j) {
            if (!(std::fabs(d[j]) >= kDetailThreshold)) continue;
            const float block[5] = {job.params[2], job.params[3], static_cast<float>(j + 1), d[j], d[3]};
            auto blockBuffer = gpu_->newBufferWithBytes(block, sizeof block);
            if (!blockBuffer) throw ExportError(EngineErrorCode::allocation);
            if (!commands->encode(detail_, {current, other, blockBuffer.get()}, geometry.pixelCount))
                throw ExportError(EngineErrorCode::detailEncoder);
            detailBlocks.push_back(std::move(blockBuffer));
            std::swap(current, other);
        }
    }

    commands->commitAndWait();
    if (!commands->completed()) {
        if (auto err = commands->error()) throw ExportError(*err);
        throw ExportError(EngineErrorCode::command);
    }

    writeOutputFile(job.output, current->contents(), imageBytes);

    ++jobs_;
    return {gpu_->name(), commands->gpuSeconds() * 1000.0, jobs_, job.hasDetails};
}

}  // namespace finalpass
