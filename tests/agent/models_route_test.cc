// GET /api/models through the real backend against a scripted model server.
#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/scripted_ollama.h"

namespace halvane {
namespace {

TEST(ModelsRoute, ListsTheServersModelsAndTheDefault) {
  test::ScriptedOllama ollama;
  ollama.set_models({"qwen2.5-coder:7b", "llama3.2-vision:11b"});
  test::BackendOptions options;
  // The backend is a process of its own and gets its settings through the environment, so the
  // model server has to be up first for its URL to be known.
  options.env = {{"OLLAMA_BASE_URL", ollama.base_url()}, {"MORVA_LITE_MODEL", "qwen2.5-coder:7b"}};
  test::BackendProcess backend(options);
  auto response = backend.get("/api/models");
  ASSERT_EQ(response.status, 200) << response.body;
  Json body = response.json();
  ASSERT_EQ(body["models"].size(), 2u);
  // The whole entry is compared, so an additional field would fail. The size exceeds 32 bits,
  // hence the LL.
  EXPECT_EQ(body["models"][0],
            (Json{{"name", "qwen2.5-coder:7b"}, {"size", 4683087332LL}, {"modified_at", "2026-11-02T10:15:00.000000+00:00"}}));
  EXPECT_EQ(body["models"][1]["name"], "llama3.2-vision:11b");
  EXPECT_EQ(body["default_model"], "qwen2.5-coder:7b");
  ASSERT_EQ(ollama.requests_to("/api/tags").size(), 1u);
}

// The model server's 500 reaches the client as 502, because the backend itself did not fail; the
// original status and body survive inside the error text.
TEST(ModelsRoute, ServerFailureBecomesTheErrorShape) {
  test::ScriptedOllama ollama;
  ollama.push_reply("GET", "/api/tags", test::ScriptedReply::error(500, "boom"));
  test::BackendOptions options;
  options.env = {{"OLLAMA_BASE_URL", ollama.base_url()}};
  test::BackendProcess backend(options);
  auto response = backend.get("/api/models");
  EXPECT_EQ(response.status, 502);
  Json body = response.json();
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["error"], "Ollama HTTP 500: {\"error\":\"boom\"}");
}

}  // namespace
}  // namespace halvane
