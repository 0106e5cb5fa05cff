/*
 * Checks how a header value becomes a folder name and how a user's JSON state file behaves across
 * saves, damage and a vanished workspace. Each test builds a SettingsFixture first, since the
 * functions find their folders through the settings. State is written through set_user_workspace
 * or as raw text, then read back.
 */
#include "core/users.h"

#include <gtest/gtest.h>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "support/settings_fixture.h"

namespace halvane {
namespace {

using test::SettingsFixture;

// Runs of unsuitable characters become one dash, and dots and dashes are stripped from both ends:
// "../../etc/passwd" ends as "etc-passwd". If nothing is left the user is "local"; longer names
// stop at 80 characters.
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
  // Cleaning a cleaned name must not change it, or a second pass would lead to another user's
  // folder.
  for (const auto& c : cases) EXPECT_EQ(safe_user_id(c.out), c.out) << "idempotent for " << c.out;
}

TEST(UserState, SaveKeepsKeyOrderAndCarriesUnknownKeys) {
  SettingsFixture fx;
  set_user_workspace(fx.tmp().path(), "local");
  std::string text = test::read_text(user_state_file("local"));
  Json state = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = state.begin(); it != state.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"workspace", "user_id", "updated_at"}));
  EXPECT_EQ(state["workspace"], fx.tmp().path().string());
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"workspace\""), std::string::npos);

  state["extra"] = "кот";
  test::write_text(user_state_file("local"), state.dump());
  // Clearing the workspace removes its key instead of storing null, and keys this code does not
  // know survive the save.
  set_user_workspace(std::nullopt, "local");
  Json after = load_user_state("local");
  EXPECT_FALSE(after.contains("workspace"));
  EXPECT_EQ(after["extra"], "кот");
}

TEST(UserState, BrokenFilesCountAsEmptyAndOtherFailuresPassOn) {
  SettingsFixture fx;
  test::write_text(user_state_file("local"), "[1]");
  EXPECT_EQ(load_user_state("local"), Json::object());
  test::write_text(user_state_file("local"), "{bad");
  EXPECT_EQ(load_user_state("local"), Json::object());
  fs::remove(user_state_file("local"));
  // A folder in the file's place makes reading itself fail, which must not pass for an empty
  // state.
  fs::create_directories(user_state_file("local"));
  EXPECT_THROW(load_user_state("local"), std::exception);
}

TEST(UserState, WorkspaceIsResolvedButNotCheckedForExistence) {
  SettingsFixture fx;
  fs::create_directories(fx.tmp() / "real");
  fs::create_symlink(fx.tmp() / "real", fx.tmp() / "link");
  set_user_workspace(fx.tmp() / "link", "local");
  EXPECT_EQ(get_user_workspace("local"), fx.tmp() / "real");
  // The link's target was stored when the workspace was set, so neither removal changes the
  // answer.
  fs::remove(fx.tmp() / "link");
  fs::remove(fx.tmp() / "real");
  EXPECT_EQ(get_user_workspace("local"), fx.tmp() / "real");
  // Users are kept apart.
  EXPECT_FALSE(get_user_workspace("other"));
}

}  // namespace
}  // namespace halvane
