/*
 * Reads and writes safetensors files, and widens half-precision tensors to float on the way out.
 * Opening a file parses and checks the whole header at once, so the later calls can rely on each
 * recorded byte range matching its shape and type and lying within the size seen at opening.
 * Tensor data stays on disk until it is asked for: a lookup by name gives the range, and one
 * positioned read loop fetches it. Writing is a separate function that shares no state with the
 * reader. Problems found in a file are thrown as SafetensorsError with the path in front.
 */
#include "safetensors_file.hpp"

#include "common/half_float.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vecseek {

namespace {

std::size_t elementSize(TensorType t) { return t == TensorType::F32 ? 4 : 2; }

}  // namespace

// A scalar's empty shape gives 1 and a zero dimension gives 0. For shapes taken from a file the
// product cannot overflow, because the constructor caps it at 2^40.
std::int64_t TensorInfo::elementCount() const {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    return n;
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    std::string s = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) s += ", ";
        s += std::to_string(shape[i]);
    }
    return s + "]";
}

// A constructor that throws never gets its destructor run, so the catch block below closes the
// descriptor itself before passing the error on.
SafetensorsFile::SafetensorsFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw SafetensorsError(path + ": " + std::strerror(errno));
    try {
        struct stat st {};
        // Opening a directory read-only succeeds, so the kind of file has to be checked here;
        // st_size is also only a dependable byte count for regular files.
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) throw SafetensorsError(path + ": not a regular file");
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ < 8) throw SafetensorsError(path + ": not a safetensors file");
        std::uint8_t lengthBytes[8];
        read(0, 8, lengthBytes);
        std::uint64_t headerLength = 0;
        // Least significant byte first, so the loop starts from the last one: bytes 10 01 00 00 00
        // 00 00 00 (hex) give 0x110, or 272.
        for (int i = 7; i >= 0; --i) headerLength = (headerLength << 8) | lengthBytes[i];
        // Compared with size_ - 8, which cannot wrap after the check above; 8 + headerLength could
        // wrap for a huge length and pass.
        if (headerLength > size_ - 8) throw SafetensorsError(path + ": truncated header");
        dataStart_ = 8 + static_cast<std::size_t>(headerLength);
        std::string headerText(static_cast<std::size_t>(headerLength), '\0');
        read(8, headerText.size(), headerText.data());
        // With exceptions turned off, malformed JSON yields a discarded value, which is not an
        // object and so fails the next check.
        const auto header = nlohmann::json::parse(headerText, nullptr, false);
        if (!header.is_object()) throw SafetensorsError(path + ": unreadable header");
        const std::size_t dataSize = size_ - dataStart_;
        for (const auto& [name, entry] : header.items()) {
            if (name == "__metadata__") {
                if (!entry.is_object()) throw SafetensorsError(path + ": bad metadata");
                for (const auto& [k, v] : entry.items()) {
                    // Metadata values that are not strings are skipped without an error.
                    if (v.is_string()) metadata_[k] = v.get<std::string>();
                }
                continue;
            }
            if (!entry.is_object() || !entry.contains("dtype") || !entry.contains("shape") ||
                !entry.contains("data_offsets"))
                throw SafetensorsError(path + ": bad entry for tensor " + name);
            TensorInfo info;
            info.typeName = entry["dtype"].is_string() ? entry["dtype"].get<std::string>() : "";
            if (info.typeName == "F32") info.type = TensorType::F32;
            else if (info.typeName == "F16") info.type = TensorType::F16;
            else if (info.typeName == "BF16") info.type = TensorType::BF16;
            else throw SafetensorsError(path + ": tensor " + name + " has unsupported type " + info.typeName);
            const auto& shape = entry["shape"];
            const auto& offsets = entry["data_offsets"];
            if (!shape.is_array() || !offsets.is_array() || offsets.size() != 2)
                throw SafetensorsError(path + ": bad entry for tensor " + name);
            std::uint64_t count = 1;
            for (const auto& d : shape) {
                if (!d.is_number_unsigned() && !(d.is_number_integer() && d.get<std::int64_t>() >= 0))
                    throw SafetensorsError(path + ": bad shape for tensor " + name);
                const auto v = d.get<std::uint64_t>();
                // Dividing the limit keeps the product itself from overflowing: with count 2^30
                // and v 2^11, the limit 2^40 / 2^11 is 2^29, so the tensor is refused before the
                // multiplication.
                if (v != 0 && count > (std::uint64_t{1} << 40) / v)
                    throw SafetensorsError(path + ": tensor " + name + " is too large");
                count *= v;
                info.shape.push_back(static_cast<std::int64_t>(v));
            }
            if (!offsets[0].is_number_unsigned() || !offsets[1].is_number_unsigned())
                throw SafetensorsError(path + ": bad offsets for tensor " + name);
            const auto b = offsets[0].get<std::uint64_t>();
            const auto e = offsets[1].get<std::uint64_t>();
            // b > e is tested first so that e - b cannot wrap. The length must match exactly: an
            // F16 tensor of shape [2, 3] needs 12 bytes.
            if (b > e || e > dataSize || e - b != count * elementSize(info.type))
                throw SafetensorsError(path + ": tensor " + name + " lies outside the file");
            info.begin = static_cast<std::size_t>(b);
            info.end = static_cast<std::size_t>(e);
            tensors_.emplace(name, std::move(info));
        }
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

SafetensorsFile::~SafetensorsFile() { ::close(fd_); }

// The offset counts from the start of the file, not of the data section. pread may return fewer
// bytes than asked, so the loop advances by what arrived until everything is filled, or throws. It
// leaves the descriptor's file position alone.
void SafetensorsFile::read(std::size_t offset, std::size_t length, void* out) const {
    auto* p = static_cast<std::uint8_t*>(out);
    while (length > 0) {
        const ssize_t n =
            ::pread(fd_, p, std::min<std::size_t>(length, std::size_t{1} << 30), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw SafetensorsError(path_ + ": " + std::strerror(errno));
        // The file was cut short since it was opened.
        if (n == 0) throw SafetensorsError(path_ + ": the file ends before its tensors");
        p += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
}

// The reference points into tensors_, which does not change after construction, so it holds for as
// long as this object lives.
const TensorInfo& SafetensorsFile::info(const std::string& name) const {
    const auto it = tensors_.find(name);
    if (it == tensors_.end()) throw SafetensorsError(path_ + ": tensor " + name + " is missing");
    return it->second;
}

std::vector<std::uint8_t> SafetensorsFile::bytes(const std::string& name) const {
    const auto& i = info(name);
    std::vector<std::uint8_t> out(i.end - i.begin);
    if (!out.empty()) read(dataStart_ + i.begin, out.size(), out.data());
    return out;
}

// The buffer is sized from the stored shape; readFloats then compares that shape with the expected
// one and throws if they differ.
std::vector<float> SafetensorsFile::floats(const std::string& name, const std::vector<std::int64_t>& shape) const {
    std::vector<float> out(static_cast<std::size_t>(info(name).elementCount()));
    readFloats(name, shape, out.data());
    return out;
}

void SafetensorsFile::readFloats(const std::string& name, const std::vector<std::int64_t>& shape, float* out) const {
    const auto& i = info(name);
    // The shapes must be identical, not merely equal in element count: [1, 768] does not pass for
    // [768].
    if (i.shape != shape)
        throw SafetensorsError(path_ + ": tensor " + name + " has shape " + shapeText(i.shape) + ", expected " +
                               shapeText(shape));
    const auto n = static_cast<std::size_t>(i.elementCount());
    // An empty tensor has no buffer to read into.
    if (n == 0) return;
    // Stored little-endian like the machines this runs on: single precision is read in place.
    if (i.type == TensorType::F32) {
        read(dataStart_ + i.begin, n * 4, out);
        return;
    }
    // The two-byte types need a temporary copy of the stored bytes beside the output while they
    // are widened.
    const auto raw = bytes(name);
    for (std::size_t k = 0; k < n; ++k) {
        // Low byte first: stored bytes 00 3C become 0x3C00, which is 1.0 in F16, while 80 3F
        // become 0x3F80, which is 1.0 in BF16.
        const auto h = static_cast<std::uint16_t>(raw[2 * k] | (raw[2 * k + 1] << 8));
        out[k] = i.type == TensorType::F16 ? common::halfToFloat(h) : common::bfloat16ToFloat(h);
    }
}

void writeSafetensors(const std::string& path, const std::vector<TensorToWrite>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    nlohmann::json header = nlohmann::json::object();
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::size_t offset = 0;
    for (const auto& t : tensors) {
        // Offsets run on in the order of `tensors`, so the data must be written in that same order
        // below. Tensors of 12 and 8 bytes get [0, 12] and [12, 20].
        header[t.name] = {
            {"dtype", t.typeName}, {"shape", t.shape}, {"data_offsets", {offset, offset + t.data.size()}}};
        offset += t.data.size();
    }
    // Trailing spaces are valid JSON whitespace and count towards the stored length. A header of
    // 61 bytes grows to 64, and the data then starts at byte 72, again a multiple of 8.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw SafetensorsError(path + ": " + std::strerror(errno));
    std::uint8_t len[8];
    std::uint64_t n = text.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<std::uint8_t>(n >> (8 * i));
    out.write(reinterpret_cast<const char*>(len), 8);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& t : tensors)
        out.write(reinterpret_cast<const char*>(t.data.data()), static_cast<std::streamsize>(t.data.size()));
    // Flushing pushes buffered bytes out now, so a late failure such as a full disk shows in the
    // stream state checked next; the destructor would not report it.
    out.flush();
    if (!out) throw SafetensorsError(path + ": write failed");
}

}  // namespace vecseek
