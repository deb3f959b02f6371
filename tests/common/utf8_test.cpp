// The UTF-8 variants against each other on the ill-formed cases that tell
// them apart, and the per-sequence repair against the two libraries whose
// replies it stands in for (ICU's U8_NEXT, nlohmann's "replace" dump).
#include <unicode/utf8.h>

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"

namespace {

using namespace common::utf8;
const std::string R = "\xEF\xBF\xBD";

TEST(Utf8, VariantsOnIllFormedText) {
    struct Case {
        std::string in;
        bool valid;
        // The expected results differ in how much one mark replaces. For E2 82, a sequence cut off
        // after two bytes, perSequence has one mark, perByte has two, and latin1 turns each byte
        // into a character of its own. perByte also marks a NUL, so it can change text that
        // isValid accepts.
        std::string perSequence, perByte, latin1;
    };
    const Case cases[] = {
        {"caf\xC3\xA9 \xF0\x9F\x93\xB7", true, "caf\xC3\xA9 \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xF0\x9F\x93\xB7",
         "caf\xC3\xA9 \xF0\x9F\x93\xB7"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3), "a" + R + "b", std::string("a\0b", 3)},
        {"caf\xE9", false, "caf" + R, "caf" + R, "caf\xC3\xA9"},
        {"\xE2\x82", false, R, R + R, "\xC3\xA2\xC2\x82"},  // truncated
        {"\xE2\x82x", false, R + "x", R + R + "x", "\xC3\xA2\xC2\x82x"},
        {"\xED\xA0\x80", false, R + R + R, R + R + R, "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
        {"\xC0\xAF", false, R + R, R + R, "\xC3\x80\xC2\xAF"},                      // overlong
        {"\xF4\x90\x80\x80", false, R + R + R + R, R + R + R + R, "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},
        {"\xF0\x9F\x93", false, R, R + R + R, "\xC3\xB0\xC2\x9F\xC2\x93"},
        {"\x80\xBF\xF5\xFF", false, R + R + R + R, R + R + R + R, "\xC2\x80\xC2\xBF\xC3\xB5\xC3\xBF"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isValid(c.in), c.valid) << c.in;
        EXPECT_EQ(repairPerSequence(c.in), c.perSequence) << c.in;
        EXPECT_EQ(repairPerByte(c.in), c.perByte) << c.in;
        EXPECT_EQ(validOrLatin1(c.in), c.latin1) << c.in;
        EXPECT_TRUE(isValid(repairPerSequence(c.in)) && isValid(repairPerByte(c.in)) && isValid(validOrLatin1(c.in)));
    }
}

// U8_NEXT itself moves i past one character or one ill-formed piece, and sets c negative for the
// latter. That is why the loop header has no step and why start is kept: good bytes are copied
// from the input unchanged.
std::string icuRepair(const std::string& bytes) {
    std::string out;
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto len = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < len;) {
        const int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, len, c);
        if (c < 0) out += R;
        else out.append(bytes, static_cast<size_t>(start), static_cast<size_t>(i - start));
    }
    return out;
}

// The dump puts in the replacement marks but also adds quotes and escapes; parsing it again takes
// those off, leaving plain text to compare. The default error handler would throw on ill-formed
// input.
std::string nlohmannRepair(const std::string& bytes) {
    return nlohmann::json::parse(nlohmann::json(bytes).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        .get<std::string>();
}

void expectSameRepairs(const std::string& in) {
    const std::string ours = repairPerSequence(in);
    ASSERT_EQ(ours, icuRepair(in)) << testing::PrintToString(in);
    ASSERT_EQ(ours, nlohmannRepair(in)) << testing::PrintToString(in);
    // Repair must leave valid text alone and change everything else, so equality with the input
    // has to agree with isValid.
    ASSERT_EQ(isValid(in), ours == in);
}

TEST(Utf8, PerSequenceRepairMatchesIcuAndNlohmann) {
    // Every lead byte with every second byte, and then a third and a fourth
    // from the bytes where the ranges change.
    const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                   0xC1, 0xC2, 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            expectSameRepairs(std::string{char(a), char(b)});
            // Leads below E0 start sequences of two bytes at most, so a third byte would only
            // begin a new one. The 32 leads from E0 up give 32 * 256 * 20 = 163840 three-byte
            // inputs.
            if (a < 0xE0) continue;
            for (unsigned char c : edges) {
                expectSameRepairs(std::string{char(a), char(b), char(c)});
                if (a >= 0xF0) expectSameRepairs(std::string{char(a), char(b), char(c), char(0x80)});
            }
        }
    }
    std::mt19937 random(7);
    for (int n = 0; n < 20000; ++n) {
        std::string s(random() % 12, '\0');
        // Values run from 0x7F to 0xFF, so nearly every byte is a lead, a continuation or invalid.
        // Lengths run from 0 to 11, which includes the empty string, and the fixed seed repeats
        // the same inputs on each run.
        for (char& ch : s) ch = static_cast<char>(0x7F + random() % 0x81);
        expectSameRepairs(s);
    }
}

}  // namespace
