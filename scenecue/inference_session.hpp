// Neural networks of the model store, run by ONNX Runtime (CPU).
//
// The runtime library is a private copy beside the programs
// (<program dir>/onnxruntime/libonnxruntime.so.1), opened when the first
// network is needed rather than linked, so that a missing or damaged copy is
// a failure of the command (its sentence on standard error), not a loader
// message before main, and so that `scenecue expand` never loads it.
//
// Each model is in the store in the forms scripts/models/lib/onnx_to_ort.cpp
// writes at install time: `<stem>.<cpu>.ort`, optimised for this kind of
// processor (its convolutions in the blocked layout of the CPU's vector
// width), `<stem>.ort`, optimised for any processor, and the `<stem>.onnx`
// they were made from. The first present is used; an ORT-format file is mapped
// read-only and its weights are used in place, so set-up copies and parses
// nothing large. The mapping is guarded (common::MappedFile): a model file cut
// short or rewritten while a network runs makes that run fail, never the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scenecue {

// A network could not be loaded or run; what() names the network and why.
class InferenceError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct TensorOutput {
    std::vector<std::int64_t> shape;
    std::vector<float> values;
};

class InferenceSession {
  public:
    // `stem` is the model's path in the store without extension
    // ("mattes/isnet-384"); `what` names the network in messages ("the ISNet
    // foreground segmentation").
    static std::unique_ptr<InferenceSession> open(std::string_view stem, std::string what);

    ~InferenceSession();
    InferenceSession(const InferenceSession&) = delete;
    InferenceSession& operator=(const InferenceSession&) = delete;

    // Runs the network on one float input of the given shape and returns the
    // named outputs (all outputs, in the model's order, when none are named).
    std::vector<TensorOutput> run(std::span<const float> input, std::span<const std::int64_t> shape,
                                  const std::vector<std::string>& outputs = {});

    // The file the network was loaded from.
    const std::string& file() const;

  private:
    struct State;
    explicit InferenceSession(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The suffix of the processor-specific model form for this machine ("avx512",
// "avx2" or "generic"); the converter names its output the same way.
std::string_view processorModelTag();

}  // namespace scenecue
