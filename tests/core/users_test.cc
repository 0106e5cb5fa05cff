#include "core/users.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "support/settings_fixture.h"

namespace halvane {
namespace {

using test::SettingsFixture;

TEST(SafeUserId, MakesHeaderValuesSafeFolderNames) {
  SettingsFixture fx;
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "local"},
      {"", "local"},
      {"   ", "local"},
      {"alice", "alice"},
      {"  bob@example.com  ", "bob@example.com"},
      {"Иван Петров", "local"},
      {"../../etc/passwd", "etc-passwd"},
      {"./../alice/..", "alice"},
      {"a b\tc", "a-b-c"},
      {"a//\\\\b", "a-b"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"...", "local"},
      {"-x-", "x"},
      {"user_1.2", "user_1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_user_id(c.in), c.out) << c.in.value_or("<none>");
  for (const auto& c : cases) EXPECT_EQ(safe_user_id(c.out), c.out) << "idempotent for " << c.out;
}

TEST(RequestContext, HeaderFallbackAndThreadDefault) {
  SettingsFixture fx;
  EXPECT_EQ(current_user_id(), "local");
  prepare_request_context(std::string("alice"), std::string("bob"));
  EXPECT_EQ(current_user_id(), "alice");
  prepare_request_context(std::string(""), std::string("bob"));
  EXPECT_EQ(current_user_id(), "bob");
  prepare_request_context(std::nullopt, std::string("bob"));
  EXPECT_EQ(current_user_id(), "bob");
  // Blanks are a value: no fallback, the default user.
  prepare_request_context(std::string("   "), std::string("bob"));
  EXPECT_EQ(current_user_id(), "local");
  set_workspace_override(fx.tmp().path());
  prepare_request_context(std::nullopt, std::nullopt);
  EXPECT_FALSE(request_context().workspace_override_set);
  EXPECT_EQ(current_user_id(), "local");
}

TEST(UserState, SaveKeepsKeyOrderAndCarriesUnknownKeys) {
  SettingsFixture fx;
  set_user_workspace(fx.tmp().path());
  std::string text = test::read_text(user_state_file());
  Json state = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "user_id", "updated_at"}));
  EXPECT_EQ(state["workspace"], fx.tmp().path().string());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"workspace\""), std::string::npos);

  state["extra"] = "кот";
  test::write_text(user_state_file(), state.dump());
  set_user_workspace(std::nullopt);
  Json after = load_user_state();
  EXPECT_FALSE(after.contains("workspace"));
  EXPECT_EQ(after["extra"], "кот");
}

TEST(UserState, BrokenFilesCountAsEmptyAndOtherFailuresPassOn) {
  SettingsFixture fx;
  test::write_text(user_state_file(), "[1]");
  EXPECT_EQ(load_user_state(), Json::object());
  test::write_text(user_state_file(), "{bad");
  EXPECT_EQ(load_user_state(), Json::object());
  fs::remove(user_state_file());
  fs::create_directories(user_state_file());
  EXPECT_THROW(load_user_state(), std::exception);
}

TEST(UserState, WorkspaceIsResolvedButNotCheckedForExistence) {
  SettingsFixture fx;
  fs::create_directories(fx.tmp() / "real");
  fs::create_symlink(fx.tmp() / "real", fx.tmp() / "link");
  set_user_workspace(fx.tmp() / "link");
  EXPECT_EQ(get_user_workspace(), fx.tmp() / "real");
  fs::remove(fx.tmp() / "link");
  fs::remove(fx.tmp() / "real");
  EXPECT_EQ(get_user_workspace(), fx.tmp() / "real");
  // Users are kept apart.
  EXPECT_FALSE(get_user_workspace(std::string("other")));
}

TEST(AccessMode, SavedTruthWinsOverTheSetting) {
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
    SettingsFixture fx(c.setting ? std::map<std::string, std::string>{{"MORVA_LITE_FULL_ACCESS", "1"}}
                                 : std::map<std::string, std::string>{});
    EXPECT_EQ(has_full_access(), c.setting);
    save_user_state({{"full_access", c.value}});
    EXPECT_EQ(has_full_access(), c.expected) << c.value.dump();
  }
}

TEST(PayloadWorkspace, OverridesForOneRequestOnly) {
  SettingsFixture fx;
  fs::create_directories(fx.tmp() / "proj");
  apply_payload_workspace({{"message", "hi"}});
  EXPECT_FALSE(request_context().workspace_override_set);

  apply_payload_workspace({{"project_path", "  "}});
  EXPECT_TRUE(request_context().workspace_override_set);
  EXPECT_FALSE(request_context().workspace_override);

  apply_payload_workspace({{"project_path", nullptr}});
  EXPECT_FALSE(request_context().workspace_override);

  apply_payload_workspace({{"project_path", (fx.tmp() / "proj" / ".." / "proj").string()}});
  EXPECT_EQ(request_context().workspace_override, fx.tmp() / "proj");

  try {
    apply_payload_workspace({{"project_path", (fx.tmp() / "nope").string()}});
    FAIL() << "expected an error";
  } catch (const AppError& e) {
    EXPECT_EQ(e.status(), 404);
    EXPECT_EQ(std::string(e.what()), "Project folder not found: " + (fx.tmp() / "nope").string());
  }
  // Nothing of it was saved.
  EXPECT_FALSE(fs::exists(user_state_file()));
}

}  // namespace
}  // namespace halvane

namespace halvane {
namespace {

TEST(UserState, ARequestReadsTheStateFileOnceAndSeesItsOwnSaves) {
  test::SettingsFixture fx;
  set_user_workspace(fx.tmp().path());  // no prepared context: read and written directly
  prepare_request_context(std::nullopt, std::nullopt);
  EXPECT_EQ(get_user_workspace(), fx.tmp().path());
  // Another request changes the file: this request keeps what it read.
  test::write_text(user_state_file(), R"({"full_access": true})");
  EXPECT_EQ(get_user_workspace(), fx.tmp().path());
  EXPECT_FALSE(has_full_access());
  // Its own saves are seen at once, and written through.
  Json state = load_user_state();
  state["full_access"] = true;
  save_user_state(state);
  EXPECT_TRUE(has_full_access());
  EXPECT_EQ(Json::parse(test::read_text(user_state_file()))["full_access"], true);
  // Another user's state is read from its own file.
  test::write_text(user_state_file("bob"), R"({"full_access": false})");
  EXPECT_FALSE(json_truthy(load_user_state("bob")["full_access"]));
  // The next request reads the file again.
  test::write_text(user_state_file(), R"({"full_access": false})");
  prepare_request_context(std::nullopt, std::nullopt);
  EXPECT_FALSE(has_full_access());
  prepare_request_context(std::string("bob"), std::nullopt);
  EXPECT_FALSE(has_full_access());
}

}  // namespace
}  // namespace halvane
