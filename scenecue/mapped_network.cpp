/*
 * Builds an OpenCV network from a file made of a text header and raw float weights, with the
 * weight matrices pointing into the mapped file. The header's first line gives the layer count and
 * the position and size of the weights, which are checked against the file before any layer is
 * read. The layer lines are then taken in one pass, each naming its inputs by the numbers of
 * earlier lines, while two parallel lists keep the OpenCV id and channel count of each line. A
 * header that breaks these rules ends in MappedNetworkError. The mapping has to outlive the
 * network and any copy that shares its weights.
 */
#include "mapped_network.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scenecue {

namespace {

// Limits far above ISNet's and far below what could exhaust memory or
// overflow a size computation.
constexpr std::size_t kMaxLayers = 100000;
constexpr int kMaxChannels = 1 << 16;
constexpr int kMaxKernel = 15;
constexpr int kMaxSide = 1 << 14;

[[noreturn]] void malformed(const std::string& what) { throw MappedNetworkError("malformed network file: " + what); }

std::shared_ptr<const void> mapFile(const std::filesystem::path& file, std::size_t& size) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw MappedNetworkError("cannot open " + file.string() + ": " + std::strerror(errno));
    struct stat st {};
    // An empty file is refused here because mmap does not accept a length of zero.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        ::close(fd);
        throw MappedNetworkError("cannot read " + file.string());
    }
    size = static_cast<std::size_t>(st.st_size);
    // Writable private pages: should a layer ever adjust its weights in place,
    // it changes a copy, never the file.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (p == MAP_FAILED) throw MappedNetworkError("cannot map " + file.string() + ": " + std::strerror(errno));
    // The deleter keeps its own copy of the length, which munmap needs when the last owner lets
    // go, long after the caller's variable is gone.
    return std::shared_ptr<const void>(p, [size](const void* q) { munmap(const_cast<void*>(q), size); });
}

// One header line split into its words, read as numbers on demand.
class Line {
  public:
    // The words are views into the mapped text and are valid only as long as it is. Repeated
    // spaces give no empty words.
    explicit Line(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == ' ') ++i;
            std::size_t j = i;
            while (j < text.size() && text[j] != ' ') ++j;
            if (j > i) words_.push_back(text.substr(i, j - i));
            i = j;
        }
    }
    std::size_t size() const { return words_.size(); }
    std::string_view word(std::size_t i) const {
        if (i >= words_.size()) malformed("a line is too short");
        return words_[i];
    }
    // The whole word has to be a decimal number within lo...hi, both included: "12x" is refused
    // because parsing stops before its end. Callers rely on this range when they cast to a
    // narrower type or use the result as an index.
    int64_t number(std::size_t i, int64_t lo, int64_t hi) const {
        auto w = word(i);
        int64_t v = 0;
        auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec != std::errc() || end != w.data() + w.size() || v < lo || v > hi)
            malformed("the number '" + std::string(w) + "' is out of range");
        return v;
    }

  private:
    std::vector<std::string_view> words_;
};

}  // namespace

MappedNetwork readMappedNetwork(const std::filesystem::path& file) {
    MappedNetwork out;
    std::size_t size = 0;
    out.mapping = mapFile(file, size);
    const char* base = static_cast<const char*>(out.mapping.get());

    // The mapped text has no terminating zero, so each search is bounded by `limit`. The result is
    // an offset from the start of the file, not from `from`.
    auto lineEnd = [&](std::size_t from, std::size_t limit) {
        const void* nl = std::memchr(base + from, '\n', limit - from);
        if (!nl) malformed("a header line has no end");
        return static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    };
    std::size_t pos = lineEnd(0, std::min<std::size_t>(size, 256));
    Line head(std::string_view(base, pos));
    if (head.word(0) != "vxnet" || head.word(1) != "1") malformed("not a version 1 network file");
    const auto layers = static_cast<std::size_t>(head.number(2, 2, kMaxLayers));
    const auto dataAt = static_cast<std::size_t>(head.number(3, 1, static_cast<int64_t>(size)));
    const auto dataBytes = static_cast<std::size_t>(head.number(4, 0, static_cast<int64_t>(size)));
    // The weights have to reach exactly to the end of the file: with 10304 bytes and weights at
    // 320, the header must state 9984. A mapping starts on a page boundary, so an offset divisible
    // by 64 also gives an address aligned for floats.
    if (dataAt % 64 != 0 || size - dataAt != dataBytes) malformed("the weights do not fill the file");
    float* data = reinterpret_cast<float*>(const_cast<char*>(base) + dataAt);

    // A blob of `count` floats at a 64-byte-aligned byte offset into the weights.
    auto blob = [&](const Line& l, std::size_t i, std::vector<int> shape) {
        auto at = static_cast<std::size_t>(l.number(i, 0, static_cast<int64_t>(dataBytes)));
        std::size_t count = 1;
        // The limits on channels and kernel keep this product at or below 65536 x 65536 x 15 x 15,
        // about 9.7e11, which a 64-bit size holds without wrapping.
        for (int d : shape) count *= static_cast<std::size_t>(d);
        // `at` is at most dataBytes, so the subtraction cannot go below zero, and dividing the
        // remainder avoids multiplying an unchecked count. With 9984 bytes of weights, an offset
        // of 9600 leaves 384 bytes, room for 96 floats.
        if (at % 64 != 0 || count > (dataBytes - at) / sizeof(float)) malformed("a weight lies outside the file");
        // A matrix made over existing memory neither copies nor frees it; the mapping stays the
        // owner.
        return cv::Mat(static_cast<int>(shape.size()), shape.data(), CV_32F, data + at / sizeof(float));
    };

    cv::dnn::Net& net = out.net;
    net.setInputsNames({"input"});
    std::vector<int> ids{0};  // header line number -> OpenCV layer id; line 0 is the input
    std::vector<int> channels;
    pos += 1;
    for (std::size_t n = 0; n < layers; ++n) {
        if (pos >= dataAt) malformed("the header is shorter than its layer count");
        // Bounded by the start of the weights, so that a byte equal to a newline among the floats
        // is not taken for a line end.
        std::size_t end = lineEnd(pos, dataAt);
        Line l(std::string_view(base + pos, end - pos));
        pos = end + 1;
        const auto kind = l.word(0);
        if (n == 0) {
            if (kind != "input") malformed("the first layer is not the input");
            // The input adds no layer, since id 0 already stands in `ids`; only its channel count
            // is recorded, so that both lists are indexed by line number. Its two sides are
            // checked for range and not stored.
            channels.push_back(static_cast<int>(l.number(1, 1, kMaxChannels)));
            l.number(2, 1, kMaxSide);
            l.number(3, 1, kMaxSide);
            continue;
        }
        // The upper bound n - 1 refuses a layer that names itself or a later one. This keeps the
        // graph free of cycles and the lookups in `ids` and `channels` within bounds.
        auto in = [&](std::size_t i) { return static_cast<std::size_t>(l.number(i, 0, static_cast<int64_t>(n) - 1)); };
        cv::dnn::LayerParams p;
        // The last line's layer takes the name callers ask for, whatever its kind.
        p.name = n + 1 == layers ? "output" : "l" + std::to_string(n);
        std::vector<std::size_t> inputs;
        int outChannels = 0;
        if (kind == "conv") {
            inputs = {in(1)};
            const int oc = static_cast<int>(l.number(2, 1, kMaxChannels));
            const int ic = static_cast<int>(l.number(3, 1, kMaxChannels));
            const int k = static_cast<int>(l.number(4, 1, kMaxKernel));
            if (ic != channels[inputs[0]]) malformed("a convolution's input channels do not match");
            p.type = "Convolution";
            p.set("kernel_size", k);
            p.set("stride", static_cast<int>(l.number(5, 1, kMaxKernel)));
            p.set("pad", static_cast<int>(l.number(6, 0, 64)));
            p.set("dilation", static_cast<int>(l.number(7, 1, 64)));
            p.set("num_output", oc);
            p.set("bias_term", true);
            p.set("group", 1);
            // Weights first, then one bias per output channel. For 3 input and 64 output channels
            // with a 3 x 3 kernel the first blob holds 64 x 3 x 3 x 3 = 1728 floats.
            p.blobs = {blob(l, 8, {oc, ic, k, k}), blob(l, 9, {oc, 1})};
            outChannels = oc;
        } else if (kind == "relu" || kind == "sigmoid") {
            inputs = {in(1)};
            p.type = kind == "relu" ? "ReLU" : "Sigmoid";
        } else if (kind == "maxpool") {
            inputs = {in(1)};
            p.type = "Pooling";
            p.set("pool", "max");
            p.set("kernel_size", static_cast<int>(l.number(2, 1, kMaxKernel)));
            p.set("stride", static_cast<int>(l.number(3, 1, kMaxKernel)));
            // Rounds the output size up: a side of 5 with kernel 2 and stride 2 gives 3, not 2.
            // Later layers that join this output with another depend on the sizes agreeing.
            p.set("ceil_mode", true);
        } else if (kind == "resize") {
            inputs = {in(1)};
            p.type = "Resize";
            p.set("interpolation", "opencv_linear");  // bilinear with half-pixel centres
            p.set("height", static_cast<int>(l.number(2, 1, kMaxSide)));
            p.set("width", static_cast<int>(l.number(3, 1, kMaxSide)));
        } else if (kind == "concat") {
            const auto count = static_cast<std::size_t>(l.number(1, 2, 64));
            for (std::size_t i = 0; i < count; ++i) {
                inputs.push_back(in(2 + i));
                // Joining along axis 1 adds the channels up, so inputs of 64 and 128 give 192.
                outChannels += channels[inputs.back()];
            }
            p.type = "Concat";
            p.set("axis", 1);
        } else if (kind == "add") {
            inputs = {in(1), in(2)};
            if (channels[inputs[0]] != channels[inputs[1]]) malformed("an addition's channels do not match");
            p.type = "Eltwise";
            p.set("operation", "sum");
        } else {
            malformed("unknown layer '" + std::string(kind) + "'");
        }
        // Zero marks the kinds that leave the channel count alone; they take over that of their
        // first input.
        if (outChannels == 0) outChannels = channels[inputs[0]];
        const int id = net.addLayer(p.name, p.type, p);
        // The position in `inputs` becomes the input slot, so a concat joins its inputs in the
        // order the line lists them.
        for (std::size_t i = 0; i < inputs.size(); ++i) net.connect(ids[inputs[i]], 0, id, static_cast<int>(i));
        ids.push_back(id);
        channels.push_back(outChannels);
    }
    if (ids.size() != layers) malformed("the header is shorter than its layer count");
    return out;
}

}  // namespace scenecue
