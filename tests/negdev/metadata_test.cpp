// The "metadata" command and the record it prints, run as the host runs it,
// over files generated here; plus the record's rules over property
// dictionaries given directly.
#include "image_fixtures.hpp"
#include "metadata/image_properties_double.hpp"
#include "metadata/metadata.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

using negdev::Value;
using testsupport::runProcess;
using testsupport::TempDir;

namespace {

// The tests named MetadataCommand start this program as a separate process, so they see its real
// exit status and both output streams. Those named MetadataRecord call the library directly.
const std::string kNegdev = std::string(VX_BIN_DIR) + "/negdev";

testsupport::ProcessResult metadataOf(const std::filesystem::path& file) {
    return runProcess(kNegdev, {"metadata", file.string()});
}

// The colour is arbitrary: the tests look at size, depth and tags, not at pixels.
const fixtures::Painter kGrey = fixtures::solid({120, 120, 120});

}  // namespace

// Pins the whole output for a well-tagged JPEG. The make loses its surrounding blanks, and
// DateTimeOriginal is reported although the file also has an Exif.Image.DateTime with another
// value.
TEST(MetadataCommand, JpegWithFullExifPrintsSortedCompactRecord) {
    TempDir dir;
    const auto file = dir / "photo.jpg";
    fixtures::writeJpeg(file, 64, 48, kGrey);
    fixtures::setTags(file, {
                                {"Exif.Image.Make", {Exiv2::asciiString, "  Canon "}},
                                {"Exif.Image.Model", {Exiv2::asciiString, "Canon EOS R5"}},
                                {"Exif.Image.DateTime", {Exiv2::asciiString, "2024:06:01 08:00:00"}},
                                {"Exif.Image.Orientation", {Exiv2::unsignedShort, "1"}},
                                {"Exif.Photo.LensSpecification", {Exiv2::unsignedRational, "24/1 70/1 28/10 28/10"}},
                                {"Exif.Photo.ISOSpeedRatings", {Exiv2::unsignedShort, "400"}},
                                {"Exif.Photo.ExposureTime", {Exiv2::unsignedRational, "1/250"}},
                                {"Exif.Photo.FNumber", {Exiv2::unsignedRational, "28/10"}},
                                {"Exif.Photo.FocalLength", {Exiv2::unsignedRational, "50/1"}},
                                {"Exif.Photo.DateTimeOriginal", {Exiv2::asciiString, "2024:05:01 10:20:30"}},
                            });
    const auto r = metadataOf(file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Compared as text, so key order, spacing and number format all count. 28/10 prints as
    // 2.7999999999999998 because that is the nearest double in 17 digits, while 50/1 prints as
    // plain 50. The slash in the lens text is escaped, the en dash is not, and the equal apertures
    // 28/10 and 28/10 collapse into one f-number.
    EXPECT_EQ(r.out,
              "{\"aperture\":2.7999999999999998,\"bitDepth\":8,\"dateTimeOriginal\":\"2024:05:01 10:20:30\","
              "\"exposureTime\":0.0040000000000000001,\"fileType\":\"JPG\",\"focalLength\":50,\"height\":48,"
              "\"iso\":400,\"lens\":\"24\u201370 mm f\\/2.8\",\"make\":\"Canon\",\"model\":\"Canon EOS R5\","
              "\"monochromeDetection\":\"not-raw\",\"monochromeSource\":false,\"orientation\":1,"
              "\"rawSource\":false,\"sourceBitDepth\":8,\"width\":64}");
}

// A file whose properties can't be read is no error for the command: it exits with 0, prints
// nothing on standard error and gives a record built from the file name alone.
TEST(MetadataCommand, UnreadableFilesGiveTheFiveKeyRecord) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"notes.CR3", "this is text, not a camera file\n",
         R"({"bitDepth":16,"fileType":"CR3 RAW","height":0,"rawSource":true,"width":0})"},
        {"notes.txt", "plain text\n", R"({"bitDepth":8,"fileType":"TXT","height":0,"rawSource":false,"width":0})"},
        {"empty.jpg", "", R"({"bitDepth":8,"fileType":"JPG","height":0,"rawSource":false,"width":0})"},
        {"noextension", "\x89PNG\r\n", R"({"bitDepth":8,"fileType":"","height":0,"rawSource":false,"width":0})"},
    };
    // The extension decides type, depth and RAW flag: "notes.CR3" counts as 16-bit RAW although it
    // holds text, and "noextension" gets an empty type although its bytes start like a PNG.
    for (const auto& c : cases) {
        fixtures::writeFile(dir / c.name, c.bytes);
        const auto r = metadataOf(dir / c.name);
        EXPECT_EQ(r.status, 0) << c.name;
        EXPECT_EQ(r.out, c.expected) << c.name;
        EXPECT_EQ(r.err, "") << c.name;
    }
    // A path that doesn't exist gives the same kind of record as an unreadable file, here with the
    // RAW values of its .dng extension.
    const auto missing = metadataOf(dir / "missing.dng");
    EXPECT_EQ(missing.out, R"({"bitDepth":16,"fileType":"DNG RAW","height":0,"rawSource":true,"width":0})");
}

// Cuts and corrupts real files at several places. Each one must still give exit status 0, an empty
// standard error and a record that parses.
TEST(MetadataCommand, DamagedFilesNeverCrash) {
    TempDir dir;
    const std::string jpeg = fixtures::jpegBytes(64, 48, kGrey);
    fixtures::writeFile(dir / "full.jpg", jpeg);
    fixtures::setTags(dir / "full.jpg", {{"Exif.Image.Make", {Exiv2::asciiString, "Canon"}}});
    // Read back after tagging, so that the damage below also hits an Exif block and not just pixel
    // data.
    const std::string tagged = testsupport::readBytes(dir / "full.jpg");
    fixtures::writeTiff(dir / "full.tif", 32, 16, kGrey);
    const std::string tiff = testsupport::readBytes(dir / "full.tif");
    std::string flipped = tagged;
    // Changes every seventh byte from 20 up to 398 and leaves the length alone. The first 20 bytes
    // survive, so the file still starts as a JPEG; XOR with a non-zero value guarantees that each
    // touched byte differs.
    for (std::size_t i = 20; i < flipped.size() && i < 400; i += 7) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
    const std::pair<std::string, std::string> files[] = {
        {"half.jpg", tagged.substr(0, tagged.size() / 2)},
        {"head.jpg", tagged.substr(0, 30)},
        {"flipped.jpg", flipped},
        {"half.tif", tiff.substr(0, tiff.size() / 2)},
        {"header.tif", tiff.substr(0, 8)},
        {"header.dng", tiff.substr(0, 16)},
    };
    // The 8-byte "header.tif" is a bare TIFF header, so its directory offset points past the end
    // of the file. "header.dng" is cut from the same TIFF but takes the RAW route through its
    // extension.
    for (const auto& [name, bytes] : files) {
        fixtures::writeFile(dir / name, bytes);
        const auto r = metadataOf(dir / name);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        // Output that isn't valid JSON throws here and fails the test.
        const auto record = nlohmann::json::parse(r.out);
        // Only two keys are required, since how much of the rest can still be read depends on the
        // damage.
        EXPECT_TRUE(record.contains("width") && record.contains("fileType")) << name << ": " << r.out;
    }
}

// Without a DateTimeOriginal tag, the date comes from the TIFF DateTime.
TEST(MetadataCommand, TiffReportsItsDepthAndDateFallsBackToTiffDateTime) {
    TempDir dir;
    const auto file = dir / "scan.tiff";
    fixtures::writeTiff(file, 30, 20, kGrey);
    fixtures::setTags(file, {{"Exif.Image.DateTime", {Exiv2::asciiString, "2023:01:02 03:04:05"}},
                             {"Exif.Image.Orientation", {Exiv2::unsignedShort, "6"}}});
    const auto record = nlohmann::json::parse(metadataOf(file).out);
    EXPECT_EQ(record["fileType"], "TIFF");
    // Orientation 6 stands for a quarter turn, yet width and height are reported as stored, 30 x
    // 20, and not swapped.
    EXPECT_EQ(record["width"], 30);
    EXPECT_EQ(record["height"], 20);
    EXPECT_EQ(record["bitDepth"], 8);
    EXPECT_EQ(record["dateTimeOriginal"], "2023:01:02 03:04:05");
    EXPECT_EQ(record["orientation"], 6);
}

// Checks which evidence decides, on real DNG files. Equal plane colours mean monochrome even
// beside a mixed pattern; with no plane tag the pattern decides; the model name "M Monochrom"
// overrides a colour layout. A pattern of only two equal entries is not enough and counts as
// colour.
TEST(MetadataCommand, DngSensorLayoutDecidesMonochrome) {
    TempDir dir;
    struct Case {
        std::string model;
        // These go straight into DngOptions, where an empty list leaves the tag out of the file.
        std::vector<std::uint8_t> planes, pattern;
        bool mono;
        std::string detection;
    } cases[] = {
        {"Sensor One", {1, 1, 1}, {0, 1, 1, 2}, true, "single-cfa-plane"},
        {"Sensor One", {0, 1, 2}, {0, 1, 1, 2}, false, "color-filter-array"},
        {"Sensor One", {}, {1, 1, 1, 1}, true, "single-cfa-pattern"},
        {"Sensor One", {}, {1, 1}, false, "color-filter-array"},
        {"M Monochrom", {0, 1, 2}, {0, 1, 1, 2}, true, "camera-model"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The counter gives each case its own file. The upper-case extension also shows that the
        // type lookup ignores case, as "DNG RAW" is expected below.
        const auto file = dir / ("sensor" + std::to_string(n++) + ".DNG");
        fixtures::DngOptions o;
        o.model = c.model;
        o.planeColor = c.planes;
        o.cfaPattern = c.pattern;
        fixtures::writeDng(file, o);
        const auto r = metadataOf(file);
        // Stops the test on a failed run, because the output would then be of no use to the
        // parser.
        ASSERT_EQ(r.status, 0);
        const auto record = nlohmann::json::parse(r.out);
        EXPECT_EQ(record["monochromeSource"], c.mono) << r.out;
        EXPECT_EQ(record["monochromeDetection"], c.detection) << r.out;
        EXPECT_EQ(record["fileType"], "DNG RAW");
        EXPECT_EQ(record["rawSource"], true);
        EXPECT_EQ(record["bitDepth"], 16);
        EXPECT_EQ(record["make"], "Synthetic");
    }
}

// The record's rules over property dictionaries as the reader hands them over.
namespace {

// Builds a record without any file: the name supplies only the extension, and the properties come
// from a fixed source. A width and height of 0 mean that no rendered size is known, so the sizes
// in the properties apply.
nlohmann::json recordFor(const std::string& name, Value properties, std::int64_t w = 0, std::int64_t h = 0) {
    return negdev::imageMetadata(name, w, h, negdev::FixedImagePropertySource(std::move(properties)));
}

}  // namespace

// Property values may arrive as numbers, texts or arrays. For ISO the first entry that reads as a
// number wins, even 0, so {0, 400} gives 0 and {"x", "200"} gives 200. Values that aren't finite
// are dropped, and so is a sub-dictionary of the wrong type.
TEST(MetadataRecord, KeysFromLooselyTypedProperties) {
    const Value bytes0101 = Value::binary({1, 1, 1, 1});
    // In the lens cases, focal lengths 24 and 24.04 differ by less than 0.05 and print as "24 mm",
    // while 3.5 and 5.6 print as a range. The first lens entry present is final: an unusable text
    // in {Exif} gives no lens at all, even with good values in {DNG}.
    struct Case {
        const char* what;
        Value properties;
        const char* key;
        Value expected;  // null: key absent
    } cases[] = {
        {"iso first number even 0", {{"{Exif}", {{"ISOSpeedRatings", {0, 400}}}}}, "iso", 0.0},
        {"iso empty array", {{"{Exif}", {{"ISOSpeedRatings", Value::array()}}}}, "iso", nullptr},
        {"iso text", {{"{Exif}", {{"ISOSpeedRatings", "800"}}}}, "iso", 800.0},
        {"iso skips texts", {{"{Exif}", {{"ISOSpeedRatings", {"x", "200"}}}}}, "iso", 200.0},
        {"iso non-finite left out", {{"{Exif}", {{"ISOSpeedRatings", "nan"}}}}, "iso", nullptr},
        {"exposure non-finite left out", {{"{Exif}", {{"ExposureTime", "inf"}}}}, "exposureTime", nullptr},
        {"lens model wins",
         {{"{Exif}", {{"LensModel", " RF50 "}, {"LensSpecification", {50, 50, 1.2, 1.2}}}}},
         "lens",
         "RF50"},
        {"aux lens model", {{"{ExifAux}", {{"LensModel", "XF23"}}}}, "lens", "XF23"},
        {"lens info within 0.05", {{"{Exif}", {{"LensSpecification", {24, 24.04, 2.8, 2.8}}}}}, "lens", "24 mm f/2.8"},
        {"zoom with variable aperture",
         {{"{ExifAux}", {{"LensInfo", {18, 55, 3.5, 5.6}}}}},
         "lens",
         "18\u201355 mm f/3.5\u20135.6"},
        {"no aperture", {{"{DNG}", {{"LensInfo", {35, 35, 0, 0}}}}}, "lens", "35 mm"},
        {"first present lens info even if unusable",
         {{"{Exif}", {{"LensSpecification", "24-70"}}}, {"{DNG}", {{"LensInfo", {50, 50, 1.4, 1.4}}}}},
         "lens",
         nullptr},
        {"lens info too short", {{"{Exif}", {{"LensSpecification", {50, 50, 1.4}}}}}, "lens", nullptr},
        {"make trimmed", {{"{TIFF}", {{"Make", "  Canon \n"}}}}, "make", "Canon"},
        {"blank model absent", {{"{TIFF}", {{"Model", "   "}}}}, "model", nullptr},
        {"date falls back",
         {{"{TIFF}", {{"DateTime", "2024:01:01 00:00:00"}}}},
         "dateTimeOriginal",
         "2024:01:01 00:00:00"},
        {"sub-dictionary of wrong type", {{"{Exif}", "oops"}}, "iso", nullptr},
        {"depth text", {{"Depth", "12"}}, "sourceBitDepth", 12},
        {"absurd depth falls back", {{"Depth", 1e300}}, "sourceBitDepth", 8},
        {"absurd width is 0", {{"PixelWidth", "1e40"}}, "width", 0},
        {"orientation", {{"Orientation", 6}}, "orientation", 6.0},
    };
    // The .jpg name matters for the fallback: an absurd depth of 1e300 turns into the 8 bits of a
    // file that isn't RAW.
    for (const auto& c : cases) {
        const auto record = recordFor("x.jpg", c.properties);
        // The key itself has to be missing; a key present with a null value would fail.
        if (c.expected.is_null()) {
            EXPECT_FALSE(record.contains(c.key)) << c.what << ": " << record.dump();
        } else {
            // The null default turns a missing key into a readable mismatch instead of an
            // exception. JSON numbers compare by value, so 6 equals 6.0.
            EXPECT_EQ(record.value(c.key, Value()), c.expected) << c.what << ": " << record.dump();
        }
    }
}

// Three sources of size and depth compete. A rendered size given by the caller beats the pixel
// size in the properties, and bitDepth stays 16 for RAW whatever the sensor's own depth is.
TEST(MetadataRecord, RawFilesAndRenderedSize) {
    const Value properties = {{"PixelWidth", 6024}, {"PixelHeight", 4020}, {"Depth", 14}};
    auto record = recordFor("IMG_1.CR3", properties, 6000, 4000);
    EXPECT_EQ(record["width"], 6000);
    EXPECT_EQ(record["height"], 4000);
    EXPECT_EQ(record["bitDepth"], 16);
    EXPECT_EQ(record["sourceBitDepth"], 14);
    EXPECT_EQ(record["fileType"], "CR3 RAW");
    // With no rendered size the properties supply 6024 x 4020, and with no Depth entry the source
    // depth falls back to the RAW default of 16.
    record = recordFor("IMG_1.CR3", {{"PixelWidth", 6024}, {"PixelHeight", 4020}});
    EXPECT_EQ(record["width"], 6024);
    EXPECT_EQ(record["height"], 4020);
    EXPECT_EQ(record["sourceBitDepth"], 16);

    // Unreadable: rendered size kept as given, exactly five keys.
    const auto unreadable = negdev::imageMetadata("a.nef", 0, 0, negdev::FixedImagePropertySource(std::nullopt));
    EXPECT_EQ(unreadable.dump(), R"({"bitDepth":16,"fileType":"NEF RAW","height":0,"rawSource":true,"width":0})");
    // Properties that are an array instead of a dictionary count as unreadable. The sizes 7 and 9
    // come from the caller and are kept.
    const auto notDictionary = negdev::imageMetadata("a.png", 7, 9, negdev::FixedImagePropertySource(Value::array()));
    EXPECT_EQ(notDictionary.dump(), R"({"bitDepth":8,"fileType":"PNG","height":9,"rawSource":false,"width":7})");
}

// Calls the rule directly, which allows inputs that a generated DNG can't easily hold, such as a
// "DNG" key without braces or CFA values at the top level. An empty plane list counts as absent
// and leaves the decision to the pattern.
TEST(MetadataRecord, MonochromeDetection) {
    struct Case {
        Value properties;
        std::string make, model;
        // raw is an argument, while mono is an expected result. When raw is false the answer is
        // "not-raw", even for a monochrome camera model.
        bool raw, mono;
        std::string detection;
    } cases[] = {
        {Value::object(), "Leica", "M Monochrom", false, false, "not-raw"},
        {Value::object(), "Leica", "M Monochrom", true, true, "camera-model"},
        {Value::object(), "X", "B&W Sensor Cam", true, true, "camera-model"},
        {{{"{DNG}", {{"CFAPlaneColor", {1, 1, 1}}}}}, "", "", true, true, "single-cfa-plane"},
        {{{"DNG", {{"CFAPattern", Value::binary({1, 1, 1, 1})}}}}, "", "", true, true, "single-cfa-pattern"},
        {{{"CFAPattern", {0, 1, 1, 2}}}, "", "", true, false, "color-filter-array"},
        // The DNG dictionary's own value wins over the top level.
        {{{"{DNG}", {{"CFAPattern", {0, 1, 1, 2}}}}, {"CFAPattern", {1, 1, 1, 1}}},
         "",
         "",
         true,
         false,
         "color-filter-array"},
        {{{"CFAPlaneColor", Value::array()}, {"CFAPattern", {2, 2, 2, 2}}}, "", "", true, true, "single-cfa-pattern"},
        {Value::object(), "", "", true, false, "color-filter-array"},
    };
    for (const auto& c : cases) {
        // An empty property set with no telling model name ends at "color-filter-array", the
        // answer when nothing points to monochrome.
        const auto [mono, detection] = negdev::monochromeDetection(c.properties, c.make, c.model, c.raw);
        EXPECT_EQ(mono, c.mono) << c.properties.dump();
        EXPECT_EQ(detection, c.detection) << c.properties.dump();
    }
}

// Each bad tag may cost only its own key. Model, exposure time, aperture, lens and orientation
// disappear from the record, while the rest is still reported and the exit status stays 0.
TEST(MetadataCommand, HostileTagValuesDegradeToMissingKeys) {
    TempDir dir;
    const auto file = dir / "hostile.jpg";
    fixtures::writeJpeg(file, 16, 16, kGrey);
    std::string manyIsos;
    // The blank goes before every entry but the first, giving 20000 values. At two bytes each they
    // take 40000 bytes, which still fits into the 64 KB limit of a JPEG segment.
    for (int i = 0; i < 20000; ++i) manyIsos += i == 0 ? "100" : " 100";
    fixtures::setTags(file, {
                                {"Exif.Image.Make", {Exiv2::asciiString, "Caf\xE9"}},  // Latin-1, not UTF-8
                                {"Exif.Image.Model", {Exiv2::unsignedShort, "5"}},     // number where a text belongs
                                {"Exif.Photo.ExposureTime", {Exiv2::unsignedRational, "1/0"}},  // division by zero
                                {"Exif.Photo.FNumber", {Exiv2::asciiString, "abc"}},  // text that is no number
                                {"Exif.Photo.FocalLength", {Exiv2::signedRational, "-35/1"}},
                                {"Exif.Photo.ISOSpeedRatings", {Exiv2::unsignedShort, manyIsos}},  // huge count
                                {"Exif.Photo.LensSpecification", {Exiv2::undefined, "1 2 3 4"}},  // bytes, not an array
                                {"Exif.Image.Orientation", {Exiv2::asciiString, "up"}},
                            });
    const auto r = metadataOf(file);
    ASSERT_EQ(r.status, 0) << r.err;
    // The Latin-1 byte E9 comes out as a proper UTF-8 "é", the negative focal length keeps its
    // sign, and the huge ISO list is reduced to its first value, 100.
    EXPECT_EQ(r.out,
              "{\"bitDepth\":8,\"fileType\":\"JPG\",\"focalLength\":-35,\"height\":16,\"iso\":100,"
              "\"make\":\"Caf\u00e9\",\"monochromeDetection\":\"not-raw\",\"monochromeSource\":false,"
              "\"rawSource\":false,\"sourceBitDepth\":8,\"width\":16}");
}
