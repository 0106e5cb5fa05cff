/*
 * These tests check how the model key and other secrets are merged from several files, how saving
 * rewrites the stored file, how old per-user state is copied to its new place, and where the app
 * version is read from. Each test gets its own temporary folder tree, writes the input files,
 * calls the function and then looks at both the returned value and what is left on disk. File
 * contents are often compared byte for byte, because whether a file was rewritten matters as much
 * as what it says.
 */
#include "core/secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/app_version.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

class SecretsTest : public ::testing::Test {
 protected:
  // The two optional legacy paths, legacy_user_data_dir and legacy_secrets_file, are not set here;
  // the test that needs them sets them itself.
  SecretsTest() {
    dirs.app_dir = tmp / "app" / "backend";
    dirs.app_root = tmp / "app";
    dirs.legacy_app_state_dir = dirs.app_dir / ".runtime";
    dirs.user_data_dir = tmp / "data";
    dirs.persistent_secrets_file = dirs.user_data_dir / "secrets.json";
    dirs.app_state_dir = dirs.user_data_dir / "runtime";
    dirs.users_dir = dirs.app_state_dir / "users";
  }
  void program_secrets(const Json& j) { write_text(dirs.legacy_app_state_dir / "secrets.json", j.dump()); }
  // Takes raw text, not Json, so that a test can store malformed content and recognise its own
  // layout afterwards.
  void persistent(const std::string& text) { write_text(dirs.persistent_secrets_file, text); }
  TempDir tmp;
  Folders dirs;
};

TEST_F(SecretsTest, ReadJsonDictAbsorbsMissingAndBrokenFilesButNotOtherFailures) {
  EXPECT_EQ(read_json_dict(tmp / "missing.json"), Json::object());
  write_text(tmp / "list.json", "[1,2]");
  EXPECT_EQ(read_json_dict(tmp / "list.json"), Json::object());
  write_text(tmp / "broken.json", "{\"a\":");
  EXPECT_EQ(read_json_dict(tmp / "broken.json"), Json::object());
  write_text(tmp / "bom.json", "\xEF\xBB\xBF{\"a\":\"б\"}");
  EXPECT_EQ(read_json_dict(tmp / "bom.json")["a"], "б");
  // A lone 0xE9 byte followed by a quote is not valid UTF-8. This throws, while broken JSON syntax
  // in valid text gives an empty object.
  write_text(tmp / "latin1.json", "{\"a\":\"\xE9\"}");
  EXPECT_THROW(read_json_dict(tmp / "latin1.json"), std::exception);
  fs::create_directories(tmp / "folder.json");
  EXPECT_THROW(read_json_dict(tmp / "folder.json"), std::exception);
}

TEST_F(SecretsTest, FirstRunCopiesTheProgramFolderKeyIntoAnOwnerOnlyFile) {
  program_secrets({{"model_api_key", "prog-key"}, {"vision_model", "v"}});
  Json merged = load_runtime_secrets(dirs);
  EXPECT_EQ(merged["model_api_key"], "prog-key");
  EXPECT_EQ(merged["vision_model"], "v");
  ASSERT_TRUE(fs::exists(dirs.persistent_secrets_file));
  // Only the key is copied: vision_model reaches the merged result but not the file. The
  // comparison also fixes the two-space indent and the final newline.
  EXPECT_EQ(read_text(dirs.persistent_secrets_file), "{\n  \"model_api_key\": \"prog-key\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(dirs.persistent_secrets_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dirs.user_data_dir))
    EXPECT_EQ(e.path().filename(), "secrets.json");

  // Later starts write nothing.
  auto before = fs::last_write_time(dirs.persistent_secrets_file);
  // This write changes the file's time itself, so the time is taken again below, just before the
  // load under test.
  persistent("{\"model_api_key\": \"prog-key\", \"x\": 1}");
  before = fs::last_write_time(dirs.persistent_secrets_file);
  load_runtime_secrets(dirs);
  EXPECT_EQ(fs::last_write_time(dirs.persistent_secrets_file), before);
}

TEST_F(SecretsTest, NoKeyAnywhereCreatesNoFile) {
  program_secrets({{"vision_model", "v"}});
  load_runtime_secrets(dirs);
  EXPECT_FALSE(fs::exists(dirs.persistent_secrets_file));
}

// An empty stored key does not hide the program folder's key in the result, but its presence is
// enough to stop the first-run copy. A rewrite would show as indented text.
TEST_F(SecretsTest, EmptyPersistentKeyTakesTheOtherKeyWithoutRewriting) {
  program_secrets({{"model_api_key", "prog-key"}});
  persistent("{\"model_api_key\": \"\"}");
  Json merged = load_runtime_secrets(dirs);
  EXPECT_EQ(merged["model_api_key"], "prog-key");
  EXPECT_EQ(read_text(dirs.persistent_secrets_file), "{\"model_api_key\": \"\"}");
}

TEST_F(SecretsTest, PersistentKeysMaskProgramKeysEvenWhenEmpty) {
  program_secrets({{"vision_model", "prog-vision"}, {"web_search_url", "http://p"}});
  persistent("{\"vision_model\": \"\"}");
  Json merged = load_runtime_secrets(dirs);
  // Unlike model_api_key, an empty value here wins over "prog-vision". read_settings then turns it
  // into the built-in default, so the program folder's value stays hidden.
  EXPECT_EQ(merged["vision_model"], "");
  EXPECT_EQ(merged["web_search_url"], "http://p");
  auto env = test::map_env({});
  EXPECT_EQ(read_settings(env, merged, dirs).vision_model, "llama3.2-vision:11b");
}

// The legacy file supplies its key and nothing else, so its vision_model must not appear in the
// result.
TEST_F(SecretsTest, LegacyWindowsKeyComesBeforeTheProgramFolderKey) {
  dirs.legacy_user_data_dir = tmp / "LocalMorva";
  dirs.legacy_secrets_file = tmp / "LocalMorva" / "secrets.json";
  write_text(*dirs.legacy_secrets_file, "{\"model_api_key\": \"legacy-key\", \"vision_model\": \"ignored\"}");
  program_secrets({{"model_api_key", "prog-key"}});
  Json merged = load_runtime_secrets(dirs);
  EXPECT_EQ(merged["model_api_key"], "legacy-key");
  EXPECT_FALSE(merged.contains("vision_model"));
}

// Three cases for the key: a string replaces it, null stores an empty string, and leaving it out
// removes it from the file. The other stored entries survive each save, in their old order and
// with Cyrillic unescaped.
TEST_F(SecretsTest, SaveChangesOnlyTheModelKey) {
  persistent("{\"vision_model\": \"в\", \"model_api_key\": \"old\"}");
  save_runtime_secrets(dirs, {{"model_api_key", "new"}, {"vision_model", "not-written"}});
  EXPECT_EQ(read_text(dirs.persistent_secrets_file), "{\n  \"vision_model\": \"в\",\n  \"model_api_key\": \"new\"\n}\n");
  save_runtime_secrets(dirs, {{"model_api_key", nullptr}});
  EXPECT_EQ(read_json_dict(dirs.persistent_secrets_file)["model_api_key"], "");
  save_runtime_secrets(dirs, Json::object());
  EXPECT_EQ(read_text(dirs.persistent_secrets_file), "{\n  \"vision_model\": \"в\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(dirs.persistent_secrets_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SecretsTest, SaveReplacesAFileWithBadJsonByTheKeyAlone) {
  persistent("not json");
  save_runtime_secrets(dirs, {{"model_api_key", "k"}});
  EXPECT_EQ(read_json_dict(dirs.persistent_secrets_file), (Json{{"model_api_key", "k"}}));
}

// Merging is done file by file, not folder by folder: alice already has a state.json, which is
// kept, and still receives the files she lacks.
TEST_F(SecretsTest, MigrationFillsInWhatIsMissingAndKeepsWhatExists) {
  fs::path legacy = dirs.legacy_app_state_dir / "users";
  write_text(legacy / "alice" / "state.json", "legacy-state");
  write_text(legacy / "alice" / "recent-projects.json", "legacy-recent");
  write_text(legacy / "alice" / "general-chats" / "c1.json", "chat");
  write_text(legacy / "bob" / "state.json", "bob");
  write_text(legacy / "loose.txt", "loose");
  write_text(dirs.users_dir / "alice" / "state.json", "current-state");

  migrate_legacy_app_state(dirs);
  EXPECT_EQ(read_text(dirs.users_dir / "alice" / "state.json"), "current-state");
  EXPECT_EQ(read_text(dirs.users_dir / "alice" / "recent-projects.json"), "legacy-recent");
  EXPECT_EQ(read_text(dirs.users_dir / "alice" / "general-chats" / "c1.json"), "chat");
  EXPECT_EQ(read_text(dirs.users_dir / "bob" / "state.json"), "bob");
  EXPECT_EQ(read_text(dirs.users_dir / "loose.txt"), "loose");
  // The copy carries over the modification time, not the time of the migration.
  EXPECT_EQ(fs::last_write_time(dirs.users_dir / "bob" / "state.json"), fs::last_write_time(legacy / "bob" / "state.json"));

  // A file deleted from the current folder comes back at the next start.
  fs::remove(dirs.users_dir / "alice" / "recent-projects.json");
  migrate_legacy_app_state(dirs);
  EXPECT_TRUE(fs::exists(dirs.users_dir / "alice" / "recent-projects.json"));
}

TEST_F(SecretsTest, MigrationWithoutLegacyUsersDoesNothing) {
  migrate_legacy_app_state(dirs);
  EXPECT_FALSE(fs::exists(dirs.users_dir));
}

// The order is the file named by the environment variable, then app_root, then app_dir, then
// "0.0.0". The files are created from the lowest place to the highest, so each new one must win
// over those already there.
TEST_F(SecretsTest, AppVersionTakesTheFirstUsablePlace) {
  auto env_with = [&](const std::string& file) { return test::map_env({{"MORVA_LITE_VERSION_FILE", file}}); };
  EXPECT_EQ(app_version_text(read_app_version(test::map_env({}), dirs)), "0.0.0");

  write_text(dirs.app_dir / "app-version.json", "{\"version\": \"1.0.0\"}");
  EXPECT_EQ(app_version_text(read_app_version(test::map_env({}), dirs)), "1.0.0");
  write_text(dirs.app_root / "app-version.json", "\xEF\xBB\xBF{\"version\": \"2.0.0\", \"channel\": \"beta\"}");
  Json info = read_app_version(test::map_env({}), dirs);
  EXPECT_EQ(info["version"], "2.0.0");
  EXPECT_EQ(info["channel"], "beta");

  write_text(tmp / "custom.json", "{\"version\": \"3.1.4\"}");
  EXPECT_EQ(app_version_text(read_app_version(env_with((tmp / "custom.json").string()), dirs)), "3.1.4");
  // Unusable places are skipped.
  for (const char* bad : {"[\"3\"]", "{broken", "{\"version\": \"\xE9\"}"}) {
    write_text(tmp / "bad.json", bad);
    // The search falls through to the 2.0.0 file written to app_root above. Invalid UTF-8 is
    // skipped here, although read_json_dict throws on it.
    EXPECT_EQ(app_version_text(read_app_version(env_with((tmp / "bad.json").string()), dirs)), "2.0.0") << bad;
  }
  // A present but false-like version gives "0.0.0".
  for (const char* falsy : {"{\"version\": \"\"}", "{\"version\": 0}", "{\"version\": null}", "{\"version\": false}", "{}"}) {
    write_text(tmp / "f.json", falsy);
    // A readable object ends the search even without a version, so "{}" gives "0.0.0" and not the
    // 2.0.0 from app_root.
    EXPECT_EQ(app_version_text(read_app_version(env_with((tmp / "f.json").string()), dirs)), "0.0.0") << falsy;
  }
}

}  // namespace
}  // namespace halvane
