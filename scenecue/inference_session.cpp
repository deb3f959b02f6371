// The runtime is opened with dlopen and its API table handed to the C++
// wrapper by hand (ORT_API_MANUAL_INIT), so nothing of it is needed before a
// network is.
#define ORT_API_MANUAL_INIT
#include "inference_session.hpp"

#include "model_store.hpp"

#include <common/cores.hpp>
#include <common/mapped_file.hpp>
#include <common/program_folders.hpp>

#include <onnxruntime_cxx_api.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string>

namespace scenecue {
namespace {

constexpr const char* kRuntimeFile = "onnxruntime/libonnxruntime.so.1";

// The runtime reports through its logger only; every line is dropped, since
// standard error carries nothing but the command's one failure sentence.
void dropLogLine(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

// The soft limit of address space (prlimit --as, ulimit -v), when one is set.
std::optional<rlim_t> addressSpaceLimit() {
    rlimit as{};
    if (getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
    return as.rlim_cur;
}

// Below this limit no network can run (the runtime library alone reserves
// about 215 MB, a matte needs 550-700 MB in all), and trying is not safe:
// the runtime's static set-up writes to standard error when an allocation
// fails, and a thread it cannot start ends the process from inside the
// runtime. So the command fails with its sentence before the library is
// opened.
constexpr rlim_t kSmallestLimitForRuntime = rlim_t(512) << 20;
// Below this one the networks run on the calling thread alone: each worker's
// stack and malloc arena is what a tight limit runs out of first. The work is
// the same, only slower.
constexpr rlim_t kSmallestLimitForWorkers = rlim_t(1) << 30;

unsigned intraOpThreads() {
    if (auto limit = addressSpaceLimit(); limit && *limit < kSmallestLimitForWorkers) return 1;
    return common::availableCores();
}

struct Runtime {
    std::optional<Ort::Env> env;
    std::string failure;  // why the runtime could not be opened, when it could not
};

// Never destroyed: sessions held by other statics (the matte platform) may
// be destroyed at exit after it would be, and a session must not outlive its
// environment. The process's end takes the threads along.
Runtime& runtime() {
    static Runtime& rt = *new Runtime;
    static std::once_flag once;
    std::call_once(once, [] {
        if (auto limit = addressSpaceLimit(); limit && *limit < kSmallestLimitForRuntime) {
            rt.failure = "the limit of address space, " + std::to_string(*limit >> 20) +
                         " MB, is below the " + std::to_string(kSmallestLimitForRuntime >> 20) +
                         " MB the network runtime needs";
            return;
        }
        // A copy already in the process (a test linked with it) is used as it is.
        void* lib = dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_NOLOAD);
        std::string path = kRuntimeFile;
        if (!lib) {
            std::error_code ec;
            auto folder = common::programFolder(ec);
            if (ec) {
                rt.failure = "the folder of the running program cannot be found: " + ec.message();
                return;
            }
            path = (folder / kRuntimeFile).string();
            lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        }
        if (!lib) {
            const char* e = dlerror();
            rt.failure = "the ONNX Runtime library cannot be loaded: " + std::string(e ? e : path);
            return;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto getBase = reinterpret_cast<GetApiBase>(dlsym(lib, "OrtGetApiBase"));
        const OrtApiBase* base = getBase ? getBase() : nullptr;
        const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (!api) {
            rt.failure = "the ONNX Runtime library " + path + " is not a runtime of API version " +
                         std::to_string(ORT_API_VERSION) + " or later";
            return;
        }
        Ort::InitApi(api);
        try {
            // One pool of one thread per core serves every network of the
            // process, also when two run side by side (analyze); threads wait
            // without spinning, so two networks running at once share the
            // cores instead of burning them.
            Ort::ThreadingOptions threads;
            threads.SetGlobalIntraOpNumThreads(static_cast<int>(intraOpThreads()));
            threads.SetGlobalInterOpNumThreads(1);
            threads.SetGlobalSpinControl(false);
            rt.env.emplace(threads, dropLogLine, nullptr, ORT_LOGGING_LEVEL_FATAL, "scenecue");
        } catch (const Ort::Exception& e) {
            rt.failure = std::string("ONNX Runtime could not start: ") + e.what();
        } catch (const std::bad_alloc&) {
            rt.failure = "ONNX Runtime could not start: out of memory";
        }
    });
    return rt;
}

// Looks for the model's forms in the order of preference.
std::optional<std::filesystem::path> findModelForm(std::string_view stem, bool& ortFormat, bool& optimised) {
    std::string s(stem);
    if (auto f = findModelFile(s + "." + std::string(processorModelTag()) + ".ort")) {
        ortFormat = optimised = true;
        return f;
    }
    optimised = false;
    if (auto f = findModelFile(s + ".ort")) {
        ortFormat = true;
        return f;
    }
    ortFormat = false;
    return findModelFile(s + ".onnx");
}

}  // namespace

std::string_view processorModelTag() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return "avx512";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "avx2";
    return "generic";
}

struct InferenceSession::State {
    std::string what;
    std::string file;
    common::MappedFile mapping;  // outlives the session, which reads its weights in place
    std::optional<Ort::Session> session;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;

    void checkIntact() const {
        if (mapping.isOpen() && !mapping.intact())
            throw InferenceError(what + " cannot be used: its model file " + file + " changed while it was read");
    }
};

InferenceSession::InferenceSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
InferenceSession::~InferenceSession() {
    if (state_) state_->session.reset();  // before the mapping it reads
}

const std::string& InferenceSession::file() const { return state_->file; }

std::unique_ptr<InferenceSession> InferenceSession::open(std::string_view stem, std::string what) {
    auto st = std::make_unique<State>();
    st->what = std::move(what);
    bool ortFormat = false, optimised = false;
    auto file = findModelForm(stem, ortFormat, optimised);
    if (!file)
        throw InferenceError(st->what + " cannot be loaded: the model file " + std::string(stem) +
                             ".onnx is missing from the model store " + modelDirectory().string() +
                             " (run scripts/install-models)");
    st->file = file->string();
    Runtime& rt = runtime();
    if (!rt.env) throw InferenceError(st->what + " cannot be loaded: " + rt.failure);
    try {
        Ort::SessionOptions options;
        options.DisablePerSessionThreads();
        // Already optimised for this processor at install time: nothing to redo.
        options.SetGraphOptimizationLevel(optimised ? ORT_DISABLE_ALL : ORT_ENABLE_ALL);
        if (ortFormat) {
            int error = 0;
            st->mapping = common::MappedFile::open(st->file, error);
            if (!st->mapping.isOpen())
                throw InferenceError(st->what + " cannot be loaded from " + st->file + ": " + std::strerror(error));
            st->mapping.willNeed();
            options.AddConfigEntry("session.use_ort_model_bytes_directly", "1");
            options.AddConfigEntry("session.use_ort_model_bytes_for_initializers", "1");
            st->session.emplace(*rt.env, st->mapping.data(), st->mapping.size(), options);
        } else {
            st->session.emplace(*rt.env, st->file.c_str(), options);
        }
        Ort::AllocatorWithDefaultOptions allocator;
        for (std::size_t i = 0; i < st->session->GetInputCount(); ++i)
            st->inputNames.emplace_back(st->session->GetInputNameAllocated(i, allocator).get());
        for (std::size_t i = 0; i < st->session->GetOutputCount(); ++i)
            st->outputNames.emplace_back(st->session->GetOutputNameAllocated(i, allocator).get());
    } catch (const Ort::Exception& e) {
        st->session.reset();
        st->checkIntact();
        throw InferenceError(st->what + " cannot be loaded from " + st->file + ": " + e.what());
    } catch (const std::bad_alloc&) {
        st->session.reset();
        throw InferenceError(st->what + " cannot be loaded from " + st->file + ": out of memory");
    }
    st->checkIntact();
    if (st->inputNames.size() != 1)
        throw InferenceError(st->what + " in " + st->file + " does not have exactly one input");
    return std::unique_ptr<InferenceSession>(new InferenceSession(std::move(st)));
}

std::vector<TensorOutput> InferenceSession::run(std::span<const float> input, std::span<const std::int64_t> shape,
                                                const std::vector<std::string>& outputs) {
    State& st = *state_;
    std::vector<const char*> names;
    for (const auto& o : outputs.empty() ? st.outputNames : outputs) names.push_back(o.c_str());
    std::vector<TensorOutput> out;
    try {
        auto memory = Ort::MemoryInfo::CreateCpu(OrtDeviceAllocator, OrtMemTypeDefault);
        auto value = Ort::Value::CreateTensor<float>(memory, const_cast<float*>(input.data()), input.size(),
                                                     shape.data(), shape.size());
        const char* inputName = st.inputNames[0].c_str();
        auto results = st.session->Run(Ort::RunOptions{nullptr}, &inputName, &value, 1, names.data(), names.size());
        for (auto& r : results) {
            auto info = r.GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                throw InferenceError(st.what + " gave an output that is not float");
            TensorOutput t;
            t.shape = info.GetShape();
            const float* p = r.GetTensorData<float>();
            t.values.assign(p, p + info.GetElementCount());
            out.push_back(std::move(t));
        }
    } catch (const Ort::Exception& e) {
        st.checkIntact();
        throw InferenceError(st.what + " failed: " + e.what());
    } catch (const std::bad_alloc&) {
        throw InferenceError(st.what + " failed: out of memory");
    }
    st.checkIntact();
    return out;
}

}  // namespace scenecue
