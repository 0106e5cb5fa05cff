// The approvals on their own: which tools ask under which stored choice,
// changes that are all applied or none, and a running turn's question
// decided, refused, stopped or timed out across threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/approval_settings.h"
#include "agent/running_turns.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

const Json ALLOW_ALL = {{"writes", "allow"}, {"commands", "allow"}, {"web_search", "allow"}};

TEST(ApprovalSettings, MissingOrUnknownStoredValuesAllow) {
  struct Case {
    Json state;
    Json expected;
  } cases[] = {
      {Json::object(), ALLOW_ALL},
      {{{"approvals", "ask"}}, ALLOW_ALL},
      {{{"approvals", {{"writes", "ASK"}, {"commands", true}, {"web_search", nullptr}}}}, ALLOW_ALL},
      {{{"approvals", {{"writes", "ask"}, {"other", "ask"}}}},
       {{"writes", "ask"}, {"commands", "allow"}, {"web_search", "allow"}}},
      {{{"approvals", {{"commands", "ask"}, {"web_search", "ask"}}}},
       {{"writes", "allow"}, {"commands", "ask"}, {"web_search", "ask"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(approval_settings(c.state), c.expected) << c.state.dump();
}

TEST(ApprovalSettings, EachToolAsksByItsCategory) {
  Json state = {{"approvals", {{"writes", "ask"}, {"commands", "allow"}, {"web_search", "ask"}}}};
  struct Case {
    const char* tool;
    bool asks;
  } cases[] = {
      {"write_file", true},  {"patch_file", true},   {"run_command", false}, {"web_search", true},
      {"read_file", false},  {"list_files", false},  {"search_files", false}, {"analyze_image", false},
      {"no_such_tool", false},
  };
  for (const Case& c : cases) EXPECT_EQ(approval_asked(state, c.tool), c.asks) << c.tool;
}

TEST(ApprovalSettings, AChangeIsAppliedWholeOrNotAtAll) {
  Json state = {{"full_access", true}, {"approvals", {{"writes", "ask"}}}};
  Json next = with_approval_change(state, {{"commands", "ask"}, {"writes", "allow"}});
  EXPECT_EQ(next["full_access"], true) << "the rest of the state stays";
  EXPECT_EQ(approval_settings(next), Json({{"writes", "allow"}, {"commands", "ask"}, {"web_search", "allow"}}));

  const Json bad[] = {{{"writes", "allow"}, {"commands", "sometimes"}}, {{"web_search", 1}}, {{"files", "ask"}},
                      Json::array(), Json("ask")};
  for (const Json& body : bad) {
    Json kept = state;
    std::string message;
    EXPECT_EQ(test::status_of([&] { with_approval_change(kept, body); }, &message), 400) << body.dump();
    EXPECT_NE(message.find("\xD0"), std::string::npos) << message;
    EXPECT_EQ(kept, state);
  }
}

// A chat id of its own for each test: the registry is shared by the process.
std::string chat_of(const char* name) { return std::string("approvals-test-") + name; }

Json question(const char* id) { return Json::object({{"id", id}, {"tool", "write_file"}}); }

TEST(RunningTurnApproval, ADecisionFromAnotherThreadWakesTheTurnOnce) {
  const std::string chat = chat_of("decide");
  RunningTurn turn("u", chat);
  EXPECT_TRUE(pending_approval("u", chat).is_null());
  turn.ask_approval(question("q1"));
  EXPECT_EQ(pending_approval("u", chat), question("q1"));
  EXPECT_TRUE(pending_approval("other-user", chat).is_null());
  auto waited = std::async(std::launch::async, [&] { return turn.await_approval(std::chrono::minutes(2)); });
  EXPECT_EQ(decide_approval("u", chat, "q0", true), DecideResult::unknown_id);
  EXPECT_EQ(decide_approval("other-user", chat, "q1", true), DecideResult::nothing_pending);
  EXPECT_EQ(decide_approval("u", chat, "q1", false), DecideResult::decided);
  EXPECT_EQ(decide_approval("u", chat, "q1", true), DecideResult::nothing_pending) << "decided once";
  EXPECT_EQ(waited.get(), ApprovalOutcome::declined);
  EXPECT_TRUE(pending_approval("u", chat).is_null());
}

TEST(RunningTurnApproval, ADecisionBeforeTheWaitIsKept) {
  const std::string chat = chat_of("early");
  RunningTurn turn("u", chat);
  turn.ask_approval(question("q1"));
  EXPECT_EQ(decide_approval("u", chat, "q1", true), DecideResult::decided);
  EXPECT_TRUE(pending_approval("u", chat).is_null());
  EXPECT_EQ(turn.await_approval(std::chrono::minutes(2)), ApprovalOutcome::approved);
}

TEST(RunningTurnApproval, StopEndsTheWaitAndTakesNoDecision) {
  const std::string chat = chat_of("stop");
  RunningTurn turn("u", chat);
  turn.ask_approval(question("q1"));
  auto waited = std::async(std::launch::async, [&] { return turn.await_approval(std::chrono::minutes(2)); });
  EXPECT_TRUE(request_turn_stop("u", chat));
  EXPECT_EQ(waited.get(), ApprovalOutcome::stopped);
  EXPECT_TRUE(turn.stop_requested());
  turn.ask_approval(question("q2"));
  EXPECT_EQ(decide_approval("u", chat, "q2", true), DecideResult::nothing_pending);
}

TEST(RunningTurnApproval, AWaitWithoutDecisionRunsOut) {
  const std::string chat = chat_of("timeout");
  RunningTurn turn("u", chat);
  turn.ask_approval(question("q1"));
  EXPECT_EQ(turn.await_approval(std::chrono::milliseconds(1)), ApprovalOutcome::timed_out);
  EXPECT_TRUE(pending_approval("u", chat).is_null());
  EXPECT_EQ(decide_approval("u", chat, "q1", true), DecideResult::nothing_pending);
}

TEST(RunningTurnApproval, AnEndedTurnLeavesNothingToDecide) {
  const std::string chat = chat_of("ended");
  {
    RunningTurn turn("u", chat);
    turn.ask_approval(question("q1"));
  }
  EXPECT_FALSE(turn_running("u", chat));
  EXPECT_TRUE(pending_approval("u", chat).is_null());
  EXPECT_EQ(decide_approval("u", chat, "q1", true), DecideResult::nothing_pending);
}

}  // namespace
}  // namespace halvane
