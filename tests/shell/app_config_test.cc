#include "shell/app_config.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace halvane::shell {
namespace {

using test::TempDir;
using test::write_text;

TEST(ParseAppConfig, ReadsEveryFieldOfItsType) {
  auto c = parse_app_config(R"({
    "appPort": 9000, "appHost": "*", "endpoint": "https://m.example", "wireguardEndpoint": "http://10.0.0.2:11434",
    "useWireguard": true, "noTunnel": false, "skipPull": false, "visionModel": "v:1",
    "updateManifestUrl": "https://u.example/m.json", "webSearchApiKey": "ws", "apiKey": "a", "modelApiKey": "m"
  })");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app_port, 9000);
  EXPECT_EQ(c->app_host, "*");
  EXPECT_EQ(c->endpoint, "https://m.example");
  EXPECT_EQ(c->wireguard_endpoint, "http://10.0.0.2:11434");
  EXPECT_EQ(c->use_wireguard, true);
  EXPECT_EQ(c->no_tunnel, false);
  EXPECT_EQ(c->skip_pull, false);
  EXPECT_EQ(c->vision_model, "v:1");
  EXPECT_EQ(c->update_manifest_url, "https://u.example/m.json");
  EXPECT_EQ(c->web_search_api_key, "ws");
  EXPECT_EQ(c->api_key, "a");
  EXPECT_EQ(c->model_api_key, "m");
}

TEST(ParseAppConfig, AcceptsEmptyObjectNullsUnknownKeysAndBlanks) {
  EXPECT_EQ(parse_app_config("{}"), AppConfig{});
  EXPECT_EQ(parse_app_config(" \n\t{ }\r\n "), AppConfig{});

  auto c = parse_app_config(R"({"appPort": 9000, "somethingElse": [1, {"x": 2}], "noTunnel": null})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->app_port, 9000);
  EXPECT_FALSE(c->no_tunnel);  // null counts as absent

  // Texts are kept as written, also empty or blank; the edges of the port range are fine.
  auto t = parse_app_config(R"({"endpoint": "", "modelApiKey": " ", "visionModel": "модель", "appPort": 65535})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->endpoint, "");
  EXPECT_EQ(t->model_api_key, " ");
  EXPECT_EQ(t->vision_model, "модель");
  EXPECT_EQ(t->app_port, 65535);
  EXPECT_EQ(parse_app_config(R"({"appPort": 0})")->app_port, 0);
}

TEST(ParseAppConfig, RejectsUnusableFilesAsAWhole) {
  const char* cases[] = {
      "",                                        // nothing
      "{",                                       // syntax error
      "{\"appPort\": 9000,}",                    // trailing comma
      "[]",                                      // not an object
      "\"text\"",                                // not an object
      "{} {}",                                   // text after the object
      "{} x",                                    // text after the object
      "\xEF\xBB\xBF{}",                          // byte-order mark
      "{\"appPort\": 70000}",                    // out of range
      "{\"appPort\": -1}",                       // negative
      "{\"appPort\": 9000.0}",                   // not a whole number
      "{\"appPort\": 1e3}",                      // exponent form
      "{\"appPort\": \"9000\"}",                 // text for a number
      "{\"useWireguard\": \"yes\"}",             // text for a flag
      "{\"noTunnel\": 1}",                       // number for a flag
      "{\"endpoint\": 5}",                       // number for a text
      "{\"modelApiKey\": [\"k\"]}",              // list for a text
      "{\"appHost\": \"a\", \"appHost\": \"b\"}",  // key given twice
      "{\"other\": 1, \"other\": 2}",            // any key twice
      "{\"appHost\": null, \"appHost\": \"b\"}",  // twice, even when one is null
      "{\"visionModel\": \"\xFF\"}",             // not UTF-8
      "{/* c */}",                               // comments are not JSON
  };
  for (const char* text : cases) EXPECT_FALSE(parse_app_config(text)) << text;
}

TEST(ParseAppConfig, KeysAreCaseSensitive) {
  auto c = parse_app_config(R"({"AppPort": "not a number", "appport": true})");
  ASSERT_TRUE(c);  // both are unknown keys, so their types do not matter
  EXPECT_FALSE(c->app_port);
}

TEST(LoadAppConfig, FirstUsableFileWinsAndFilesAreNeverMerged) {
  TempDir dir;
  EXPECT_EQ(load_app_config(dir.path()), AppConfig{});  // no file: defaults

  write_text(dir / "local-morva.desktop.json", R"({"appPort": 9100, "visionModel": "old"})");
  EXPECT_EQ(load_app_config(dir.path()).app_port, 9100);  // only the older name

  write_text(dir / "halvane.desktop.json", R"({"appPort": 9200})");
  AppConfig both = load_app_config(dir.path());
  EXPECT_EQ(both.app_port, 9200);
  EXPECT_FALSE(both.vision_model);  // not merged with the older file

  for (const char* broken : {"{", R"({"appPort": 70000})", R"({"appPort": -1})", R"({"useWireguard": "yes"})"}) {
    write_text(dir / "halvane.desktop.json", broken);
    EXPECT_EQ(load_app_config(dir.path()).app_port, 9100) << broken;  // the older file is tried next
  }

  write_text(dir / "local-morva.desktop.json", "not json");
  EXPECT_EQ(load_app_config(dir.path()), AppConfig{});  // both unusable: defaults

  fs::remove(dir / "halvane.desktop.json");
  fs::create_directory(dir / "halvane.desktop.json");  // unreadable as a file
  write_text(dir / "local-morva.desktop.json", R"({"appPort": 9300})");
  EXPECT_EQ(load_app_config(dir.path()).app_port, 9300);
}

TEST(AppFolder, CandidatesInOrderWithUnknownOnesLeftOut) {
  using V = std::vector<fs::path>;
  EXPECT_EQ(app_folder_candidates(fs::path("/res"), fs::path("/opt/h/Halvane"), fs::path("/work")),
            (V{"/res/app", "/res", "/opt/h", "/opt/h/app", "/work", "/work/build/app"}));
  EXPECT_EQ(app_folder_candidates(std::nullopt, std::nullopt, fs::path("/work")), (V{"/work", "/work/build/app"}));
  EXPECT_EQ(app_folder_candidates(std::nullopt, fs::path("Halvane"), std::nullopt), V{});  // no parent
  EXPECT_EQ(app_folder_candidates(std::nullopt, std::nullopt, std::nullopt), V{});
}

TEST(AppFolder, FirstCandidateHoldingTheBackendProgram) {
  TempDir dir;
  fs::create_directories(dir / "empty");
  write_text(dir / "checkout/build/app/backend/halvane-backend", "");
  write_text(dir / "install/backend/halvane-backend", "");
  fs::create_directories(dir / "folder/backend/halvane-backend");  // a folder is not the program

  auto source_checkout = app_folder_candidates(std::nullopt, dir / "empty/Halvane", dir / "checkout");
  EXPECT_EQ(find_app_folder(source_checkout), dir / "checkout/build/app");

  auto earlier_wins = app_folder_candidates(dir / "install", std::nullopt, dir / "checkout");
  EXPECT_EQ(find_app_folder(earlier_wins), dir / "install");

  EXPECT_EQ(find_app_folder({dir / "empty", dir / "folder"}), std::nullopt);
}

TEST(HomeDir, HomeThenUserProfileThenCurrentFolder) {
  using test::map_env;
  EXPECT_EQ(home_dir(map_env({{"HOME", "/home/u"}, {"USERPROFILE", "C:\\Users\\u"}})), fs::path("/home/u"));
  EXPECT_EQ(home_dir(map_env({{"HOME", ""}, {"USERPROFILE", "C:\\Users\\u"}})), fs::path(""));
  EXPECT_EQ(home_dir(map_env({{"USERPROFILE", "C:\\Users\\u"}})), fs::path("C:\\Users\\u"));
  EXPECT_EQ(home_dir(map_env({})), fs::path("."));
}

TEST(ProcessEnv, ValuesThatAreNotUtf8CountAsUnset) {
  ::setenv("HALVANE_SHELL_TEST_VAR", "\xC3\x28", 1);
  EXPECT_FALSE(process_env()("HALVANE_SHELL_TEST_VAR"));
  ::setenv("HALVANE_SHELL_TEST_VAR", "", 1);
  EXPECT_EQ(process_env()("HALVANE_SHELL_TEST_VAR"), "");
  ::unsetenv("HALVANE_SHELL_TEST_VAR");
  EXPECT_FALSE(process_env()("HALVANE_SHELL_TEST_VAR"));
}

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain, Кириллица, 漢字, 🙂"));
  for (const char* bad : {"\x80", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"})
    EXPECT_FALSE(is_valid_utf8(bad));
}

}  // namespace
}  // namespace halvane::shell
