// Writes the ONNX Runtime forms of an ONNX model that scenecue loads fastest
// (scenecue/inference_session.hpp):
//   <stem>.ort        optimised for any processor (basic and extended graph
//                     optimisations: fused operations, constants folded);
//   <stem>.<cpu>.ort  optimised for this kind of processor as well (the
//                     convolutions in the blocked layout of its vector
//                     width), where <cpu> is avx512, avx2 or generic.
// Both are ORT-format files that scenecue maps and uses in place.
// Built and run by scripts/models/lib/ort_forms.sh at install time.
// usage: onnx_to_ort <model.onnx> <output stem>
//        onnx_to_ort --processor   (prints <cpu>)
#include <onnxruntime_cxx_api.h>

#include <cstdio>
#include <string>

namespace {

// The same test as scenecue's processorModelTag().
const char* processorTag() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return "avx512";
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return "avx2";
    return "generic";
}

void quiet(void*, OrtLoggingLevel, const char*, const char*, const char*, const char*) {}

void save(Ort::Env& env, const char* model, const std::string& out, GraphOptimizationLevel level) {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetGraphOptimizationLevel(level);
    options.AddConfigEntry("session.save_model_format", "ORT");
    options.SetOptimizedModelFilePath(out.c_str());
    Ort::Session session(env, model, options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--processor") {
        std::printf("%s\n", processorTag());
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <model.onnx> <output stem>\n", argv[0]);
        return 2;
    }
    try {
        Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "onnx_to_ort", quiet, nullptr);
        std::string stem = argv[2];
        save(env, argv[1], stem + ".ort.tmp", ORT_ENABLE_EXTENDED);
        save(env, argv[1], stem + "." + processorTag() + ".ort.tmp", ORT_ENABLE_ALL);
        for (std::string f : {stem + ".ort", stem + "." + processorTag() + ".ort"})
            if (std::rename((f + ".tmp").c_str(), f.c_str()) != 0) {
                std::perror(f.c_str());
                return 1;
            }
        std::printf("%s.ort, %s.%s.ort\n", stem.c_str(), stem.c_str(), processorTag());
    } catch (const Ort::Exception& e) {
        std::fprintf(stderr, "onnx_to_ort: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
