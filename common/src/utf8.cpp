#include "common/utf8.hpp"

namespace common::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The bytes a well-formed sequence may have after the lead byte `lead`
// (second-byte ranges from the Unicode table of well-formed sequences; later
// bytes are always 80..BF). Zero length for a byte that cannot lead.
struct LeadRule {
    std::size_t length;
    unsigned char secondLow, secondHigh;
};

LeadRule ruleFor(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    return {0, 0, 0};
}

// How many bytes from bytes[i] belong to the sequence its lead byte starts:
// the whole sequence when well-formed (`complete`), else the maximal
// subpart that could still have begun one (at least 1).
std::size_t scan(std::string_view bytes, std::size_t i, bool& complete) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const LeadRule rule = ruleFor(at(i));
    complete = false;
    if (rule.length == 0) return 1;
    std::size_t k = 1;
    for (; k < rule.length; ++k) {
        if (i + k >= bytes.size()) return k;
        const unsigned char low = k == 1 ? rule.secondLow : 0x80;
        const unsigned char high = k == 1 ? rule.secondHigh : 0xBF;
        if (at(i + k) < low || at(i + k) > high) return k;
    }
    complete = true;
    return k;
}

}  // namespace

std::size_t sequenceLength(std::string_view bytes, std::size_t i) {
    bool complete = false;
    const std::size_t n = scan(bytes, i, complete);
    return complete ? n : 0;
}

bool isValid(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = sequenceLength(bytes, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string repairPerSequence(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        bool complete = false;
        const std::size_t n = scan(bytes, i, complete);
        if (complete) out.append(bytes.substr(i, n));
        else out.append(kReplacement);
        i += n;
    }
    return out;
}

std::string repairPerByte(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = bytes[i] == '\0' ? 0 : sequenceLength(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            ++i;
        }
    }
    return out;
}

std::string validOrLatin1(std::string_view bytes) {
    if (isValid(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace common::utf8
