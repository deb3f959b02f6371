// The embedding file: a 64-byte header, then unit-length float32 vectors
// (rows padded to a multiple of 8 floats), the word offsets, the UTF-8 words
// and the row numbers sorted by word bytes for binary search. Mapped with
// mmap so a run pays only for the pages it reads. A file cut short or
// rewritten in place while mapped (an install replacing it with `cp`) reads
// as zeros instead of ending the process; the answers are then dropped and
// the embedding behaves as absent, which expansion already takes in stride.
//
//   0  "VXWEMB1\0"   8  u32 dim   12 u32 stride   16 u32 count
//  20  u32 element type (0 float32, 1 float16: half the bytes to scan)
//  24  u64 vectors   32 u64 wordOffsets (count + 1 u32)   40 u64 wordBytes
//  48  u64 sorted (count u32)   56 u64 file size          (little-endian)
//
// Beside it may lie a neighbour-candidate file (scripts/models/lib/
// word_neighbours.cpp writes it at install time): for each of the first N
// rows, the K rows of highest cosine and a bound that no other row exceeds
// beyond rounding. A word with a list is answered by re-scoring those K rows
// with the scan's own arithmetic; the list is trusted only when the tenth best
// clears the bound by kCandidateMargin, far above the few 1e-6 by which two
// float sums of 104 unit-length products can differ, so the answer is always
// the full scan's. Other words, or a list too close to call, are scanned.
//
//   0  "VXWNBR1\0"   8 u32 K   12 u32 N   16 u32 embedding row count
//  24  u64 embedding file size   32 u64 file size
//  64  N records { f32 bound, K u32 rows }
#include "word_embedding.hpp"

#include "text_rules.hpp"

#include "common/dot_kernels.hpp"
#include "common/half_float.hpp"
#include "common/mapped_file.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_map>

namespace scenecue {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'W', 'E', 'M', 'B', '1', '\0'};
constexpr char kCandidateMagic[8] = {'V', 'X', 'W', 'N', 'B', 'R', '1', '\0'};
constexpr std::size_t kHeaderSize = 64;
constexpr float kCandidateMargin = 1e-4f;

template <class T>
T readLE(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // the formats' hosts are little-endian
    return v;
}

// Rows are scored in blocks, the dot-kernel table's.
constexpr std::size_t kBlock = common::kDotBlockRows;

class MappedEmbedding final : public WordEmbedding {
  public:
    static std::unique_ptr<MappedEmbedding> open(const std::filesystem::path& file,
                                                 const std::filesystem::path* candidateFile) {
        common::MappedFile mapped = mapFile(file);
        if (!mapped.isOpen()) return nullptr;
        std::unique_ptr<MappedEmbedding> e(new MappedEmbedding(std::move(mapped)));
        if (!e->validate() || !e->file_.intact()) return nullptr;
        // A missing or mismatched candidate file only means every search scans.
        if (candidateFile) {
            e->candidateFile_ = mapFile(*candidateFile);
            e->candidates_ = {e->candidateFile_.data(), e->candidateFile_.size()};
            if (e->candidates_.base && (!e->validateCandidates() || !e->candidateFile_.intact())) {
                e->candidateFile_.close();
                e->candidates_ = {};
            }
        }
        return e;
    }

    bool contains(std::string_view word) const override { return find(word) >= 0 && file_.intact(); }

    std::vector<std::vector<WordNeighbor>> neighbors(const std::vector<std::string>& words,
                                                     std::size_t count) const override {
        auto result = neighborsOf(words, count, true);
        // Lists read from a changed file may be wrong; the scan is not.
        if (candidates_.base && !candidateFile_.intact()) result = neighborsOf(words, count, false);
        if (!file_.intact()) return std::vector<std::vector<WordNeighbor>>(words.size());
        return result;
    }

    // As neighbors(), optionally without the candidate lists: the full scan.
    std::vector<std::vector<WordNeighbor>> neighborsOf(const std::vector<std::string>& words, std::size_t count,
                                                       bool useCandidates) const {
        std::vector<std::vector<WordNeighbor>> result(words.size());
        std::vector<uint32_t> rows;
        std::vector<std::size_t> slot;
        for (std::size_t i = 0; i < words.size(); ++i) {
            long r = find(words[i]);
            if (r < 0 || count == 0) continue;
            std::vector<Hit> listed;
            if (useCandidates && fromCandidates(static_cast<uint32_t>(r), count, listed)) {
                result[i] = toNeighbors(listed);
                continue;
            }
            rows.push_back(static_cast<uint32_t>(r));
            slot.push_back(i);
        }
        if (rows.empty()) return result;
        auto scanned = scan(rows, count);
        for (std::size_t q = 0; q < rows.size(); ++q) result[slot[q]] = toNeighbors(scanned[q]);
        return result;
    }

  private:
    struct Hit {
        float sim;
        uint32_t row;
    };
    // Best first: higher similarity, then the earlier (more frequent) row.
    static bool better(const Hit& a, const Hit& b) { return a.sim > b.sim || (a.sim == b.sim && a.row < b.row); }

    std::vector<WordNeighbor> toNeighbors(const std::vector<Hit>& hits) const {
        std::vector<WordNeighbor> out;
        for (const auto& h : hits) out.push_back({std::string(word(h.row)), 1.0 - static_cast<double>(h.sim)});
        return out;
    }

    // One row's similarity to `query` exactly as the scan computes it: the
    // kernels sum a row the same way wherever it sits in a block of eight, but
    // a short last block goes to the generic kernel, so the row is scored
    // inside the very block the scan would give it.
    float scoreAsScanned(uint32_t row, const float* query) const {
        uint32_t start = row - row % kBlock;
        std::size_t n = std::min<std::size_t>(kBlock, count_ - start);
        float dots[kBlock];
        common::dotTraits(elementType_).blockDots(storedRow(start), n, &query, 1, stride_, dots);
        return dots[row - start];
    }

    bool fromCandidates(uint32_t row, std::size_t count, std::vector<Hit>& out) const {
        if (!candidates_.base || row >= candidateRows_ || count > candidateCount_) return false;
        const uint8_t* rec = candidates_.base + kHeaderSize + std::size_t(row) * (candidateCount_ + 1) * 4;
        float bound = readLE<float>(rec);
        std::vector<float> query = widened(row);
        std::vector<Hit> hits;
        for (uint32_t j = 0; j < candidateCount_; ++j) {
            uint32_t r = readLE<uint32_t>(rec + 4 + 4 * j);
            if (r >= count_) return false;
            if (r == row || std::any_of(hits.begin(), hits.end(), [&](const Hit& h) { return h.row == r; })) continue;
            float s = scoreAsScanned(r, query.data());
            if (!std::isnan(s)) hits.push_back({s, r});
        }
        std::sort(hits.begin(), hits.end(), better);
        if (hits.size() < count || !(hits[count - 1].sim > bound + kCandidateMargin)) return false;
        hits.resize(count);
        out = std::move(hits);
        return true;
    }

    std::vector<std::vector<Hit>> scan(const std::vector<uint32_t>& rows, std::size_t count) const {
        // Only the vectors are scanned, once for every asked word together;
        // mapping their pages in one call costs less than faulting each.
        auto* first = const_cast<uint8_t*>(base_ + (vectorsOffset_ & ~std::size_t(4095)));
        std::size_t span = static_cast<std::size_t>(count_) * stride_ * elementSize_ + (vectorsOffset_ & 4095);
#ifdef MADV_POPULATE_READ
        if (madvise(first, span, MADV_POPULATE_READ) != 0)
#endif
            madvise(first, span, MADV_WILLNEED);

        std::size_t nq = rows.size();
        std::vector<std::vector<Hit>> best(nq);
        std::vector<std::vector<float>> wide(nq);
        std::vector<const float*> queries(nq);
        for (std::size_t q = 0; q < nq; ++q) {
            wide[q] = widened(rows[q]);
            queries[q] = wide[q].data();
        }
        std::vector<float> dots(nq * kBlock);
        const common::BlockDots blockDots = common::dotTraits(elementType_).blockDots;
        for (uint32_t start = 0; start < count_; start += kBlock) {
            std::size_t n = std::min<std::size_t>(kBlock, count_ - start);
            blockDots(storedRow(start), n, queries.data(), nq, stride_, dots.data());
            for (std::size_t q = 0; q < nq; ++q) {
                auto& b = best[q];
                for (std::size_t i = 0; i < n; ++i) {
                    uint32_t r = start + static_cast<uint32_t>(i);
                    float s = dots[q * n + i];
                    if (r == rows[q] || std::isnan(s)) continue;
                    Hit h{s, r};
                    if (b.size() == count && !better(h, b.back())) continue;
                    b.insert(std::upper_bound(b.begin(), b.end(), h, better), h);
                    if (b.size() > count) b.pop_back();
                }
            }
        }
        return best;
    }

    static common::MappedFile mapFile(const std::filesystem::path& file) {
        int error = 0;
        common::MappedFile mapped = common::MappedFile::open(file.string(), error);
        if (mapped.isOpen() && mapped.size() < kHeaderSize) mapped.close();
        return mapped;
    }

    bool validateCandidates() {
        const uint8_t* c = candidates_.base;
        if (std::memcmp(c, kCandidateMagic, 8) != 0) return false;
        candidateCount_ = readLE<uint32_t>(c + 8);
        candidateRows_ = readLE<uint32_t>(c + 12);
        if (readLE<uint32_t>(c + 16) != count_ || readLE<uint64_t>(c + 24) != size_ ||
            readLE<uint64_t>(c + 32) != candidates_.size || candidateCount_ == 0 || candidateRows_ > count_)
            return false;
        return candidates_.size == kHeaderSize + uint64_t(candidateRows_) * (uint64_t(candidateCount_) + 1) * 4;
    }

    explicit MappedEmbedding(common::MappedFile file)
        : file_(std::move(file)), base_(file_.data()), size_(file_.size()) {}

    bool validate() {
        if (std::memcmp(base_, kMagic, 8) != 0) return false;
        dim_ = readLE<uint32_t>(base_ + 8);
        stride_ = readLE<uint32_t>(base_ + 12);
        count_ = readLE<uint32_t>(base_ + 16);
        uint32_t type = readLE<uint32_t>(base_ + 20);
        if (type >= common::kElementTypeCount) return false;
        elementType_ = static_cast<common::ElementType>(type);
        half_ = elementType_ == common::ElementType::Float16;
        elementSize_ = common::dotTraits(elementType_).elementSize;
        vectorsOffset_ = readLE<uint64_t>(base_ + 24);
        offsetsOffset_ = readLE<uint64_t>(base_ + 32);
        bytesOffset_ = readLE<uint64_t>(base_ + 40);
        sortedOffset_ = readLE<uint64_t>(base_ + 48);
        uint64_t declared = readLE<uint64_t>(base_ + 56);
        if (declared != size_ || dim_ == 0 || stride_ < dim_ || stride_ % 8 != 0 || stride_ > common::kMaxDotStride ||
            count_ == 0)
            return false;
        auto fits = [&](uint64_t off, uint64_t bytes) {
            return off >= kHeaderSize && off <= size_ && bytes <= size_ - off;
        };
        if (vectorsOffset_ % 4 != 0 || offsetsOffset_ % 4 != 0 || sortedOffset_ % 4 != 0) return false;
        if (!fits(vectorsOffset_, uint64_t(count_) * stride_ * elementSize_) ||
            !fits(offsetsOffset_, (uint64_t(count_) + 1) * 4) || !fits(sortedOffset_, uint64_t(count_) * 4) ||
            bytesOffset_ > size_)
            return false;
        uint32_t last = offsetAt(count_);
        if (!fits(bytesOffset_, last)) return false;
        return true;
    }

    uint32_t offsetAt(uint32_t i) const { return readLE<uint32_t>(base_ + offsetsOffset_ + 4ull * i); }

    std::string_view word(uint32_t row) const {
        uint32_t a = offsetAt(row), b = offsetAt(row + 1);
        uint32_t end = offsetAt(count_);
        if (a > b || b > end) return {};
        return {reinterpret_cast<const char*>(base_ + bytesOffset_ + a), b - a};
    }

    const float* vector(uint32_t row) const {
        return reinterpret_cast<const float*>(base_ + vectorsOffset_) + std::size_t(row) * stride_;
    }

    // A row as stored, whatever its element type.
    const void* storedRow(uint32_t row) const {
        return base_ + vectorsOffset_ + std::size_t(row) * stride_ * elementSize_;
    }

    const uint16_t* halfVector(uint32_t row) const {
        return reinterpret_cast<const uint16_t*>(base_ + vectorsOffset_) + std::size_t(row) * stride_;
    }

    std::vector<float> widened(uint32_t row) const {
        if (!half_) return std::vector<float>(vector(row), vector(row) + stride_);
        std::vector<float> v(stride_);
        for (std::size_t i = 0; i < stride_; ++i) v[i] = common::halfToFloat(halfVector(row)[i]);
        return v;
    }

    long find(std::string_view w) const {
        std::string key = canonicalKey(w);
        uint32_t lo = 0, hi = count_;
        while (lo < hi) {
            uint32_t mid = lo + (hi - lo) / 2;
            uint32_t row = readLE<uint32_t>(base_ + sortedOffset_ + 4ull * mid);
            if (row >= count_) return -1;
            int c = word(row).compare(key);
            if (c == 0) return row;
            if (c < 0) lo = mid + 1;
            else hi = mid;
        }
        return -1;
    }

    common::MappedFile file_;
    common::MappedFile candidateFile_;
    const uint8_t* base_;
    std::size_t size_;
    uint32_t dim_ = 0, stride_ = 0, count_ = 0;
    common::ElementType elementType_ = common::ElementType::Float32;
    bool half_ = false;
    std::size_t elementSize_ = 4;
    uint64_t vectorsOffset_ = 0, offsetsOffset_ = 0, bytesOffset_ = 0, sortedOffset_ = 0;
    struct Mapping {
        const uint8_t* base = nullptr;
        std::size_t size = 0;
    } candidates_;
    uint32_t candidateCount_ = 0, candidateRows_ = 0;
};

void putLE32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }
void putLE64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

}  // namespace

std::unique_ptr<WordEmbedding> openWordEmbedding(const std::filesystem::path& file) {
    return MappedEmbedding::open(file, nullptr);
}

std::unique_ptr<WordEmbedding> openWordEmbedding(const std::filesystem::path& file,
                                                 const std::filesystem::path& candidateFile) {
    return MappedEmbedding::open(file, &candidateFile);
}

std::vector<std::vector<WordNeighbor>> scanNeighbors(const WordEmbedding& embedding,
                                                     const std::vector<std::string>& words, std::size_t count) {
    if (auto* m = dynamic_cast<const MappedEmbedding*>(&embedding)) return m->neighborsOf(words, count, false);
    return embedding.neighbors(words, count);
}

void writeWordEmbeddingFile(const std::filesystem::path& file, const std::vector<std::string>& words,
                            const std::vector<std::vector<float>>& vectors) {
    if (words.empty() || words.size() != vectors.size())
        throw std::runtime_error("embedding: words and vectors differ");
    std::size_t dim = vectors[0].size();
    if (dim == 0 || dim > 256) throw std::runtime_error("embedding: vectors must have 1 to 256 values");
    std::size_t stride = (dim + 7) / 8 * 8;
    auto count = static_cast<uint32_t>(words.size());

    std::string vecs, offsets, bytes, sorted;
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (vectors[i].size() != dim) throw std::runtime_error("embedding: vectors of different sizes");
        double n = 0;
        for (float x : vectors[i]) n += double(x) * x;
        n = std::sqrt(n);
        std::vector<float> row(stride, 0.0f);
        for (std::size_t j = 0; j < dim; ++j) row[j] = n > 0 ? static_cast<float>(vectors[i][j] / n) : 0.0f;
        vecs.append(reinterpret_cast<const char*>(row.data()), stride * 4);
        putLE32(offsets, static_cast<uint32_t>(bytes.size()));
        keys.push_back(canonicalKey(words[i]));
        bytes += keys.back();
    }
    putLE32(offsets, static_cast<uint32_t>(bytes.size()));
    std::vector<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
    for (uint32_t r : order) putLE32(sorted, r);
    while (bytes.size() % 4) bytes.push_back('\0');

    uint64_t vectorsOff = kHeaderSize;
    uint64_t offsetsOff = vectorsOff + vecs.size();
    uint64_t sortedOff = offsetsOff + offsets.size();
    uint64_t bytesOff = sortedOff + sorted.size();
    uint64_t total = bytesOff + bytes.size();
    std::string out(kMagic, 8);
    putLE32(out, static_cast<uint32_t>(dim));
    putLE32(out, static_cast<uint32_t>(stride));
    putLE32(out, count);
    putLE32(out, 0);
    putLE64(out, vectorsOff);
    putLE64(out, offsetsOff);
    putLE64(out, bytesOff);
    putLE64(out, sortedOff);
    putLE64(out, total);
    out += vecs;
    out += offsets;
    out += sorted;
    out += bytes;
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f.flush()) throw std::runtime_error("embedding: cannot write " + file.string());
}

}  // namespace scenecue
