/*
 * Renders a job file into an output file of floats. A run parses and checks the job, opens the
 * source, binds the buffers, records the base pass and then the detail passes, and only after that
 * executes them and writes the result. JobPasses carries the buffers through these steps, its
 * result pointer following the image written last. Device and kernels are set up once in the
 * constructor and reused by later runs, while the buffers belong to one run and are released when
 * it ends or throws.
 */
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

// A device that cannot start becomes null here, which the constructor turns into the noDevice
// error.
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

// The bytes are copied, so the caller's storage may go away before the passes run, as the local
// size array of the base pass does.
std::unique_ptr<DeviceBuffer> copyOf(ComputeDevice& device, const void* bytes, std::size_t length) {
    auto b = device.allocateCopy(bytes, length);
    if (!b) throw ExportError(EngineErrorCode::allocation);
    return b;
}

// Only read failures are translated here; what parseJob throws passes through unchanged.
ExportJob readJob(const std::string& jobPath) {
    std::string text;
    try {
        text = common::readFile(jobPath);
    } catch (const std::system_error& e) {
        throw ExportError("Cannot read the job file \"" + jobPath + "\": " + e.code().message() + ".");
    }
    return parseJob(text);
}

// The job's `details`: the amounts of detail modes 1 to 3, then the radius of mode 2.
constexpr int kDetailModes = 3;
constexpr std::size_t kDetailRadius = 3;

// The device side of one job: its buffers and the passes over them. The
// members are released in the reverse of the order they are made.
struct JobPasses {
    std::unique_ptr<DeviceBuffer> source, image;
    // Recorded passes hold plain addresses, so each buffer bound to them has to stay alive until
    // runAll returns.
    std::unique_ptr<PassList> passes;
    std::unique_ptr<DeviceBuffer> params, lut, tone, sizes;
    std::unique_ptr<DeviceBuffer> otherImage;                 // made only when a detail pass runs
    std::vector<std::unique_ptr<DeviceBuffer>> detailBlocks;  // one parameter block per detail pass
    DeviceBuffer* result = nullptr;                           // the image the last pass writes
};

// The base pass reads the mapped source through the job's tables and writes
// the grey image.
JobPasses bindBasePass(ComputeDevice& device, const Kernel& kernel, const ExportJob& job, const SourceFile& source,
                       const JobGeometry& geometry) {
    JobPasses work;
    work.source = device.wrapHostMemory(source.data(), source.size());
    if (!work.source) throw ExportError(EngineErrorCode::allocation);
    // The new image may hold old contents; the base dispatch covers all pixelCount pixels, so no
    // later pass depends on them.
    work.image = device.allocate(geometry.pixelCount * sizeof(float));
    if (!work.image) throw ExportError(EngineErrorCode::allocation);
    work.passes = device.newPassList();
    if (!work.passes) throw ExportError(EngineErrorCode::allocation);

    // The tone size counts floats, not bytes, and the lattice side is derived from the float count
    // of the spectral table.
    const uint32_t sizes[2] = {latticeSide(job.spectral.size()), static_cast<uint32_t>(job.tone.size())};
    work.params = copyOf(device, job.params.data(), job.params.size() * sizeof(float));
    work.lut = copyOf(device, job.spectral.data(), job.spectral.size() * sizeof(float));
    work.tone = copyOf(device, job.tone.data(), job.tone.size() * sizeof(float));
    work.sizes = copyOf(device, sizes, sizeof sizes);

    std::vector<DeviceBuffer*> slots(baseMonoSlot::count);
    slots[baseMonoSlot::source] = work.source.get();
    slots[baseMonoSlot::destination] = work.image.get();
    slots[baseMonoSlot::params] = work.params.get();
    slots[baseMonoSlot::lut] = work.lut.get();
    slots[baseMonoSlot::tone] = work.tone.get();
    slots[baseMonoSlot::sizes] = work.sizes.get();
    if (!work.passes->add(kernel, slots, geometry.pixelCount)) throw ExportError(EngineErrorCode::allocation);
    // Returning the struct moves only the owning pointers; the buffers stay where they are, so
    // this pointer and the recorded addresses remain valid.
    work.result = work.image.get();
    return work;
}

// Each detail mode whose amount is on reads the image the pass before it
// wrote and writes the other of two image buffers.
void addDetailPasses(ComputeDevice& device, const Kernel& kernel, const ExportJob& job, const JobGeometry& geometry,
                     JobPasses& work) {
    if (!job.hasDetails) return;
    const std::vector<float>& d = job.details;
    // Negative amounts count by their size, and a NaN compares false, so its mode is skipped. The
    // indexing here and below is unchecked: hasDetails has to imply at least four values.
    auto runs = [&](int mode) { return std::fabs(d[mode]) >= kAmountThreshold; };
    if (!(runs(0) || runs(1) || runs(2))) return;

    work.otherImage = device.allocate(geometry.pixelCount * sizeof(float));
    if (!work.otherImage) throw ExportError(EngineErrorCode::detailAllocation);
    DeviceBuffer* other = work.otherImage.get();
    // With modes 1 and 3 on, the first pass reads image and writes otherImage, and the second
    // reads otherImage and writes image, which ends up as the result. Two images are thus enough
    // for three passes.
    for (int j = 0; j < kDetailModes; ++j) {
        if (!runs(j)) continue;
        float block[detailParam::count];
        block[detailParam::width] = job.params[param::outputWidth];
        block[detailParam::height] = job.params[param::outputHeight];
        // Modes are numbered from 1 for the kernel, while the amounts are indexed from 0.
        block[detailParam::mode] = static_cast<float>(j + 1);
        block[detailParam::amount] = d[j];
        block[detailParam::radius] = d[kDetailRadius];
        auto blockBuffer = device.allocateCopy(block, sizeof block);
        if (!blockBuffer) throw ExportError(EngineErrorCode::allocation);
        std::vector<DeviceBuffer*> slots(detailMonoSlot::count);
        slots[detailMonoSlot::source] = work.result;
        slots[detailMonoSlot::destination] = other;
        slots[detailMonoSlot::params] = blockBuffer.get();
        if (!work.passes->add(kernel, slots, geometry.pixelCount)) throw ExportError(EngineErrorCode::detailEncoder);
        // The block must outlive this iteration because the recorded pass reads it only when the
        // list runs.
        work.detailBlocks.push_back(std::move(blockBuffer));
        std::swap(work.result, other);
    }
}

// The output is written only when every pass completed and the source stayed
// as it was mapped.
void runAndWrite(const ExportJob& job, const SourceFile& source, const JobGeometry& geometry, JobPasses& work) {
    work.passes->runAll();
    if (!work.passes->completed()) {
        if (auto err = work.passes->error()) throw ExportError(*err);
        throw ExportError(EngineErrorCode::command);
    }
    // Has to follow the passes: they read the mapped source in place, so a change made while they
    // ran could have reached the pixels.
    source.checkUnchanged();
    writeOutputFile(job.output, work.result->data(), geometry.pixelCount * sizeof(float));
}

}  // namespace

// The ordered type keeps insertion order, where the plain json type would sort the keys.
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
    baseKernel_ = loadKernel(*device_, "baseMono");
    detailKernel_ = loadKernel(*device_, "detailMono");
}

ExportReply Engine::run(const std::string& jobPath) {
    const ExportJob job = readJob(jobPath);
    const JobGeometry geometry = checkParams(job.params);
    checkTables(job);

    uint64_t sourceBytes = 0;
    const bool countable = sourceByteCount(job.params, sourceBytes);
    // When the expected size cannot be computed, UINT64_MAX takes its place and the test below
    // fails whatever the file's size. The source is opened first, so an error from opening it
    // comes before sourceLength.
    const SourceFile source(job.input, countable ? sourceBytes : UINT64_MAX);
    if (!countable || source.size() != sourceBytes) throw ExportError(EngineErrorCode::sourceLength);

    JobPasses work = bindBasePass(*device_, baseKernel_, job, source, geometry);
    addDetailPasses(*device_, detailKernel_, job, geometry, work);
    runAndWrite(job, source, geometry, work);

    // Reached only after the output is written, so a failed job leaves the count alone.
    ++jobs_;
    // Seconds become milliseconds: 0.25 is reported as 250. The last field says that the job
    // carries details, even if each amount was too small to run a pass.
    return {device_->name(), work.passes->elapsedSeconds() * 1000.0, jobs_, job.hasDetails};
}

}  // namespace finalpass
