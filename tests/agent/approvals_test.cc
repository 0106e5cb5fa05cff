// The approvals on their own: which tools ask under which stored choice,
// changes that are all applied or none, and a running turn's question
// decided, refused, stopped or timed out across threads.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "agent/approval_settings.h"
#include "agent/running_turns.h"
#include "support/settings_fixture.h"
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

const std::string PROJECT = "/home/u/project";
// The test user's chat in PROJECT.
TurnKey mine(const std::string& chat) { return TurnKey{"u", PROJECT, chat}; }

TEST(RunningTurnApproval, ADecisionFromAnotherThreadWakesTheTurnOnce) {
  const std::string chat = chat_of("decide");
  RunningTurn turn(mine(chat));
  EXPECT_TRUE(pending_approval(mine(chat)).is_null());
  turn.ask_approval(question("q1"));
  EXPECT_EQ(pending_approval(mine(chat)), question("q1"));
  EXPECT_TRUE(pending_approval(TurnKey{"other-user", PROJECT, chat}).is_null());
  auto waited = std::async(std::launch::async, [&] { return turn.await_approval(std::chrono::minutes(2)); });
  EXPECT_EQ(decide_approval(mine(chat), "q0", true), DecideResult::unknown_id);
  EXPECT_EQ(decide_approval(TurnKey{"other-user", PROJECT, chat}, "q1", true), DecideResult::nothing_pending);
  EXPECT_EQ(decide_approval(mine(chat), "q1", false), DecideResult::decided);
  EXPECT_EQ(decide_approval(mine(chat), "q1", true), DecideResult::nothing_pending) << "decided once";
  EXPECT_EQ(waited.get(), ApprovalOutcome::declined);
  EXPECT_TRUE(pending_approval(mine(chat)).is_null());
}

TEST(RunningTurnApproval, ADecisionBeforeTheWaitIsKept) {
  const std::string chat = chat_of("early");
  RunningTurn turn(mine(chat));
  turn.ask_approval(question("q1"));
  EXPECT_EQ(decide_approval(mine(chat), "q1", true), DecideResult::decided);
  EXPECT_TRUE(pending_approval(mine(chat)).is_null());
  EXPECT_EQ(turn.await_approval(std::chrono::minutes(2)), ApprovalOutcome::approved);
}

TEST(RunningTurnApproval, StopEndsTheWaitAndTakesNoDecision) {
  const std::string chat = chat_of("stop");
  RunningTurn turn(mine(chat));
  turn.ask_approval(question("q1"));
  auto waited = std::async(std::launch::async, [&] { return turn.await_approval(std::chrono::minutes(2)); });
  EXPECT_TRUE(request_turn_stop(mine(chat)));
  EXPECT_EQ(waited.get(), ApprovalOutcome::stopped);
  EXPECT_TRUE(turn.stop_requested());
  turn.ask_approval(question("q2"));
  EXPECT_EQ(decide_approval(mine(chat), "q2", true), DecideResult::nothing_pending);
}

TEST(RunningTurnApproval, AWaitWithoutDecisionRunsOut) {
  const std::string chat = chat_of("timeout");
  RunningTurn turn(mine(chat));
  turn.ask_approval(question("q1"));
  EXPECT_EQ(turn.await_approval(std::chrono::milliseconds(1)), ApprovalOutcome::timed_out);
  EXPECT_TRUE(pending_approval(mine(chat)).is_null());
  EXPECT_EQ(decide_approval(mine(chat), "q1", true), DecideResult::nothing_pending);
}

TEST(RunningTurnApproval, AnEndedTurnLeavesNothingToDecide) {
  const std::string chat = chat_of("ended");
  {
    RunningTurn turn(mine(chat));
    turn.ask_approval(question("q1"));
  }
  EXPECT_FALSE(turn_running(mine(chat)));
  EXPECT_TRUE(pending_approval(mine(chat)).is_null());
  EXPECT_EQ(decide_approval(mine(chat), "q1", true), DecideResult::nothing_pending);
}

// Two projects may hold chats of the same id (a cloned repository ships a
// chat with any id it likes): each is a turn of its own, and a stop or a
// decision for one never reaches the other, nor a general chat of that id.
TEST(RunningTurnApproval, TheSameChatIdInAnotherProjectIsAnotherTurn) {
  const std::string chat = chat_of("projects");
  const TurnKey keys[] = {{"u", PROJECT, chat}, {"u", "/home/u/cloned", chat}, {"u", "", chat}};
  RunningTurn one(keys[0]), two(keys[1]), general(keys[2]);
  EXPECT_EQ(test::status_of([&] { RunningTurn again(keys[1]); }), 409) << "one turn per chat of a project";
  for (const TurnKey& k : keys) EXPECT_TRUE(turn_running(k)) << k.project;
  EXPECT_FALSE(turn_running({"u", "/home/u/third", chat}));
  for (const RunningTurn* t : {&one, &two, &general}) t->ask_approval(question("q1"));

  // A decision for the cloned project's chat decides that one only.
  EXPECT_EQ(decide_approval(keys[1], "q1", false), DecideResult::decided);
  EXPECT_EQ(two.await_approval(std::chrono::minutes(2)), ApprovalOutcome::declined);
  EXPECT_EQ(pending_approval(keys[0]), question("q1"));
  EXPECT_EQ(pending_approval(keys[2]), question("q1"));
  EXPECT_EQ(decide_approval({"u", "/home/u/third", chat}, "q1", true), DecideResult::nothing_pending);

  // A stop for it stops that one only.
  EXPECT_TRUE(request_turn_stop(keys[1]));
  EXPECT_TRUE(two.stop_requested());
  EXPECT_FALSE(one.stop_requested());
  EXPECT_FALSE(general.stop_requested());
  EXPECT_EQ(one.await_approval(std::chrono::milliseconds(1)), ApprovalOutcome::timed_out) << "not stopped";

  // The general chat's question is still its own to decide.
  EXPECT_EQ(decide_approval(keys[2], "q1", true), DecideResult::decided);
  EXPECT_EQ(general.await_approval(std::chrono::minutes(2)), ApprovalOutcome::approved);
}

// A request's key names its project by its real path: the project reached
// through a link is the same project; another project or none is not.
TEST(RunningTurnApproval, ARequestNamesTheProjectByItsRealPath) {
  test::SettingsFixture fx;
  fs::path project = fx.tmp() / "project", other = fx.tmp() / "other", link = fx.tmp() / "link";
  fs::create_directories(project);
  fs::create_directories(other);
  fs::create_directory_symlink(project, link);
  auto key_in = [](const std::optional<fs::path>& folder) {
    RequestScope rq("u");
    rq.override_workspace(folder);
    return turn_key(rq, chat_of("real-path"));
  };
  TurnKey direct = key_in(project);
  EXPECT_EQ(direct.user, "u");
  EXPECT_EQ(direct.chat_id, chat_of("real-path"));
  EXPECT_EQ(direct.project, fs::canonical(project).string());
  EXPECT_EQ(key_in(link).project, direct.project);
  EXPECT_NE(key_in(other).project, direct.project);
  EXPECT_EQ(key_in(std::nullopt).project, "");
  RunningTurn turn(direct);
  EXPECT_TRUE(turn_running(key_in(link)));
  EXPECT_FALSE(turn_running(key_in(other)));
  EXPECT_FALSE(turn_running(key_in(std::nullopt)));
}

}  // namespace
}  // namespace halvane
