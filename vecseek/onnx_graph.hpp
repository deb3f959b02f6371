// A minimal writer of ONNX models (the ModelProto protobuf message and the few
// messages inside it that a feed-forward graph needs). Weights are not stored
// in the model: each is declared as a graph input that the caller feeds with
// its own buffer on every run, so neither building the graph nor loading it
// copies the weights.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vecseek::onnx {

enum class ElementType : int { Float = 1, Int32 = 6, Int64 = 7 };

struct Attribute {
    enum class Kind { Int, Float, Ints, String } kind = Kind::Int;
    std::string name;
    std::int64_t i = 0;
    float f = 0;
    std::vector<std::int64_t> ints;
    std::string s;
};

Attribute intAttribute(const std::string& name, std::int64_t v);
Attribute floatAttribute(const std::string& name, float v);
Attribute intsAttribute(const std::string& name, std::vector<std::int64_t> v);
Attribute stringAttribute(const std::string& name, std::string v);

class Graph {
  public:
    // Adds a node; returns the name of its (single) output, `outputName` when given.
    std::string node(const std::string& op, const std::vector<std::string>& inputs,
                     const std::vector<Attribute>& attributes = {}, const std::string& outputName = {});
    // A small int64 tensor stored in the model (shapes, indices).
    std::string ints(const std::vector<std::int64_t>& values);
    // A float scalar stored in the model.
    std::string scalar(float value);
    // A float tensor whose data the caller feeds with each run.
    void weight(const std::string& name, const std::vector<std::int64_t>& dims);
    void input(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims);
    void output(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims);
    // Custom metadata of the model (metadata_props).
    void metadata(const std::string& key, const std::string& value);

    // The serialized ModelProto (ONNX opset 20).
    std::string serialize() const;

  private:
    std::string fresh(const std::string& stem);
    int counter_ = 0;
    std::vector<std::string> nodes_, initializers_, inputs_, outputs_, metadata_;
};

}  // namespace vecseek::onnx
