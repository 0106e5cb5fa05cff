/*
 * Checks how a request scope settles its user, access mode and project. The user comes from two
 * optional header values with a default, while mode and project come from that user's state file,
 * which the scope reads once and keeps. A project named in the payload lies over the saved one for
 * that scope alone. Tests change the file behind a scope to show what it keeps, and build a new
 * scope to see what was really saved. A SettingsFixture has to exist before the first scope.
 */
#include "workspace/request_scope.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::SettingsFixture;

// A missing or empty first value lets the second one decide. "../../etc" comes out as "etc", so
// the parts that climb folders never reach the user id.
TEST(RequestScope, UserFromTheHeadersWithFallback) {
  SettingsFixture fx;
  struct Case {
    std::optional<std::string> user, legacy;
    std::string expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "local"},
      {"alice", "bob", "alice"},
      {"", "bob", "bob"},
      {std::nullopt, "bob", "bob"},
      // Blanks are a value: no fallback, the default user.
      {"   ", "bob", "local"},
      {"../../etc", std::nullopt, "etc"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RequestScope::from_headers(c.user, c.legacy).user_id(), c.expected) << c.user.value_or("<none>");
  EXPECT_EQ(RequestScope().user_id(), "local");
}

// A saved value is judged by whether it is empty or zero, not by its type: the text "false" and
// the array [0] count as true, while null counts as false and does not fall back to the setting.
// Every case has the setting opposite to the expected result, so the saved value must have
// decided.
TEST(RequestScope, SavedTruthOfTheAccessModeWinsOverTheSetting) {
  struct Case {
    Json value;
    bool setting;
    bool expected;
  } cases[] = {
      {false, true, false}, {"false", false, true}, {0, true, false},      {"", true, false},
      {Json::array(), true, false}, {Json::object(), true, false}, {nullptr, true, false},
      {1, false, true},     {true, false, true},    {Json::array({0}), false, true},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case leaves no saved mode behind, so the first check sees the
    // setting alone.
    SettingsFixture fx(c.setting ? std::map<std::string, std::string>{{"MORVA_LITE_FULL_ACCESS", "1"}}
                                 : std::map<std::string, std::string>{});
    RequestScope rq;
    EXPECT_EQ(rq.full_access(), c.setting);
    rq.save_state({{"full_access", c.value}});
    EXPECT_EQ(rq.full_access(), c.expected) << c.value.dump();
    EXPECT_EQ(RequestScope().full_access(), c.expected) << "a later request reads the saved mode";
  }
}

TEST(RequestScope, PayloadProjectOverridesForThisRequestOnly) {
  SettingsFixture fx;
  fs::create_directories(fx.tmp() / "proj");
  fs::create_directories(fx.tmp() / "saved");
  RequestScope rq;
  rq.set_saved_workspace(fx.tmp() / "saved");
  // A payload without the key leaves the saved project in force, unlike a blank path below, which
  // takes it away.
  rq.apply_payload_workspace({{"message", "hi"}});
  EXPECT_EQ(rq.workspace(), fx.tmp() / "saved");

  rq.apply_payload_workspace({{"project_path", "  "}});
  EXPECT_FALSE(rq.workspace()) << "a blank project path means no project";

  rq.apply_payload_workspace({{"project_path", nullptr}});
  EXPECT_FALSE(rq.workspace());

  // The path is normalised: proj/../proj is stored as proj.
  rq.apply_payload_workspace({{"project_path", (fx.tmp() / "proj" / ".." / "proj").string()}});
  EXPECT_EQ(rq.workspace(), fx.tmp() / "proj");

  try {
    rq.apply_payload_workspace({{"project_path", (fx.tmp() / "nope").string()}});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "Project folder not found: " + (fx.tmp() / "nope").string());
  }
  // Nothing of it was saved: the next request has the saved project.
  EXPECT_EQ(RequestScope().workspace(), fx.tmp() / "saved");
}

TEST(RequestScope, ReadsTheStateFileOnceAndSeesItsOwnSaves) {
  SettingsFixture fx;
  set_user_workspace(fx.tmp().path(), "local");
  RequestScope rq;
  // This first read has to come before the file is overwritten, as it is what fixes the state the
  // scope goes on using.
  EXPECT_EQ(rq.workspace(), fx.tmp().path());
  // Another request changes the file: this request keeps what it read.
  test::write_text(user_state_file("local"), R"({"full_access": true})");
  EXPECT_EQ(rq.workspace(), fx.tmp().path());
  EXPECT_FALSE(rq.full_access());
  // Its own saves are seen at once, and written through.
  Json state = rq.state();
  state["full_access"] = true;
  rq.save_state(state);
  EXPECT_TRUE(rq.full_access());
  EXPECT_EQ(Json::parse(test::read_text(user_state_file("local")))["full_access"], true);
  // Another user's scope reads its own file.
  test::write_text(user_state_file("bob"), R"({"full_access": false})");
  EXPECT_FALSE(RequestScope(std::string("bob")).full_access());
  // The next request reads the file again.
  test::write_text(user_state_file("local"), R"({"full_access": false})");
  EXPECT_FALSE(RequestScope().full_access());
}

TEST(RequestScope, ReadingTheAccessModeAgainKeepsTheProject) {
  SettingsFixture fx;
  fs::create_directories(fx.tmp() / "a");
  fs::create_directories(fx.tmp() / "b");
  set_user_workspace(fx.tmp() / "a", "local");
  RequestScope rq;
  // Reads the state before the file changes, so the scope already holds project a and the old
  // mode.
  EXPECT_FALSE(rq.full_access());
  // Meanwhile the user switches full access on and opens another project.
  Json state = load_user_state("local");
  state["full_access"] = true;
  state["workspace"] = (fx.tmp() / "b").string();
  save_user_state(state, "local");
  // The file now names project b as well, but only the mode is taken over from it.
  rq.reread_access_mode();
  EXPECT_TRUE(rq.full_access());
  EXPECT_EQ(rq.workspace(), fx.tmp() / "a") << "the turn's project stays as it began";
  // And off again: the saved key is gone, the setting counts.
  state.erase("full_access");
  save_user_state(state, "local");
  rq.reread_access_mode();
  // The fixture was given no full access setting, so the fallback is false.
  EXPECT_FALSE(rq.full_access());
}

}  // namespace
}  // namespace halvane
