// Kills the backend with SIGKILL while it streams an answer into a chat that
// grows with every round: sometimes while tokens flow, sometimes just after
// the client left (while the turn saves the answer so far). Whatever moment
// the kill hits, the chat file parses, and its last answer is either absent
// or a whole beginning of what the model said, never a torn one.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "reliability/crash_checks.h"
#include "support/backend_process.h"
#include "support/event_stream.h"
#include "support/scripted_ollama.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::ChatTurn;
using test::EventStream;
using test::ScriptedOllama;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kRounds = 12;
#else
constexpr int kRounds = 40;
#endif

TEST(StreamCrash, ChatFilesStayWholeAndPartialAnswersAreWholeBeginnings) {
  test::TempDir shared;
  fs::path data = shared / "data", workspace = shared / "workspace";
  fs::create_directories(workspace);
  ScriptedOllama ollama;
  ChatTurn answer;
  std::string full;
  for (int i = 0; i < 300; ++i) {
    answer.pieces.push_back("слово" + std::to_string(i) + " ");
    full += answer.pieces.back();
  }
  answer.piece_delay_ms = 2;
  std::mt19937 rng(20261216);
  std::string chat_id;
  int left_then_killed = 0, saved_partial = 0, absent = 0;
  for (int round = 0; round < kRounds; ++round) {
    ollama.clear_chats();
    ollama.push_chat(answer);
    BackendOptions options;
    options.env["MORVA_LITE_USER_DATA_DIR"] = data.string();
    options.env["MORVA_LITE_WORKSPACE"] = workspace.string();
    options.env["OLLAMA_BASE_URL"] = ollama.base_url();
    auto backend = std::make_unique<BackendProcess>(options);
    Json body = {{"message", "Раунд " + std::to_string(round) + " " + std::string(20000, 'x')}};
    if (!chat_id.empty()) body["session_id"] = chat_id;
    EventStream s(backend->port(), body);
    auto first = s.next();
    ASSERT_TRUE(first && first->name == "chat") << "round " << round;
    chat_id = first->data["chat"]["id"];
    // A random number of tokens, then either the kill at once, or the
    // client leaves and the kill follows within 30 ms.
    for (int want = static_cast<int>(rng() % 40), seen = 0; seen < want;) {
      auto e = s.next();
      if (!e) break;
      if (e->name == "token") ++seen;
    }
    if (rng() % 2) {
      s.close();
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      ++left_then_killed;
    }
    backend.reset();  // SIGKILL
    s.close();

    fs::path file = workspace / ".morva-lite/users/local/chats" / (chat_id + ".json");
    Json chat = Json::parse(test::read_text(file), nullptr, false);
    ASSERT_FALSE(chat.is_discarded()) << "round " << round << ": the chat file is torn";
    const Json& messages = chat["messages"];
    ASSERT_FALSE(messages.empty());
    const Json& last = messages.back();
    if (last["role"] == "user") {
      ++absent;
      continue;
    }
    ++saved_partial;
    std::string content = last["content"];
    EXPECT_EQ(full.rfind(content, 0), 0u) << "round " << round << ": not a beginning of the answer: " << content;
    EXPECT_EQ(last["ended"], "interrupted") << "round " << round;
  }
  int checked = 0;
  EXPECT_EQ(test::expect_json_files_parse(data, checked) + test::expect_json_files_parse(workspace, checked), 0);
  EXPECT_GT(left_then_killed, 0);
  std::cout << "[ figures ] " << kRounds << " kills mid-stream (" << left_then_killed << " just after the client left); "
            << saved_partial << " partial answers saved, " << absent << " absent; " << checked
            << " JSON files checked\n";
}

}  // namespace
}  // namespace halvane
