// The safetensors checkpoint format: an 8-byte little-endian header length, a
// JSON header naming each tensor's dtype, shape and byte range, then the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vecseek {

class SafetensorsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class TensorType { F32, F16, BF16 };

struct TensorInfo {
    TensorType type = TensorType::F32;
    std::string typeName;  // as written in the header ("F32", "F16", "BF16")
    std::vector<std::int64_t> shape;
    std::size_t begin = 0;  // byte range within the data section
    std::size_t end = 0;
    std::int64_t elementCount() const;
};

// One safetensors file, open for reading. Tensors are read with pread, never
// mapped: a file cut short or rewritten while it is open gives a read error,
// not a SIGBUS that would end the daemon.
class SafetensorsFile {
  public:
    explicit SafetensorsFile(const std::string& path);  // throws SafetensorsError
    ~SafetensorsFile();
    SafetensorsFile(const SafetensorsFile&) = delete;
    SafetensorsFile& operator=(const SafetensorsFile&) = delete;

    const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
    const std::map<std::string, std::string>& metadata() const { return metadata_; }
    bool has(const std::string& name) const { return tensors_.count(name) != 0; }
    const TensorInfo& info(const std::string& name) const;  // throws when absent
    // The tensor's stored bytes (throws SafetensorsError when the read fails).
    std::vector<std::uint8_t> bytes(const std::string& name) const;
    // The tensor widened to float, after checking its shape.
    std::vector<float> floats(const std::string& name, const std::vector<std::int64_t>& shape) const;
    // The same into out[elementCount()], memory the caller need not clear first.
    void readFloats(const std::string& name, const std::vector<std::int64_t>& shape, float* out) const;

  private:
    void read(std::size_t offset, std::size_t length, void* out) const;
    std::string path_;
    int fd_ = -1;
    std::size_t size_ = 0;
    std::size_t dataStart_ = 0;
    std::map<std::string, TensorInfo> tensors_;
    std::map<std::string, std::string> metadata_;
};

struct TensorToWrite {
    std::string name;
    std::string typeName;  // "F32", "F16" or "BF16"
    std::vector<std::int64_t> shape;
    std::span<const std::uint8_t> data;
};

// Writes a safetensors file (header padded to a multiple of 8 bytes).
void writeSafetensors(const std::string& path, const std::vector<TensorToWrite>& tensors,
                      const std::map<std::string, std::string>& metadata);

std::string shapeText(const std::vector<std::int64_t>& shape);

}  // namespace vecseek
