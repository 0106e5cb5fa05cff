/*
 * Runs the image tool against a scripted model server and checks both what it sends and what it
 * returns. A call passes the file checks first, then makes sure the model is present, pulling it
 * if needed, and then posts the image to /api/chat. A failure that looks like GPU memory trouble
 * leads to a second request on the CPU, unless the CPU was already forced. Replies queued with
 * push_reply are used up one by one, after which the server answers normally, so a test must queue
 * its failures before it calls the tool.
 */
#include "agent/image_analysis.h"
#include "agent/tools/registry.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/settings.h"
#include "core/users.h"
#include "support/scripted_ollama.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::status_of;

using test::ScriptedOllama;
using test::ScriptedReply;
using test::SettingsFixture;
using test::write_text;

// These two texts repeat the tool's own wording and are compared exactly with the request, so a
// change of wording there has to be made here too.
const std::string PREAMBLE =
    "Ответь на русском языке. Английский используй только для точного текста, который видишь на изображении, "
    "кода, команд и названий.";
const std::string DEFAULT_QUESTION =
    "Опиши изображение подробно и точно. Если на изображении есть текст, перепиши его. Отвечай на русском языке.";

// The order of the members matters: the fixture's settings need the server's URL, and ctx holds on
// to rq, so each is declared after what it uses.
class ImageAnalysis : public ::testing::Test {
 protected:
  ImageAnalysis() : fixture({{"OLLAMA_BASE_URL", server.base_url()}}) {
    project = fixture.tmp() / "project";
    fs::create_directories(project);
    rq.override_workspace(project);
    // The configured model is listed as present, so a test sees no pull unless it empties the
    // list.
    server.set_models({settings().vision_model});
    // The upper-case extension makes the tests that use this file also check that the type is
    // recognised in any case.
    write_text(project / "shot.PNG", "PNG\x01\x02");
  }

  std::vector<test::RecordedRequest> vision_requests() const { return server.requests_to("/api/chat"); }

  ScriptedOllama server;
  SettingsFixture fixture;
  RequestScope rq;
  ToolContext ctx{rq};
  fs::path project;
};

TEST_F(ImageAnalysis, SendsTheImageWithThePreambleAndReturnsTheTrimmedAnswer) {
  server.set_vision_answer("Скриншот окна терминала.");
  Json result = ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}});
  auto sent = vision_requests();
  ASSERT_EQ(sent.size(), 1u);
  Json expected = Json::object();
  expected["model"] = settings().vision_model;
  expected["stream"] = false;
  expected["options"] = {{"temperature", 0.1}};
  // The image travels as base64: the five bytes 50 4E 47 01 02 become "UE5HAQI=".
  expected["messages"] = Json::array(
      {{{"role", "user"}, {"content", PREAMBLE + "\n\n" + DEFAULT_QUESTION}, {"images", Json::array({"UE5HAQI="})}}});
  // The body is compared as text, so an additional field or a number written differently fails the
  // test.
  EXPECT_EQ(sent[0].body, json_dumps(expected));
  EXPECT_EQ(json_dumps(result),
            json_dumps(Json{{"path", "shot.PNG"},
                            {"model", settings().vision_model},
                            {"cpu", false},
                            {"downloaded", false},
                            {"analysis", "Скриншот окна терминала."},
                            {"summary", "Analyzed image shot.PNG with " + settings().vision_model}}));
}

TEST_F(ImageAnalysis, PromptAndModelArguments) {
  // Both models are listed, so neither call has to pull one.
  server.set_models({"llava:7b", settings().vision_model});
  ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}, {"prompt", "  Что здесь?  "}, {"model", " llava:7b "}});
  ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}, {"prompt", "   "}, {"model", "   "}});
  auto sent = vision_requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].json()["model"], "llava:7b");
  EXPECT_EQ(sent[0].json()["messages"][0]["content"], PREAMBLE + "\n\nЧто здесь?");
  // Blanks are not empty: the question becomes empty, not the default.
  EXPECT_EQ(sent[1].json()["model"], settings().vision_model);
  EXPECT_EQ(sent[1].json()["messages"][0]["content"], PREAMBLE + "\n\n");
}

TEST_F(ImageAnalysis, FileChecksComeBeforeAnyRequest) {
  fs::create_directories(project / "dir.png");
  write_text(project / "scan.tiff", "x");
  write_text(project / "README", "x");
  write_text(project / "exact.gif", std::string(10, 'g'));
  write_text(project / "big.webp", std::string(11, 'g'));
  // The limit is inclusive: with 10 bytes allowed, exact.gif passes and big.webp with 11 is
  // refused.
  fixture.mutable_settings().max_image_bytes = 10;
  struct Case {
    const char* path;
    int status;
    const char* message;
  } cases[] = {
      {"nope.png", 404, "Image not found: nope.png"},
      {"dir.png", 400, "Not an image file: dir.png"},
      {"scan.tiff", 415, "Unsupported image type: .tiff"},
      {"README", 415, "Unsupported image type: README"},
      {"big.webp", 413, "Image is too large (11 bytes, limit 10)"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_EQ(status_of([&] { ANALYZE_IMAGE_TOOL.run(ctx, {{"path", c.path}}); }, &message), c.status) << c.path;
    EXPECT_EQ(message, c.message);
  }
  // Not even the model list was asked for, so a bad path costs no network traffic.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "exact.gif"}})["path"], "exact.gif");
  EXPECT_THROW(ANALYZE_IMAGE_TOOL.run(ctx, {{"prompt", "x"}}), std::invalid_argument);
}

TEST_F(ImageAnalysis, GpuMemoryFailureIsRetriedOnTheCpu) {
  server.push_reply("POST", "/api/chat", ScriptedReply::error(500, "CUDA error: out of memory"));
  Json result = ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}});
  auto sent = vision_requests();
  ASSERT_EQ(sent.size(), 2u);
  // The first attempt leaves the choice of device to the server; the retry keeps the temperature
  // and adds num_gpu 0.
  EXPECT_FALSE(sent[0].json()["options"].contains("num_gpu"));
  EXPECT_EQ(sent[1].json()["options"], (Json{{"temperature", 0.1}, {"num_gpu", 0}}));
  EXPECT_EQ(result["cpu"], true);
  std::string summary = result["summary"];
  // The last seven characters, the length of " on CPU".
  EXPECT_EQ(summary.substr(summary.size() - 7), " on CPU");
}

TEST_F(ImageAnalysis, ForcedCpuAndKeyErrorsAreNotRetried) {
  // The text of a 401 holds no GPU marker, so the error comes through with its own status after
  // one request.
  server.push_reply("POST", "/api/chat", ScriptedReply::error(401, "unauthorized"));
  EXPECT_EQ(status_of([&] { ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}}); }), 401);
  EXPECT_EQ(vision_requests().size(), 1u);

  server.clear_requests();
  fixture.mutable_settings().vision_force_cpu = true;
  // "gpu lost" would count as a GPU failure, but this request already ran with num_gpu 0, so a
  // retry would only repeat it.
  server.push_reply("POST", "/api/chat", ScriptedReply::error(500, "gpu lost"));
  std::string message;
  EXPECT_EQ(status_of([&] { ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}}); }, &message), 502);
  EXPECT_EQ(message, "Ollama HTTP 500: {\"error\":\"gpu lost\"}");
  auto sent = vision_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["options"]["num_gpu"], 0);

  // The queued error is used up and this call succeeds. "cpu" is true although nothing was
  // retried: it tells where the model ran.
  Json result = ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}});
  EXPECT_EQ(result["cpu"], true);
}

// Two calls share one pull, and "downloaded" is true only for the call that made it.
TEST_F(ImageAnalysis, MissingModelIsPulledOnce) {
  server.set_models({});
  EXPECT_EQ(ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}})["downloaded"], true);
  EXPECT_EQ(ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}})["downloaded"], false);
  auto pulls = server.requests_to("/api/pull");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].json()["name"], settings().vision_model);
}

TEST_F(ImageAnalysis, AnswerWithoutMessageUsesResponse) {
  server.push_reply("POST", "/api/chat", ScriptedReply::json({{"response", "  ответ  "}}));
  EXPECT_EQ(ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}})["analysis"], "ответ");
  // With neither a message nor a response the analysis is an empty string, not an error.
  server.push_reply("POST", "/api/chat", ScriptedReply::json({{"done", true}}));
  EXPECT_EQ(ANALYZE_IMAGE_TOOL.run(ctx, {{"path", "shot.PNG"}})["analysis"], "");
}

TEST(GpuMemoryError, MarkersInAnyCase) {
  for (const char* yes : {"Ollama HTTP 500: CUDA error", "out of memory", "not enough VRAM",
                          "memory allocation failed", "Unable to allocate 2 GiB", "GPU hang"})
    EXPECT_TRUE(looks_like_gpu_memory_error(yes)) << yes;
  // The "Ollama HTTP" prefix alone must not match, or each server error would be retried on the
  // CPU.
  for (const char* no : {"model not found", "Ollama HTTP 404: missing", ""})
    EXPECT_FALSE(looks_like_gpu_memory_error(no)) << no;
}

}  // namespace
}  // namespace halvane
