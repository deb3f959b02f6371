// The encoders: agreement with the PyTorch reference, weight types, lazy
// loading and healing, output size checks and the checkpoint converter.
#include "daemon_session.hpp"
#include "run_process.hpp"
#include "runtime.hpp"
#include "safetensors_file.hpp"
#include "siglip_model.hpp"
#include "tiny_model.hpp"

#include "common/io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vecseek_test::DaemonSession;

namespace {

// Compares the largest single difference with a bound that grows with the output. If the largest
// wanted value is 0.5 the bound is 2e-5; if it is 10 the bound is 2e-4. A size mismatch ends this
// helper, not the calling test.
void expectClose(const std::vector<float>& got, const nlohmann::json& want) {
    ASSERT_EQ(got.size(), want.size());
    double maxDiff = 0, maxAbs = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        maxDiff = std::max(maxDiff, std::abs(got[i] - want[i].get<double>()));
        maxAbs = std::max(maxAbs, std::abs(want[i].get<double>()));
    }
    EXPECT_GT(maxAbs, 1e-3);  // not a degenerate output
    EXPECT_LT(maxDiff, 2e-5 * std::max(1.0, maxAbs)) << "largest difference " << maxDiff;
}

TEST(VecseekModel, MatchesReferenceForwardPass) {
    // The reference values belong to the default tiny model and the golden picture that
    // vecseek_fixture_writer writes out. Changing either of them means golden.json has to be
    // produced again.
    const auto golden =
        nlohmann::json::parse(common::readFile(std::string(VX_SOURCE_DIR) + "/tests/vecseek/golden/golden.json"));
    const std::string dir = vecseek_test::sharedModelDir();
    auto vision = vecseek::VisionTower::load(dir + "/compiled/image.safetensors");
    const auto px = vecseek_test::goldenPicture();
    expectClose(vision->embed(px.data()), golden["image"]);
    // Buffers are reused across requests: a second pass gives the same answer.
    expectClose(vision->embed(px.data()), golden["image"]);

    auto text = vecseek::TextTower::load(dir + "/compiled/text.safetensors");
    for (const auto& c : golden["text"]) {
        // The ids come from the golden file, so the tokenizer plays no part here. embed gets a
        // bare pointer, so each entry must hold as many ids as the tower reads.
        const auto ids = c["ids"].get<std::vector<std::int32_t>>();
        expectClose(text->embed(ids.data()), c["output"]);
    }
}

TEST(VecseekModel, HalfAndBfloat16WeightsGiveTheSameReplies) {
    testsupport::TempDir dir;
    const std::string picture = (dir / "p.ppm").string();
    // Four pixels of three bytes. The length 12 is passed explicitly because one of the bytes is
    // zero and would otherwise end the string.
    testsupport::writeBytes(picture,
                            "P6 2 2 255\n" + std::string("\x10\x80\xf0\x00\xff\x20\x55\x66\x77\x01\x02\x03", 12));
    std::vector<std::string> replies;
    for (const std::string type : {"F32", "F16", "BF16"}) {
        const fs::path m = dir / type;
        fs::create_directories(m);
        // The same tokenizer goes into each folder, which leaves the weight type as the one
        // difference between the three daemons.
        fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", m / "spiece.model");
        vecseek_test::TinyModelOptions o;
        o.typeName = type;
        vecseek_test::writeTinyModel(m.string(), o);
        DaemonSession d(m.string());
        replies.push_back(d.request(R"({"id":1,"type":"text","query":"a dog on the beach"})") +
                          d.request(R"({"id":2,"type":"image","path":")" + picture + "\"}"));
        // Without this check, three identical error replies would pass the comparisons below.
        EXPECT_EQ(replies.back().find("error"), std::string::npos) << replies.back();
    }
    // Whole replies are compared as text, with no tolerance: a weight that lost precision in a
    // 16-bit type could show up in the printed digits.
    EXPECT_EQ(replies[0], replies[1]);
    EXPECT_EQ(replies[0], replies[2]);
}

TEST(VecseekModel, EncodersLoadLazilyAndHeal) {
    testsupport::TempDir dir;
    fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", dir / "spiece.model");
    const std::string picture = (dir / "p.ppm").string();
    testsupport::writeBytes(picture, "P6 1 1 255\n\x20\x40\x60");
    // The daemon starts with just the tokenizer present; the towers are looked for when a request
    // needs them.
    DaemonSession d(dir.path().string());
    const std::string imageReq = R"({"id":1,"type":"image","path":")" + picture + "\"}";
    const std::string textReq = R"({"id":2,"type":"text","query":"snow"})";
    const std::string searchReq =
        R"({"id":3,"type":"search","query":"snow","database":")" + (dir / "none.db").string() + "\"}";

    // Nothing there yet: both fail, the daemon keeps serving.
    EXPECT_EQ(d.request(imageReq).rfind(R"({"id":1,"error":"Could not load the image encoder: )", 0), 0u);
    EXPECT_EQ(d.request(textReq).rfind(R"({"id":2,"error":"Could not load the text encoder: )", 0), 0u);

    // Towers put in place are picked up by the next request.
    vecseek_test::writeTinyModel(dir.path().string());
    // Kept to compare with the reply given after the files are gone.
    const auto image1 = d.request(imageReq);
    EXPECT_EQ(image1.rfind(R"({"id":1,"embedding":)", 0), 0u);
    EXPECT_EQ(d.request(textReq).rfind(R"({"id":2,"embedding":)", 0), 0u);

    // Once loaded, a tower stays loaded: removing the files changes nothing.
    fs::remove(dir / "compiled" / "image.safetensors");
    fs::remove(dir / "compiled" / "text.safetensors");
    EXPECT_EQ(d.request(imageReq), image1);
    // The search gets past the text encoder and fails at the missing database, which shows that
    // the text tower still answers from memory.
    EXPECT_EQ(d.request(searchReq), R"({"id":3,"error":"unable to open database file"})");
}

TEST(VecseekModel, OnlyTheMissingTowerFailsAndHealsWhenPutBack) {
    testsupport::TempDir dir;
    fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", dir / "spiece.model");
    vecseek_test::writeTinyModel(dir.path().string());
    // Moved aside rather than deleted, so the same file can be put back while the daemon runs.
    fs::rename(dir / "compiled" / "image.safetensors", dir / "image.saved");
    const std::string picture = (dir / "p.ppm").string();
    testsupport::writeBytes(picture, "P6 1 1 255\n\x20\x40\x60");
    DaemonSession d(dir.path().string());
    const std::string imageReq = R"({"id":1,"type":"image","path":")" + picture + "\"}";
    EXPECT_EQ(d.request(imageReq).rfind(R"({"id":1,"error":"Could not load the image encoder: )", 0), 0u);
    // The text request works straight after the image failure: the towers load separately, and one
    // failing does not block the other.
    EXPECT_EQ(d.request(R"({"id":2,"type":"text","query":"snow"})").rfind(R"({"id":2,"embedding":)", 0), 0u);
    fs::rename(dir / "image.saved", dir / "compiled" / "image.safetensors");
    // The earlier failure is not remembered; this request tries the load again.
    EXPECT_EQ(d.request(imageReq).rfind(R"({"id":1,"embedding":)", 0), 0u);
}

TEST(VecseekModel, OutputsOfAnotherSizeAreInvalidEmbeddings) {
    // One size below the required 768 and one above, so neither a short nor a long output may be
    // cut or padded to fit.
    for (int size : {512, 1024}) {
        testsupport::TempDir dir;
        fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", dir / "spiece.model");
        vecseek_test::TinyModelOptions o;
        // Both options are set so that the image output and the text output change size together.
        // The towers themselves load, and the size of what they return is what gets refused.
        o.visionHidden = size;
        o.projection = size;
        vecseek_test::writeTinyModel(dir.path().string(), o);
        const std::string picture = (dir / "p.ppm").string();
        testsupport::writeBytes(picture, "P6 1 1 255\n\x20\x40\x60");
        const auto r = testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", dir.path().string()},
                                               R"({"id":1,"type":"image","path":")" + picture + "\"}\n" +
                                                   R"({"id":2,"type":"text","query":"x"})" + "\n" +
                                                   R"({"id":3,"type":"search","query":"x","database":"x.db"})" + "\n");
        // The search gives the text encoder's error, not a database error, so the embedding is
        // checked before x.db is opened.
        EXPECT_EQ(r.out,
                  "{\"id\":1,\"error\":\"The image encoder returned an invalid embedding.\"}\n"
                  "{\"id\":2,\"error\":\"The text encoder returned an invalid embedding.\"}\n"
                  "{\"id\":3,\"error\":\"The text encoder returned an invalid embedding.\"}\n");
    }
}

TEST(VecseekModel, BrokenTowerFilesAreLoadErrors) {
    testsupport::TempDir dir;
    fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", dir / "spiece.model");
    fs::create_directories(dir / "compiled");
    // A safetensors file starts with the header length as eight little-endian bytes. These claim
    // 4294967295 bytes of header in a file that ends right after them. The explicit length keeps
    // the zero bytes.
    testsupport::writeBytes(dir / "compiled" / "text.safetensors", std::string("\xff\xff\xff\xff\0\0\0\0", 8));
    // Header claims a tensor past the end of the file.
    const std::string header =
        R"({"text_model.head.weight":{"dtype":"F32","shape":[768,32],"data_offsets":[0,98304]}})";
    std::string bytes(8, '\0');
    // Setting the lowest byte alone is enough because the header is 84 bytes long; a header of 256
    // bytes or more would need the next byte too.
    bytes[0] = static_cast<char>(header.size());
    testsupport::writeBytes(dir / "compiled" / "image.safetensors", bytes + header + "xxxx");
    const auto r =
        testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", dir.path().string()},
                                "{\"id\":1,\"type\":\"text\"}\n{\"id\":2,\"type\":\"image\",\"path\":\"p\"}\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(R"({"id":1,"error":"Could not load the text encoder: )"), std::string::npos) << r.out;
    // The path "p" names no picture, yet the reply is about the encoder: the tower is loaded
    // before the picture is looked at.
    EXPECT_NE(r.out.find(R"({"id":2,"error":"Could not load the image encoder: )"), std::string::npos) << r.out;
}

TEST(VecseekModel, CutShortTowerFilesAreLoadErrorsAndHealWhenWhole) {
    testsupport::TempDir dir;
    fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", dir / "spiece.model");
    vecseek_test::writeTinyModel(dir.path().string());
    const std::string picture = (dir / "p.ppm").string();
    testsupport::writeBytes(picture, "P6 1 1 255\n\x20\x40\x60");
    const fs::path image = dir / "compiled" / "image.safetensors", text = dir / "compiled" / "text.safetensors";
    // Read before the cut, as these bytes are what later makes the files whole again.
    const std::string wholeImage = testsupport::readBytes(image), wholeText = testsupport::readBytes(text);
    // Cut inside the tensors: the header still lists them all.
    fs::resize_file(image, wholeImage.size() / 2);
    // A single missing byte at the end must be enough to refuse the file.
    fs::resize_file(text, wholeText.size() - 1);
    DaemonSession d(dir.path().string());
    const std::string imageReq = R"({"id":1,"type":"image","path":")" + picture + "\"}";
    const std::string textReq = R"({"id":2,"type":"text","query":"snow"})";
    EXPECT_EQ(d.request(imageReq).rfind(R"({"id":1,"error":"Could not load the image encoder: )", 0), 0u);
    EXPECT_EQ(d.request(textReq).rfind(R"({"id":2,"error":"Could not load the text encoder: )", 0), 0u);
    // The daemon keeps running while the files are restored, so the replies below come from a
    // fresh load after a failed one.
    testsupport::writeBytes(image, wholeImage);
    testsupport::writeBytes(text, wholeText);
    EXPECT_EQ(d.request(imageReq).rfind(R"({"id":1,"embedding":)", 0), 0u);
    EXPECT_EQ(d.request(textReq).rfind(R"({"id":2,"embedding":)", 0), 0u);
}

// The weights are read, not mapped: a tower file cut short while it is being
// loaded is a read error, where a mapping would end the daemon with SIGBUS.
TEST(VecseekModel, TowerFileCutShortWhileOpenIsAReadError) {
    testsupport::TempDir dir;
    vecseek_test::writeTinyModel(dir.path().string());
    const fs::path image = dir / "compiled" / "image.safetensors";
    // The towers are opened directly, without a daemon, so no tokenizer is needed in this folder.
    vecseek::SafetensorsFile f(image.string());
    const auto& info = f.info("vision_model.head.mlp.fc2.weight");
    // The read works while the file is whole, which ties the later exception to the cut.
    EXPECT_NO_THROW(f.floats("vision_model.head.mlp.fc2.weight", info.shape));
    // f keeps the header it has already read, so it still knows the tensor and fails when it
    // fetches the data.
    fs::resize_file(image, 4096);
    EXPECT_THROW(f.floats("vision_model.head.mlp.fc2.weight", info.shape), vecseek::SafetensorsError);
    // Opening the shortened file anew fails as well, and callers of load see that as a
    // ModelLoadError.
    EXPECT_THROW(vecseek::VisionTower::load(image.string()), vecseek::ModelLoadError);
}

// Under a limit on address space, every request is answered (an error reply
// when the memory runs out) and the daemon ends with the input, with nothing
// from a library on standard error.
TEST(VecseekModel, UnderAMemoryLimitEveryRequestIsAnswered) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any such limit";
#endif
    testsupport::TempDir dir;
    const std::string picture = (dir / "p.ppm").string();
    testsupport::writeBytes(picture, "P6 2 1 255\n\x20\x40\x60\x10\x80\xf0");
    // Image and text alternate, so each tower is asked for twice, the second time after the first
    // attempt has either succeeded or run out of memory.
    const std::string input =
        R"({"id":1,"type":"image","path":")" + picture + "\"}\n" + R"({"id":2,"type":"text","query":"a dog"})" + "\n" +
        R"({"id":3,"type":"image","path":")" + picture + "\"}\n" + R"({"id":4,"type":"text","query":"a cat"})" + "\n";
    // These are 300 and 200 times 1048576 bytes. Under the smaller limit error replies are
    // accepted, but silence or a crash is not.
    for (const char* limit : {"314572800", "209715200"}) {
        SCOPED_TRACE(limit);
        // prlimit sets the limit on itself and then becomes the daemon, so status and output are
        // the daemon's own.
        const auto r = testsupport::runProcess(
            "/usr/bin/prlimit",
            {std::string("--as=") + limit, vecseek_test::vecseekPath(), "daemon", vecseek_test::sharedModelDir()},
            input, 60);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> lines;
        // Splits at line feeds; a last piece without one is not counted, so a reply cut off
        // halfway fails the count of four.
        for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1)
            lines.push_back(r.out.substr(at, end - at));
        ASSERT_EQ(lines.size(), 4u) << r.out;
        // The comma after the id makes the match exact, and the index checks that replies come in
        // the order of the requests.
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(lines[static_cast<std::size_t>(i)].rfind("{\"id\":" + std::to_string(i + 1) + ",", 0), 0u)
                << lines[static_cast<std::size_t>(i)];
        // 300 MB is enough for the tiny towers.
        if (std::string(limit) == "314572800") {
            EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
        }
    }
}

TEST(VecseekModel, EmbeddingArrayNormalisesAndKeepsZero) {
    // A zero vector has no length to divide by; it has to come back as zeros rather than NaN.
    const auto zero = vecseek::embeddingArray(std::vector<float>(768, 0.0f));
    for (const auto& v : zero) EXPECT_EQ(v.get<double>(), 0.0);
    // The length of (3, 4) is 5, giving 3/5 and 4/5. Exact equality with the double literals holds
    // because the division is done in double; 0.6 rounded to float would differ.
    const auto a = vecseek::embeddingArray({3.0f, 4.0f});
    EXPECT_EQ(a[0].get<double>(), 0.6);
    EXPECT_EQ(a[1].get<double>(), 0.8);
}

TEST(VecseekConverter, SplitsAStandardCheckpoint) {
    testsupport::TempDir dir;
    const fs::path ckpt = dir / "checkpoint", model = dir / "model";
    fs::create_directories(ckpt);
    // The default options match those of the shared model, which is what lets the two replies be
    // compared at the end.
    vecseek_test::TinyModelOptions o;
    auto tensors = vecseek_test::tinyVisionTensors(o);
    for (auto& t : vecseek_test::tinyTextTensors(o)) tensors.push_back(std::move(t));
    // A tensor that is in neither tower's list; the converter has to cope with it.
    tensors.push_back({"logit_scale", {1}, {2.0f}});
    vecseek_test::writeTensors((ckpt / "model.safetensors").string(), tensors, {{"format", "pt"}}, "BF16");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the converter runs. The sizes have to agree with the tensors written above.
    std::ofstream(ckpt / "config.json") << R"({"model_type":"siglip",
        "vision_config":{"hidden_size":768,"intermediate_size":64,"num_attention_heads":4,"num_hidden_layers":2,"patch_size":32},
        "text_config":{"hidden_size":32,"intermediate_size":64,"num_attention_heads":4,"num_hidden_layers":2,"vocab_size":400}})";
    fs::copy_file(vecseek_test::tokenizerOnlyDir() + "/spiece.model", ckpt / "spiece.model");

    auto r = testsupport::runProcess(std::string(VX_BIN_DIR) + "/vecseek-convert", {ckpt.string(), model.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string req = R"({"id":1,"type":"text","query":"old house"})";
    // The daemon is given the converted folder alone, so the converter must have brought the
    // tokenizer along with the towers.
    const auto converted = testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", model.string()}, req + "\n");
    const auto direct =
        testsupport::runProcess(vecseek_test::vecseekPath(), {"daemon", vecseek_test::sharedModelDir()}, req + "\n");
    EXPECT_EQ(converted.out, direct.out);
    // Rules out that both daemons gave the same error.
    EXPECT_EQ(converted.out.rfind(R"({"id":1,"embedding":)", 0), 0u);

    // A checkpoint folder that does not exist ends with status 1 and a message naming the file
    // that could not be read.
    r = testsupport::runProcess(std::string(VX_BIN_DIR) + "/vecseek-convert",
                                {(dir / "nothing").string(), model.string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("config.json"), std::string::npos);
}

}  // namespace
