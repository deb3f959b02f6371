// The daemon as the host drives it: command line, exit statuses, request
// lines and the exact reply bytes.
#include "daemon_session.hpp"
#include "run_process.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using testsupport::runProcess;
using vecseek_test::tokenizerOnlyDir;
using vecseek_test::vecseekPath;

namespace {

const char* kUsage = "Usage: vecseek daemon <model-directory>\n";

TEST(VecseekCommandLine, WrongArgumentsPrintUsageAndExit2) {
    // No arguments, a missing folder, one argument too many, an unknown command, and the right
    // command in the wrong case.
    const std::vector<std::vector<std::string>> cases = {
        {}, {"daemon"}, {"daemon", "a", "b"}, {"serve", "dir"}, {"Daemon", "dir"}};
    for (const auto& args : cases) {
        // A request is waiting on standard input, so the empty output shows that wrong arguments
        // end the program before it answers anything.
        const auto r = runProcess(vecseekPath(), args, "{\"type\":\"text\"}\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, kUsage);
        EXPECT_EQ(r.out, "");
    }
}

TEST(VecseekCommandLine, UnloadableTokenizerExits3WithItsText) {
    testsupport::TempDir empty;
    auto r = runProcess(vecseekPath(), {"daemon", empty.path().string()}, "{\"type\":\"text\"}\n");
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    // sentencepiece's own status text, one line.
    EXPECT_NE(r.err.find("spiece.model"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // The first line feed is also the last byte, so the message is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1);

    // Now the file is there but its content is no model; the exit status has to be the same as for
    // a missing file.
    testsupport::writeBytes(empty / "spiece.model", "not a model");
    r = runProcess(vecseekPath(), {"daemon", empty.path().string()}, "");
    EXPECT_EQ(r.status, 3);
    EXPECT_FALSE(r.err.empty());
}

TEST(VecseekProtocol, EmptyInputEndsAtOnce) {
    // The folder has no towers. Starting and ending without a request therefore neither needs them
    // nor complains about them.
    const auto r = runProcess(vecseekPath(), {"daemon", tokenizerOnlyDir()}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

TEST(VecseekProtocol, RequestLinesGetExactReplies) {
    struct Case {
        std::string line;
        std::string reply;  // empty: no reply at all
    };
    // Unparsable lines and JSON that is no object get id 0. Otherwise numbers and true come back
    // as sent, with 1e2 printed as 100, while a string, null or an array becomes 0. The id
    // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would come back ending in 992,
    // so integers must stay integers.
    const std::vector<Case> cases = {
        {"", ""},
        {"   ", R"({"id":0,"error":"Invalid request."})"},
        {"\r", R"({"id":0,"error":"Invalid request."})"},
        {"[1,2]", R"({"id":0,"error":"Invalid request."})"},
        {"5", R"({"id":0,"error":"Invalid request."})"},
        {"{\"id\":4,", R"({"id":0,"error":"Invalid request."})"},
        {"{\"id\":4} trailing", R"({"id":0,"error":"Invalid request."})"},
        {"{'id':4}", R"({"id":0,"error":"Invalid request."})"},
        {"{\"id\":3,\"type\":\"IMAGE\"}", R"({"id":3,"error":"Unknown inference request."})"},
        {"{\"id\":3}", R"({"id":3,"error":"Unknown inference request."})"},
        {"{\"id\":3,\"type\":7}", R"({"id":3,"error":"Unknown inference request."})"},
        {"{\"id\":\"7\",\"type\":\"x\"}", R"({"id":0,"error":"Unknown inference request."})"},
        {"{\"id\":null,\"type\":\"x\"}", R"({"id":0,"error":"Unknown inference request."})"},
        {"{\"id\":[1],\"type\":\"x\"}", R"({"id":0,"error":"Unknown inference request."})"},
        {"{\"id\":-12,\"type\":\"x\"}", R"({"id":-12,"error":"Unknown inference request."})"},
        {"{\"id\":2.5,\"type\":\"x\"}", R"({"id":2.5,"error":"Unknown inference request."})"},
        {"{\"id\":1e2,\"type\":\"x\"}", R"({"id":100,"error":"Unknown inference request."})"},
        {"{\"id\":true,\"type\":\"x\"}", R"({"id":true,"error":"Unknown inference request."})"},
        {"{\"id\":9007199254740993,\"type\":\"x\"}", R"({"id":9007199254740993,"error":"Unknown inference request."})"},
        // A carriage return stays in the line; JSON reads it as white space.
        {"{\"id\":6}\r", R"({"id":6,"error":"Unknown inference request."})"},
        // Not UTF-8: skipped without a reply.
        {"{\"id\":5,\"type\":\"\xff\"}", ""},
        {"{\"id\":8,\"type\":\"image\",\"path\":3}", R"({"id":8,"error":"Invalid request."})"},
        {"{\"id\":8,\"type\":\"image\",\"path\":null}", R"({"id":8,"error":"Invalid request."})"},
        {"{\"id\":8,\"type\":\"text\",\"query\":[]}", R"({"id":8,"error":"Invalid request."})"},
        {"{\"id\":8,\"type\":\"search\",\"database\":{}}", R"({"id":8,"error":"Invalid request."})"},
        {"{\"id\":8,\"type\":\"search\",\"limit\":{}}", R"({"id":8,"error":"Invalid request."})"},
        {"{\"id\":8,\"type\":\"search\",\"limit\":[3]}", R"({"id":8,"error":"Invalid request."})"},
    };
    // Each line gets its own daemon, so no case can lean on an earlier one, and a line without a
    // reply can be told from a late reply.
    for (const auto& c : cases) {
        // There are no towers in this folder. The wrongly typed query, database and limit still
        // give "Invalid request.", not a load error, so field types are checked before an encoder
        // is loaded.
        const auto r = runProcess(vecseekPath(), {"daemon", tokenizerOnlyDir()}, c.line + "\n");
        EXPECT_EQ(r.status, 0) << c.line;
        // An empty expected reply means no output at all, not even a line feed.
        EXPECT_EQ(r.out, c.reply.empty() ? std::string() : c.reply + "\n") << c.line;
        EXPECT_EQ(r.err, "") << c.line;
    }
}

TEST(VecseekProtocol, RepliesInOrderAndLastLineWithoutLineFeed) {
    // Four lines go in and three replies come out: the blank second line is passed over, and the
    // last request is answered although the input ends without a line feed.
    const auto r = runProcess(vecseekPath(), {"daemon", tokenizerOnlyDir()},
                              "{\"id\":1}\n\n{\"id\":2,\"type\":\"x\"}\n{\"id\":3}");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "{\"id\":1,\"error\":\"Unknown inference request.\"}\n"
              "{\"id\":2,\"error\":\"Unknown inference request.\"}\n"
              "{\"id\":3,\"error\":\"Unknown inference request.\"}\n");
}

TEST(VecseekProtocol, EncoderLoadFailureIsAReplyWithEscapedSolidus) {
    // Only the tokenizer is present, so the text encoder cannot load; the
    // daemon answers and keeps serving.
    const auto r = runProcess(vecseekPath(), {"daemon", tokenizerOnlyDir()},
                              "{\"id\":\"7\",\"type\":\"text\",\"query\":\"x\"}\n{\"id\":2,\"type\":\"search\"}\n");
    EXPECT_EQ(r.status, 0);
    const auto first = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(first.rfind(R"({"id":0,"error":"Could not load the text encoder: )", 0), 0u) << first;
    // JSON allows a slash to be written with a backslash before it, and the replies do so. The C++
    // literal "\\/" stands for those two characters.
    EXPECT_NE(first.find("\\/compiled\\/text.safetensors"), std::string::npos) << first;
    // In the escaped form a backslash precedes the second slash, so this plain text can match just
    // an unescaped path.
    EXPECT_EQ(first.find("/compiled/"), std::string::npos);
    // Skips the first reply and its line feed.
    const auto second = r.out.substr(first.size() + 1);
    EXPECT_EQ(second.rfind(R"({"id":2,"error":"Could not load the text encoder: )", 0), 0u) << second;
    EXPECT_EQ(r.err, "");
}

}  // namespace
