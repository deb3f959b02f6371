/*
 * Builds an ONNX model directly as Protocol Buffers bytes. The small writers at the top append
 * fields to a string, and nested messages are built from the inside out, because each needs its
 * length in front. Graph's methods encode their piece at once and store it in a list; node, ints
 * and scalar return the name by which later nodes refer to the result. serialize finally wraps the
 * lists into a graph and the graph into a model. Nodes keep the order of the calls, and ONNX wants
 * them sorted so that inputs come before their users.
 */
#include "onnx_graph.hpp"

#include <cstring>

namespace vecseek::onnx {

namespace {

// Protocol buffers wire format: fields are (number << 3 | wire type) keys
// followed by a varint, a little-endian fixed32 or a length-prefixed payload.
enum Wire : unsigned { kVarint = 0, kFixed32 = 5, kBytes = 2 };

// Writes seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
// 02. Zero still takes one byte.
void varint(std::string& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Field 7 with a byte payload gives 7 << 3 | 2 = 0x3A. From field 16 on, the key no longer fits in
// seven bits and takes two bytes.
void key(std::string& out, unsigned field, Wire wire) { varint(out, (static_cast<std::uint64_t>(field) << 3) | wire); }

// Negative values are sign-extended to 64 bits and take ten bytes, as the format expects for plain
// int64 fields; there is no zigzag step.
void intField(std::string& out, unsigned field, std::int64_t v) {
    key(out, field, kVarint);
    varint(out, static_cast<std::uint64_t>(v));
}

// The length comes first, so a nested message must be complete before it is passed here. An empty
// payload still writes its key and a zero length.
void bytesField(std::string& out, unsigned field, const std::string& payload) {
    key(out, field, kBytes);
    varint(out, payload.size());
    out += payload;
}

// Shifting the copied bits gives little-endian output whatever the host's byte order: 1.0f becomes
// 00 00 80 3F.
void floatField(std::string& out, unsigned field, float v) {
    key(out, field, kFixed32);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

// StringStringEntryProto (metadata_props).
std::string entry(const std::string& k, const std::string& v) {
    std::string e;
    bytesField(e, 1, k);
    bytesField(e, 2, v);
    return e;
}

// TensorProto: dims = 1, data_type = 2, name = 8, raw_data = 9.
std::string tensorHeader(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims) {
    std::string t;
    // A repeated field is written as one key and value per dimension, so an empty dims writes
    // nothing and describes a scalar.
    for (auto d : dims) intField(t, 1, d);
    intField(t, 2, static_cast<int>(type));
    bytesField(t, 8, name);
    return t;
}

// ValueInfoProto { name = 1, type = 2 { tensor_type = 1 { elem_type = 1, shape = 2 { dim = 1 { dim_value = 1 }}}}}.
std::string valueInfo(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims) {
    std::string shape;
    for (auto d : dims) {
        std::string dim;
        intField(dim, 1, d);
        bytesField(shape, 1, dim);
    }
    std::string tensorType;
    intField(tensorType, 1, static_cast<int>(type));
    // Written even when dims is empty: a shape that is present but empty means a scalar, whereas
    // an absent one would mean unknown rank.
    bytesField(tensorType, 2, shape);
    std::string typeProto;
    bytesField(typeProto, 1, tensorType);
    std::string v;
    bytesField(v, 1, name);
    bytesField(v, 2, typeProto);
    return v;
}

// AttributeProto: name = 1, f = 2, i = 3, s = 4, ints = 8, type = 20
// (FLOAT 1, INT 2, STRING 3, INTS 7).
std::string attributeBytes(const Attribute& a) {
    std::string out;
    bytesField(out, 1, a.name);
    // Each case writes the value and then the type code that tells a reader which value field to
    // use, so the two must change together.
    switch (a.kind) {
        case Attribute::Kind::Float:
            floatField(out, 2, a.f);
            intField(out, 20, 1);
            break;
        case Attribute::Kind::Int:
            intField(out, 3, a.i);
            intField(out, 20, 2);
            break;
        case Attribute::Kind::String:
            bytesField(out, 4, a.s);
            intField(out, 20, 3);
            break;
        case Attribute::Kind::Ints:
            // An empty list writes no values, and the type code alone marks the attribute as a
            // list.
            for (auto v : a.ints) intField(out, 8, v);
            intField(out, 20, 7);
            break;
    }
    return out;
}

}  // namespace

// This and the next three functions set kind together with the one value field that attributeBytes
// reads for that kind.
Attribute intAttribute(const std::string& name, std::int64_t v) {
    Attribute a;
    a.kind = Attribute::Kind::Int;
    a.name = name;
    a.i = v;
    return a;
}

Attribute floatAttribute(const std::string& name, float v) {
    Attribute a;
    a.kind = Attribute::Kind::Float;
    a.name = name;
    a.f = v;
    return a;
}

Attribute intsAttribute(const std::string& name, std::vector<std::int64_t> v) {
    Attribute a;
    a.kind = Attribute::Kind::Ints;
    a.name = name;
    a.ints = std::move(v);
    return a;
}

Attribute stringAttribute(const std::string& name, std::string v) {
    Attribute a;
    a.kind = Attribute::Kind::String;
    a.name = name;
    a.s = std::move(v);
    return a;
}

// One counter serves all stems, so no two generated names end in the same number. Names chosen by
// callers are not checked against them.
std::string Graph::fresh(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }

// NodeProto: input = 1, output = 2, name = 3, op_type = 4, attribute = 5.
std::string Graph::node(const std::string& op, const std::vector<std::string>& inputs,
                        const std::vector<Attribute>& attributes, const std::string& outputName) {
    // The output name also serves as the node's name, so a name passed in must be unique within
    // the graph.
    const std::string out = outputName.empty() ? fresh(op) : outputName;
    std::string n;
    // Inputs are positional. An empty name is still written and keeps its place, which is how ONNX
    // marks an optional input as omitted.
    for (const auto& in : inputs) bytesField(n, 1, in);
    bytesField(n, 2, out);
    bytesField(n, 3, out);
    bytesField(n, 4, op);
    for (const auto& a : attributes) bytesField(n, 5, attributeBytes(a));
    nodes_.push_back(std::move(n));
    return out;
}

// Stores the values inside the model as a one-dimensional tensor, eight little-endian bytes each.
// An empty list gives the shape {0} and no data.
std::string Graph::ints(const std::vector<std::int64_t>& values) {
    const std::string name = fresh("ints");
    std::string t = tensorHeader(name, ElementType::Int64, {static_cast<std::int64_t>(values.size())});
    std::string raw;
    for (auto v : values)
        for (int i = 0; i < 8; ++i) raw.push_back(static_cast<char>(static_cast<std::uint64_t>(v) >> (8 * i)));
    bytesField(t, 9, raw);
    initializers_.push_back(std::move(t));
    return name;
}

std::string Graph::scalar(float value) {
    const std::string name = fresh("scalar");
    // Empty dims make this a rank-0 tensor, which broadcasts against any shape without adding a
    // dimension.
    std::string t = tensorHeader(name, ElementType::Float, {});
    std::string raw(4, '\0');
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) raw[static_cast<std::size_t>(i)] = static_cast<char>(bits >> (8 * i));
    bytesField(t, 9, raw);
    initializers_.push_back(std::move(t));
    return name;
}

// Declares the weight as a float graph input and stores no data for it, unlike ints and scalar, so
// whoever runs the model must supply the values under this name.
void Graph::weight(const std::string& name, const std::vector<std::int64_t>& dims) {
    inputs_.push_back(valueInfo(name, ElementType::Float, dims));
}

void Graph::input(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims) {
    inputs_.push_back(valueInfo(name, type, dims));
}

void Graph::output(const std::string& name, ElementType type, const std::vector<std::int64_t>& dims) {
    outputs_.push_back(valueInfo(name, type, dims));
}

void Graph::metadata(const std::string& k, const std::string& v) { metadata_.push_back(entry(k, v)); }

// GraphProto: node = 1, name = 2, initializer = 5, input = 11, output = 12.
// ModelProto: ir_version = 1, producer_name = 2, graph = 7, opset_import = 8
// (OperatorSetIdProto: domain = 1, version = 2), metadata_props = 14.
std::string Graph::serialize() const {
    // The graph is encoded in full first because its length precedes it in the model. The stored
    // lists are only read, so serialising again gives the same bytes.
    std::string g;
    for (const auto& n : nodes_) bytesField(g, 1, n);
    bytesField(g, 2, "vecseek");
    for (const auto& t : initializers_) bytesField(g, 5, t);
    for (const auto& v : inputs_) bytesField(g, 11, v);
    for (const auto& v : outputs_) bytesField(g, 12, v);
    std::string opset;
    bytesField(opset, 1, "");
    intField(opset, 2, 20);
    std::string m;
    intField(m, 1, 9);  // IR version 9 goes with opset 20
    bytesField(m, 2, "vecseek");
    bytesField(m, 7, g);
    bytesField(m, 8, opset);
    for (const auto& e : metadata_) bytesField(m, 14, e);
    return m;
}

}  // namespace vecseek::onnx
