// Dispatch, usage, argument rules and the value helpers.
#include "cli.hpp"
#include "errors.hpp"
#include "run_process.hpp"
#include "values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using negdev::Value;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// VX_BIN_DIR must be a string literal set by the build. Tests that start a process run this
// binary; the parser and value tests call the negdev functions directly.
const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";
// Compared for equality with the whole of stderr, final newline included, so a change to the
// wording or the spacing in the program has to be repeated here.
const std::string kUsage =
    "Usage: negdev decode <input-raw> <output-16bit-tiff> <output-preview-png> <output-metadata-json> | "
    "negdev thumbnail <input-image> <max-edge> | negdev metadata <input-image>\n";

}  // namespace

// These lines go through the real program and are refused by argument count or by command name.
// The name is matched with its case, so "Metadata" is as unknown as "--help".
TEST(CommandLine, CommandLinesThatMatchNothingPrintUsage) {
    TempDir dir;
    const std::string f = (dir / "x.dng").string();
    // The counts in the notes include the program path: decode with three files is 1 + 1 + 3 = 5,
    // one short of the smallest accepted form. The full form with temperature, tint and
    // corrections has 9, so a tenth argument is refused.
    const std::vector<std::vector<std::string>> lines = {
        {},
        {"decode", f, f, f},                          // 5 arguments with the program path
        {"decode", f, f, f, f, "1", "2", "{}", "x"},  // 10
        {"metadata"},
        {"metadata", f, f},
        {"Metadata", f},
        {"thumbnail", f},
        {"thumbnail-embedded", f, "160", "x"},
        {"denoise-raster", f, f},
        {"metadata", f, f, f},  // 5 arguments: only denoise-raster is accepted
        {"--help"},
    };
    for (const auto& args : lines) {
        const auto r = runProcess(kNegdev, args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        EXPECT_EQ(r.err, kUsage) << testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << testing::PrintToString(args);
    }
    // Several lines name this path as an output. Its absence shows that nothing was written before
    // the arguments were refused.
    EXPECT_FALSE(std::filesystem::exists(dir / "x.dng"));
}

// The input in.dng is never created, so a program that opened it before checking the corrections
// would report a different error.
TEST(CommandLine, CorrectionsArgumentIsCheckedBeforeDecoding) {
    TempDir dir;
    const std::string f = (dir / "in.dng").string();
    auto decode = [&](const std::string& corrections) {
        return runProcess(kNegdev, {"decode", f, (dir / "w.tif").string(), (dir / "p.jpg").string(),
                                    (dir / "m.json").string(), "5000", "0", corrections});
    };
    // The JSON around the letters takes 6 characters before and 2 after, hence the 8. With 16377
    // letters the text is 16385 bytes, one more than the longest accepted.
    const std::string tooLong = "{\"k\":\"" + std::string(16385 - 8, 'a') + "\"}";
    ASSERT_EQ(tooLong.size(), 16385u);
    // The last two are valid JSON but arrays, even when empty; corrections must be an object.
    for (const std::string& bad : {tooLong, std::string("[1,2]"), std::string("[]")}) {
        const auto r = decode(bad);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "Invalid source correction settings.\n");  // no progress line either
        EXPECT_EQ(r.out, "");
    }
    // Broken JSON and a bare scalar are the JSON reader's own errors.
    for (const std::string& broken : {std::string("{"), std::string("5"), std::string("null"), std::string("")}) {
        const auto r = decode(broken);
        EXPECT_EQ(r.status, 2) << broken;
        // The reader's wording is not fixed here. The checks only require that it is neither of
        // the program's own two messages, ends its line and comes before any progress output.
        EXPECT_NE(r.err, "Invalid source correction settings.\n") << broken;
        EXPECT_NE(r.err, kUsage) << broken;
        EXPECT_THAT(r.err, testing::EndsWith("\n"));
        EXPECT_EQ(r.err.find("VXPROGRESS"), std::string::npos) << broken;
    }
}

TEST(CommandLine, DecodeArguments) {
    // Puts the program name and the command in front, so positions match a real command line. The
    // extras follow as temperature, tint and corrections, in that order.
    auto parse = [](std::vector<std::string> extra) {
        std::vector<std::string> a = {"negdev", "decode", "in.CR3", "out/w.tif", "p.jpg", "m.json"};
        a.insert(a.end(), extra.begin(), extra.end());
        return negdev::parseDecodeArguments(a);
    };
    const auto plain = parse({});
    EXPECT_EQ(plain.input, "in.CR3");
    EXPECT_EQ(plain.tiffOutput, "out/w.tif");
    EXPECT_EQ(plain.previewOutput, "p.jpg");
    EXPECT_EQ(plain.metadataOutput, "m.json");
    EXPECT_FALSE(plain.neutralTemperatureOverride);
    EXPECT_FALSE(plain.neutralTintOverride);
    EXPECT_EQ(plain.corrections, Value::object());

    // Text that is not a number as a whole, here because of letters or a leading space, counts as
    // no override and raises no error.
    EXPECT_FALSE(parse({"abc"}).neutralTemperatureOverride);
    EXPECT_FALSE(parse({" 5000"}).neutralTemperatureOverride);
    EXPECT_EQ(parse({"5000"}).neutralTemperatureOverride, 5000.0f);
    EXPECT_EQ(parse({"5e3"}).neutralTemperatureOverride, 5000.0f);
    // The two overrides are read independently: an unusable temperature does not discard the tint
    // after it.
    const auto both = parse({"x", "-12.5"});
    EXPECT_FALSE(both.neutralTemperatureOverride);
    EXPECT_EQ(both.neutralTintOverride, -12.5f);

    // The accepted side of the length limit: 16376 letters plus 8 characters of JSON make exactly
    // 16384 bytes.
    const std::string exact = "{\"k\":\"" + std::string(16384 - 8, 'a') + "\"}";
    ASSERT_EQ(exact.size(), 16384u);
    EXPECT_EQ(parse({"", "", exact}).corrections["k"].get<std::string>().size(), 16384u - 8);
    const auto object = parse({"", "", R"({"previewOnly":true,"toneProcessVersion":5})"});
    // Compared as JSON values, so the order of the keys and the spacing do not matter.
    EXPECT_EQ(object.corrections, Value({{"previewOnly", true}, {"toneProcessVersion", 5}}));
    try {
        parse({"", "", "[{}]"});
        FAIL();
    } catch (const negdev::NegdevError& e) {
        EXPECT_EQ(e.kind(), negdev::NegdevError::Kind::invalidImage);
    }
}

// The number must use up the whole text, with no white space on either side. Hexadecimal,
// exponents, a leading plus and infinity in any of the listed spellings are accepted.
TEST(ArgumentRules, FloatRule) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, std::optional<float>> cases[] = {
        {"5000", 5000.0f},     {"5e3", 5000.0f},       {"+1.5", 1.5f},        {"-0.25", -0.25f},
        {"0x10", 16.0f},       {".5", 0.5f},           {"INF", inf},          {"-Infinity", -inf},
        {"", std::nullopt},    {" 5", std::nullopt},   {"\t5", std::nullopt}, {"\n5", std::nullopt},
        {"5 ", std::nullopt},  {"5abc", std::nullopt}, {"abc", std::nullopt}, {"1,5", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(negdev::parseFloatArgument(text), expected) << text;
    // NaN is not equal to itself, so it cannot stand in the table above and needs its own check.
    EXPECT_TRUE(std::isnan(*negdev::parseFloatArgument("nan")));
    EXPECT_TRUE(std::isnan(*negdev::parseFloatArgument("NaN")));
    // The view is two bytes long and includes the zero byte. A parser that stopped there, as C
    // string functions do, would accept the 5.
    EXPECT_FALSE(negdev::parseFloatArgument(std::string_view("5\0", 2)));
}

// Decimal digits with an optional sign, over the full signed 64-bit range. One step past either
// end gives no value instead of a clamped one, and "1e3" is refused although the float rule takes
// it.
TEST(ArgumentRules, IntegerRule) {
    // clang-format off
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"160", 160}, {"+300", 300}, {"-5", -5}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
        {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"abc", std::nullopt},
        {"12.5", std::nullopt}, {" 12", std::nullopt}, {"12 ", std::nullopt}, {"1e3", std::nullopt},
    };
    // clang-format on
    for (const auto& [text, expected] : cases) EXPECT_EQ(negdev::parseIntegerArgument(text), expected) << text;
}

TEST(ValueHelpers, CompactDecimal) {
    const std::pair<double, const char*> cases[] = {
        {24, "24"}, {1.25, "1.3"},   {2.8, "2.8"}, {17.96, "18"}, {-0.04, "0"},
        {-3, "-3"}, {-1.25, "-1.3"}, {0, "0"},     {4.45, "4.5"}, {std::nan(""), "nan"},
    };
    for (const auto& [x, expected] : cases) EXPECT_EQ(negdev::compactDecimal(x), expected) << x;
}

TEST(ValueHelpers, IntegerList) {
    using List = std::vector<std::int64_t>;
    // Numeric text is parsed and fractions are cut, so 2.9 gives 2. An element that cannot be read
    // is dropped, which makes the result shorter than the input.
    EXPECT_EQ(negdev::integerList(Value({0, 0, "1", "x", 2.9})), List({0, 0, 1, 2}));
    // Cutting goes towards zero, so -2.9 gives -2 and not -3. 1e300 does not fit 64 bits and is
    // dropped.
    EXPECT_EQ(negdev::integerList(Value({-2.9, true, 1e300})), List({-2, 1}));
    EXPECT_EQ(negdev::integerList(Value::binary({1, 0, 2})), List({1, 0, 2}));
    // Bytes are read as unsigned: 255 must not turn into -1.
    EXPECT_EQ(negdev::integerList(Value::binary({255})), List({255}));
    // A single value that can be read counts as a list of one; objects, other text and null give
    // an empty list.
    EXPECT_EQ(negdev::integerList(Value("7")), List({7}));
    EXPECT_EQ(negdev::integerList(Value(7.9)), List({7}));
    EXPECT_EQ(negdev::integerList(Value({{"a", 1}})), List());
    EXPECT_EQ(negdev::integerList(Value("x")), List());
    EXPECT_EQ(negdev::integerList(nullptr), List());
}

TEST(ValueHelpers, TextAndNumber) {
    EXPECT_EQ(negdev::text(Value("  Canon \n")), "Canon");
    // Trimming has to work on decoded characters, since these spaces take two or three bytes each
    // in UTF-8.
    EXPECT_EQ(negdev::text(Value("\u00a0\u3000Leica\u2028")), "Leica");  // Unicode spaces and separators
    EXPECT_EQ(negdev::text(Value("a b")), "a b");
    EXPECT_FALSE(negdev::text(Value("   ")));
    EXPECT_FALSE(negdev::text(Value(5)));
    EXPECT_FALSE(negdev::text(nullptr));

    EXPECT_EQ(negdev::number(Value("12.5")), 12.5);
    EXPECT_FALSE(negdev::number(Value(" 12.5")));
    EXPECT_FALSE(negdev::number(Value("12.5 ")));
    EXPECT_FALSE(negdev::number(Value("")));
    EXPECT_EQ(negdev::number(Value(true)), 1.0);
    EXPECT_EQ(negdev::number(Value(false)), 0.0);
    EXPECT_EQ(negdev::number(Value(-3)), -3.0);
    // The largest unsigned 64-bit value has no exact double; both sides round to 2^64. Reading it
    // as signed would give -1.
    EXPECT_EQ(negdev::number(Value(18446744073709551615ull)), 18446744073709551615.0);
    // Unlike integerList, number does not look inside an array or binary data, even with a single
    // element.
    EXPECT_FALSE(negdev::number(Value({1})));
    EXPECT_FALSE(negdev::number(Value::binary({1})));
    EXPECT_FALSE(negdev::number(nullptr));
}
