// The edit history routes end to end: the real backend runs agent turns
// (whole and streamed) against a scripted model, and the test reads the
// edits, the backups and reverts through HTTP, hostile requests included.
#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/model_backend_suite.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::expect_error;
using test::HttpResponse;
using test::ok_json;
using test::read_text;
using test::ScriptedOllama;
using test::url_encode;
using test::write_text;

// Checks that edits an agent makes to project files can be listed per chat, reverted and
// re-applied. A test writes files straight into the workspace, queues the model's replies with
// script(), and only then posts the chat message that uses them up. The chat id in the answer
// leads to the recorded turns, whose ids, edit ids and backup paths feed the later requests. The
// backend and the model are static and so shared between tests, which is why each test works in a
// subfolder of its own.
class EditRoutes : public test::ModelBackendSuite<EditRoutes> {
 protected:
  // Opens the workspace as the project before each test; ok_json makes a refusal show here rather
  // than in a later step.
  void SetUp() override { ok_json(b().post("/api/projects/open", {{"path", ws().string()}})); }
  static fs::path ws() { return backend_->workspace(); }

  // One agent turn that runs the given calls, then answers "готово".
  static void script(const std::vector<test::ScriptedToolCall>& calls) {
    // Two replies are queued because the backend asks the model again once the tools have run: the
    // first carries the calls, the second ends the turn.
    ollama_->push_chat(ChatTurn{{"Правлю."}, calls});
    ollama_->push_chat(ChatTurn{{"готово"}, {}});
  }
  static test::ScriptedToolCall call(const std::string& name, const Json& args) {
    return {name, args.dump(), ""};
  }

};

TEST_F(EditRoutes, AWholeTurnIsJournaledAndRevertedAndTheRevertUndone) {
  // Only a.txt exists beforehand, so the turn covers both a changed file and a created one.
  write_text(ws() / "whole" / "a.txt", "one\n");
  script({call("patch_file", {{"path", "whole/a.txt"}, {"find", "one"}, {"replace", "two"}}),
          call("write_file", {{"path", "whole/new.txt"}, {"content", "new\n"}})});
  Json answer = ok_json(b().post("/api/chat", {{"message", "Поправь файлы"}}));
  std::string chat = answer["session_id"];
  // The chat record and its steps keep their format.
  Json stored = Json::parse(read_text(ws() / ".morva-lite/users/local/chats" / (chat + ".json")));
  // Comparing the whole key list makes an added or missing key fail, not just a changed value.
  EXPECT_EQ(test::keys_of(stored["messages"][1]["steps"][0]),
            (std::vector<std::string>{"tool", "args", "ok", "summary", "facts", "result"}));
  EXPECT_EQ(stored["messages"][1]["steps"][0]["facts"], (Json{{"kind", "patched"}, {"path", "whole/a.txt"}}));

  Json edits = ok_json(b().get("/api/chats/" + chat + "/edits"));
  ASSERT_EQ(edits["turns"].size(), 1u) << edits.dump(1);
  const Json& t = edits["turns"][0];
  // Message 0 is the user's request; the steps hang on message 1, the answer.
  EXPECT_EQ(t["message_index"], 0);
  EXPECT_EQ(t["asked_at"], stored["messages"][0]["timestamp"]);
  ASSERT_EQ(t["edits"].size(), 2u);
  // An edit's step is the index of its tool call in the turn: 0 for the patch, 1 for the write.
  EXPECT_EQ(t["edits"][0]["step"], 0);
  EXPECT_EQ(t["edits"][1]["step"], 1);
  EXPECT_EQ(t["edits"][0]["current"], true);
  EXPECT_EQ(t["edits"][1]["created"], true);

  // The backup's text, for the diff.
  std::string backup = t["edits"][0]["backup"];
  Json text = ok_json(b().get("/api/edits/backup?path=" + url_encode(backup)));
  EXPECT_EQ(text["content"], "one\n");

  // Reverting by turn undoes both edits: a.txt gets its old text back and new.txt, which the turn
  // created, is deleted.
  Json r = ok_json(b().post("/api/edits/revert", {{"chat_id", chat}, {"turn", t["turn"]}}));
  EXPECT_EQ(r["reverted"].size(), 2u);
  EXPECT_EQ(read_text(ws() / "whole/a.txt"), "one\n");
  EXPECT_FALSE(fs::exists(ws() / "whole/new.txt"));
  expect_error(b().post("/api/edits/revert", {{"chat_id", chat}, {"turn", t["turn"]}}), 409, "Этот ход уже откачен");

  // The revert is itself recorded as a turn, so reverting r["turn"] brings the agent's changes
  // back.
  ok_json(b().post("/api/edits/revert", {{"chat_id", chat}, {"turn", r["turn"]}}));
  EXPECT_EQ(read_text(ws() / "whole/a.txt"), "two\n");
  EXPECT_EQ(read_text(ws() / "whole/new.txt"), "new\n");
}

TEST_F(EditRoutes, AStreamedTurnIsJournaledAndAChangedFileNeedsForce) {
  write_text(ws() / "stream" / "b.txt", "left\n");
  script({call("patch_file", {{"path", "stream/b.txt"}, {"find", "left"}, {"replace", "right"}})});
  HttpResponse sse = b().post("/api/chat/stream", {{"message", "Поправь"}});
  ASSERT_EQ(sse.status, 200);
  auto at = sse.body.find("event: chat\ndata: ");
  ASSERT_NE(at, std::string::npos) << sse.body;
  // 18 is the length of the marker searched for: 11 characters of "event: chat", the newline and 6
  // of "data: ". The JSON runs from there to the next newline.
  std::string line = sse.body.substr(at + 18, sse.body.find('\n', at + 18) - at - 18);
  std::string chat = Json::parse(line)["chat"]["id"];

  Json edits = ok_json(b().get("/api/chats/" + chat + "/edits"));
  ASSERT_EQ(edits["turns"].size(), 1u);
  std::string edit = edits["turns"][0]["edits"][0]["id"];
  // The file no longer holds the "right\n" the patch left, so the edit stops being current.
  write_text(ws() / "stream/b.txt", "right, and the user's line\n");
  EXPECT_EQ(ok_json(b().get("/api/chats/" + chat + "/edits"))["turns"][0]["edits"][0]["current"], false);
  expect_error(b().post("/api/edits/revert", {{"chat_id", chat}, {"edit", edit}}), 409,
               "Файл изменён после правки агента: stream/b.txt. Откат не выполнен; чтобы откатить всё равно, "
               "повторите с force.");
  EXPECT_EQ(read_text(ws() / "stream/b.txt"), "right, and the user's line\n");
  // Force restores the whole earlier text, so the user's added line is lost too.
  ok_json(b().post("/api/edits/revert", {{"chat_id", chat}, {"edit", edit}, {"force", true}}));
  EXPECT_EQ(read_text(ws() / "stream/b.txt"), "left\n");
}

TEST_F(EditRoutes, HostileRequestsAreRefused) {
  write_text(ws() / ".morva-lite/backups/20250101-000000/kept.txt", "kept\n");
  write_text(ws() / ".morva-lite/users/local/chats/secret.txt", "not a backup\n");
  write_text(b().root() / "outside.txt", "outside\n");
  // 400 marks a path refused for its form, 404 a well-formed one with no file behind it. The
  // seven-digit date in 2025010-000000 therefore gives 400, while missing.txt gives 404.
  struct Case {
    std::string path;
    int status;
  } backups[] = {
      {"", 400},
      {"kept.txt", 400},
      {"../outside.txt", 400},
      {(b().root() / "outside.txt").string(), 400},
      {".morva-lite/backups/../users/local/chats/secret.txt", 400},
      {".morva-lite/backups/20250101-000000/../../users/local/chats/secret.txt", 400},
      {".morva-lite/backups/20250101-000000/../../../../outside.txt", 400},
      {".morva-lite/backups/../../../outside.txt", 400},
      {".morva-lite/backups/2025010-000000/kept.txt", 400},
      {".morva-lite/backups/20250101-000000/missing.txt", 404},
  };
  for (const auto& c : backups) {
    HttpResponse r = b().get("/api/edits/backup?path=" + url_encode(c.path));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // The bodies are searched as well, so that an error answer cannot carry the file's text.
    EXPECT_EQ(r.body.find("outside\n"), std::string::npos);
    EXPECT_EQ(r.body.find("not a backup"), std::string::npos);
  }
  // The valid path is read last to show that the route does serve backups, so the refusals above
  // come from the paths.
  EXPECT_EQ(ok_json(b().get("/api/edits/backup?path=" + url_encode(".morva-lite/backups/20250101-000000/kept.txt")))
                ["content"],
            "kept\n");

  // These ids go into the URL as they stand, already percent-encoded. The second has 32 hex digits
  // but in upper case, and is still refused.
  for (std::string id : {"..%2F..%2Fx", "ABCDEF0123456789ABCDEF0123456789", "x", "%00"})
    expect_error(b().get("/api/chats/" + id + "/edits"), 400, "Invalid chat id");
  expect_error(b().post("/api/edits/revert", {{"chat_id", "../x"}, {"turn", "0123456789abcdef"}}), 400,
               "Invalid chat id");
  // Well-formed but belonging to no chat, so the requests below pass the id check and reach the
  // later ones.
  std::string chat(32, 'a');
  expect_error(b().post("/api/edits/revert", {{"chat_id", chat}}), 400, "edit or turn is required");
  expect_error(b().post("/api/edits/revert", {{"chat_id", chat}, {"turn", "0123456789abcdef"}}), 404,
               "Turn not found");
  expect_error(b().post("/api/edits/revert", {{"chat_id", chat}, {"edit", "x"}, {"turn", "y"}}), 400,
               "Give either edit or turn, not both");
  // An unknown chat has no edits.
  EXPECT_EQ(ok_json(b().get("/api/chats/" + chat + "/edits"))["turns"], Json::array());
}

}  // namespace
}  // namespace halvane
