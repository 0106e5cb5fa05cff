/*
 * Checks how settings are put together from an in-memory environment map, a secrets object and
 * built-in defaults. Most tests go through settings_from, which turns the map into a lookup,
 * derives the folders from that lookup and passes both, with the secrets, to read_settings. A test
 * therefore names just the variables it is about and compares the fields they affect. The rest
 * call the value parsers, the folder functions and the model key directly, passing the platform as
 * an argument so that each platform's rule runs on one machine.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "core/fs_util.h"
#include "support/settings_fixture.h"

namespace halvane {
namespace {

using test::map_env;

// The map is taken by value because the helper adds to it. Folders and settings read the same
// lookup, so a variable that affects both cannot give two different answers.
Settings settings_from(std::map<std::string, std::string> env, Json secrets = Json::object()) {
  // emplace leaves an existing key alone, so a test that sets its own data folder keeps it.
  env.emplace("MORVA_LITE_USER_DATA_DIR", "/tmp/halvane-data");
  auto lookup = map_env(env);
  return read_settings(lookup, secrets, compute_folders(lookup, "/opt/halvane/backend", Platform::Linux));
}

// Letter case is ignored but blanks are not trimmed: "TRUE" is on while " true" is off. Whatever
// is not one of the four words, unset included, means off.
TEST(SwitchRule, OnlyExactWordsSwitchOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},      {"on", true},      {"yes", true},   {"true", true}, {"TRUE", true},
               {"Yes", true},    {"ON", true},      {" true", false}, {"true ", false}, {"enabled", false},
               {"2", false},     {"0", false},      {"", false},     {std::nullopt, false}};
  // An unset value has no text to print, so the failure message needs a substitute for it.
  for (const auto& c : cases) EXPECT_EQ(parse_switch(c.value), c.on) << c.value.value_or("<unset>");
}

// Blanks around the digits are dropped and one sign is accepted, so " 42 " gives 42 and "+7" gives
// 7.
TEST(NumberRule, ParsesWholeNumbersWithBlanksAndSign) {
  EXPECT_EQ(parse_number("X", std::string(" 42 "), std::nullopt), 42);
  EXPECT_EQ(parse_number("X", std::string("-7"), std::nullopt), -7);
  EXPECT_EQ(parse_number("X", std::string("+7"), std::nullopt), 7);
  // An empty string takes the fallback when there is one; the first entry of the list below shows
  // that without one it throws.
  EXPECT_EQ(parse_number("X", std::string(""), 8787), 8787);
  // The whole text has to be a number, so "12a" is not read as 12 and "4.5" is not cut to 4. The
  // last entry is beyond the 64-bit range and must throw instead of wrapping or clamping.
  for (const char* bad : {"", " ", "4.5", "abc", "12a", "--1", "99999999999999999999999"})
    EXPECT_THROW(parse_number("X", std::string(bad), std::nullopt), SettingsError) << bad;
  // A single blank is not the same as empty: it throws even though a fallback is given.
  EXPECT_THROW(parse_number("X", std::string(" "), 8787), SettingsError);
}

TEST(Settings, DefaultsWithEmptyEnvironment) {
  Settings s = settings_from({});
  EXPECT_EQ(s.ollama_base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(s.default_model, "qwen3-coder:30b-a3b-q4_K_M");
  EXPECT_EQ(s.vision_model, "llama3.2-vision:11b");
  EXPECT_EQ(s.default_user_id, "local");
  // The byte limits are powers-of-two sizes: 12582912 is 12 * 1024 * 1024, 2097152 is 2 * 1024 *
  // 1024, 25165824 is 24 * 1024 * 1024 and 1073741824 is 1024 * 1024 * 1024.
  EXPECT_EQ(s.max_body_bytes, 12582912);
  EXPECT_EQ(s.max_file_bytes, 2097152);
  EXPECT_EQ(s.max_image_bytes, 25165824);
  EXPECT_EQ(s.max_tool_chars, 90000);
  EXPECT_EQ(s.max_session_messages, 48);
  EXPECT_EQ(s.max_update_download_bytes, 1073741824);
  EXPECT_EQ(s.remote_ssh_port, 22);
  EXPECT_FALSE(s.allow_commands);
  EXPECT_FALSE(s.full_access_enabled);
  EXPECT_FALSE(s.command_network);
  // With the program folder /opt/halvane/backend, the script is looked for one level up, while the
  // key file below stays inside the backend folder.
  EXPECT_EQ(s.tunnel_script, fs::path("/opt/halvane/start-ollama-tunnel.ps1"));
  EXPECT_EQ(s.update_public_key_file, fs::path("/opt/halvane/backend/update_public_key.json"));
  EXPECT_TRUE(s.search_api_key.empty());
  // Only the scheme and part of the path are compared for the two default addresses, so their
  // hosts can change without touching this test.
  EXPECT_EQ(s.search_api_url.substr(0, 8), "https://");
  EXPECT_NE(s.search_api_url.find("/search"), std::string::npos);
  EXPECT_NE(s.update_manifest_url.find("/halvane-updates/manifest.json"), std::string::npos);
}

TEST(Settings, AccessSwitchesFollowTheSwitchRule) {
  for (const char* value : {"1", "on", "YES", "true"}) {
    SCOPED_TRACE(value);
    Settings s = settings_from({{"MORVA_LITE_ALLOW_COMMANDS", value},
                                {"MORVA_LITE_FULL_ACCESS", value},
                                {"MORVA_LITE_COMMAND_NETWORK", value}});
    EXPECT_TRUE(s.allow_commands);
    EXPECT_TRUE(s.full_access_enabled);
    EXPECT_TRUE(s.command_network);
  }
  // "enabled" is not one of the switch words, so the network stays off although commands are on.
  // Each switch is read by itself.
  Settings off = settings_from({{"MORVA_LITE_COMMAND_NETWORK", "enabled"}, {"MORVA_LITE_ALLOW_COMMANDS", "1"}});
  EXPECT_FALSE(off.command_network);
  EXPECT_TRUE(off.allow_commands);
}

// All slashes at the end go, not just one, so a path that starts with a slash can be appended
// without doubling it.
TEST(Settings, TrailingSlashesOfTheModelServerAreRemoved) {
  EXPECT_EQ(settings_from({{"OLLAMA_BASE_URL", "http://127.0.0.1:11434///"}}).ollama_base_url,
            "http://127.0.0.1:11434");
}

// The address the user chose in the app wins over the one the backend was
// started with; the start address and its source stay known for "forget".
TEST(Settings, ModelServerChosenInTheAppWinsOverEveryOtherSource) {
  struct Case {
    std::map<std::string, std::string> env;
    Json secrets;
    const char* url;
    bool chosen;
    const char* start_url;
    const char* start_source;
  } cases[] = {
      {{}, Json::object(), "http://127.0.0.1:11434", false, "http://127.0.0.1:11434", "default"},
      {{{"OLLAMA_BASE_URL", "http://gpu:11434"}}, Json::object(), "http://gpu:11434", false, "http://gpu:11434",
       "environment"},
      {{{"OLLAMA_BASE_URL", "https://relay/x"}, {"HALVANE_ENDPOINT_SOURCE", "desktop_config"}}, Json::object(),
       "https://relay/x", false, "https://relay/x", "desktop_config"},
      {{{"OLLAMA_BASE_URL", "https://relay/x"}, {"HALVANE_ENDPOINT_SOURCE", "nonsense"}}, Json::object(),
       "https://relay/x", false, "https://relay/x", "environment"},
      {{{"OLLAMA_BASE_URL", "https://relay/x"}, {"HALVANE_ENDPOINT_SOURCE", "desktop_config"}},
       {{"ollama_base_url", "http://127.0.0.1:11434/"}}, "http://127.0.0.1:11434", true, "https://relay/x",
       "desktop_config"},
      {{}, {{"ollama_base_url", "http://box:8080"}}, "http://box:8080", true, "http://127.0.0.1:11434", "default"},
      // Edited by hand into something that is no address: passed over.
      {{{"OLLAMA_BASE_URL", "http://gpu:11434"}}, {{"ollama_base_url", "box:8080"}}, "http://gpu:11434", false,
       "http://gpu:11434", "environment"},
      {{}, {{"ollama_base_url", 5}}, "http://127.0.0.1:11434", false, "http://127.0.0.1:11434", "default"},
  };
  for (const auto& c : cases) {
    Settings s = settings_from(c.env, c.secrets);
    SCOPED_TRACE(c.secrets.dump());
    EXPECT_EQ(s.ollama_base_url, c.url);
    EXPECT_EQ(s.ollama_base_url_chosen, c.chosen);
    EXPECT_EQ(s.start_ollama_base_url, c.start_url);
    EXPECT_EQ(s.start_ollama_base_url_source, c.start_source);
  }
}

// The model server address is the exception to this order: there the secrets entry wins over the
// environment, as the test above shows.
TEST(Settings, EnvironmentBeatsSecretsBeatsDefault) {
  Json secrets = {{"vision_model", "from-secrets"}, {"model_api_key", "secret-key"},
                  {"update_manifest_url", "https://s/m.json"}};
  Settings from_secrets = settings_from({}, secrets);
  EXPECT_EQ(from_secrets.vision_model, "from-secrets");
  EXPECT_EQ(from_secrets.initial_model_api_key, "secret-key");
  EXPECT_EQ(from_secrets.update_manifest_url, "https://s/m.json");

  // The same secrets are passed again, so these results can only come from the environment taking
  // precedence.
  Settings from_env = settings_from({{"MORVA_LITE_VISION_MODEL", "from-env"},
                                     {"MORVA_LITE_MODEL_API_KEY", "env-key"},
                                     {"MORVA_LITE_UPDATE_MANIFEST_URL", "https://e/m.json"}},
                                    secrets);
  EXPECT_EQ(from_env.vision_model, "from-env");
  EXPECT_EQ(from_env.initial_model_api_key, "env-key");
  EXPECT_EQ(from_env.update_manifest_url, "https://e/m.json");

  // An empty environment value counts as unset; an empty secrets value as well.
  Settings empty_env = settings_from({{"MORVA_LITE_VISION_MODEL", ""}}, {{"vision_model", ""}});
  // Both layers hold an empty string here, so the lookup falls through both of them to the
  // built-in default.
  EXPECT_EQ(empty_env.vision_model, "llama3.2-vision:11b");
}

// The source ranks above the name. Both environment names are tried before either secrets name, so
// in the last case the older SERPER_API_KEY from the environment beats the newer
// web_search_api_key from the secrets.
TEST(Settings, WebSearchFallsBackToTheOlderNames) {
  struct Case {
    std::map<std::string, std::string> env;
    Json secrets;
    std::string key;
  } cases[] = {
      {{{"WEB_SEARCH_API_KEY", "new"}, {"SERPER_API_KEY", "old"}}, Json::object(), "new"},
      {{{"WEB_SEARCH_API_KEY", ""}, {"SERPER_API_KEY", "old"}}, Json::object(), "old"},
      {{}, {{"web_search_api_key", "s-new"}, {"serper_api_key", "s-old"}}, "s-new"},
      {{}, {{"web_search_api_key", ""}, {"serper_api_key", "s-old"}}, "s-old"},
      {{{"SERPER_API_KEY", "old"}}, {{"web_search_api_key", "s-new"}}, "old"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_from(c.env, c.secrets).search_api_key, c.key);
  EXPECT_EQ(settings_from({{"SERPER_SEARCH_URL", "http://old/search"}}).search_api_url, "http://old/search");
  EXPECT_EQ(settings_from({}, {{"serper_search_url", "http://s-old/search"}}).search_api_url, "http://s-old/search");
}

// An unset size gets its default, but one that is set to an empty string throws. The port is more
// lenient: empty gives 22.
TEST(Settings, NumberSettingsFailOrDefaultAsTheirRuleSays) {
  EXPECT_THROW(settings_from({{"MORVA_LITE_MAX_BODY_BYTES", ""}}), SettingsError);
  EXPECT_THROW(settings_from({{"MORVA_LITE_MAX_TOOL_CHARS", "lots"}}), SettingsError);
  EXPECT_EQ(settings_from({{"MORVA_LITE_SSH_PORT", ""}}).remote_ssh_port, 22);
  EXPECT_EQ(settings_from({{"MORVA_LITE_SSH_PORT", " 2222 "}}).remote_ssh_port, 2222);
  EXPECT_EQ(settings_from({{"MORVA_LITE_MAX_BODY_BYTES", "100"}}).max_body_bytes, 100);
}

// A leading "~/" becomes the home folder, whether the path comes from the environment or from the
// secrets.
TEST(Settings, PathsExpandTheHomeFolder) {
  Settings s = settings_from({{"MORVA_LITE_TUNNEL_SCRIPT", "~/t.ps1"}, {"MORVA_LITE_UPDATE_PUBLIC_KEY_FILE", "~/k.json"}});
  EXPECT_EQ(s.tunnel_script, home_dir() / "t.ps1");
  EXPECT_EQ(s.update_public_key_file, home_dir() / "k.json");
  EXPECT_EQ(settings_from({}, {{"update_public_key_file", "~/s.json"}}).update_public_key_file, home_dir() / "s.json");
}

// The text is split at commas, each piece is trimmed and lowered, and empty pieces are dropped, so
// " My.Box ,,dev.lan" yields two entries, not three.
TEST(Settings, AllowedHostsAreALowerCaseList) {
  Settings s = settings_from({{"MORVA_LITE_ALLOWED_HOSTS", " My.Box ,,dev.lan"}});
  EXPECT_EQ(s.allowed_hosts, (std::vector<std::string>{"my.box", "dev.lan"}));
}

TEST(UserDataDir, FollowsThePlatformRule) {
  EXPECT_EQ(default_user_data_dir(map_env({{"MORVA_LITE_USER_DATA_DIR", "~/hv"}}), Platform::Linux), home_dir() / "hv");
  // An empty override counts as unset, so the next variable in line decides.
  EXPECT_EQ(default_user_data_dir(map_env({{"MORVA_LITE_USER_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}}), Platform::Linux),
            fs::path("/x/halvane"));
  EXPECT_EQ(default_user_data_dir(map_env({}), Platform::Linux), home_dir() / ".local" / "share" / "halvane");
  EXPECT_EQ(default_user_data_dir(map_env({}), Platform::MacOS),
            home_dir() / "Library" / "Application Support" / "Halvane");
  // APPDATA goes before LOCALAPPDATA when both are set. The folder is spelled with a capital
  // letter on Windows and macOS and in lower case under the Linux rule, which matters on a
  // case-sensitive disk.
  EXPECT_EQ(default_user_data_dir(map_env({{"APPDATA", "/w/Roaming"}, {"LOCALAPPDATA", "/w/Local"}}), Platform::Windows),
            fs::path("/w/Roaming/Halvane"));
  EXPECT_EQ(default_user_data_dir(map_env({{"LOCALAPPDATA", "/w/Local"}}), Platform::Windows),
            fs::path("/w/Local/Halvane"));
  // Windows without either variable follows the rule of other systems.
  EXPECT_EQ(default_user_data_dir(map_env({}), Platform::Windows), home_dir() / ".local" / "share" / "halvane");
}

// The program folder gives app_root, web_dir and the legacy state folder; the data folder gives
// the secrets file and, below runtime, the users.
TEST(Folders, DerivedFromTheProgramAndDataFolders) {
  auto env = map_env({{"MORVA_LITE_USER_DATA_DIR", "/d"}});
  Folders d = compute_folders(env, "/opt/hv/backend", Platform::Linux);
  EXPECT_EQ(d.app_root, fs::path("/opt/hv"));
  EXPECT_EQ(d.web_dir, fs::path("/opt/hv/backend/web"));
  EXPECT_EQ(d.legacy_app_state_dir, fs::path("/opt/hv/backend/.runtime"));
  EXPECT_EQ(d.persistent_secrets_file, fs::path("/d/secrets.json"));
  EXPECT_EQ(d.users_dir, fs::path("/d/runtime/users"));
  EXPECT_FALSE(d.legacy_user_data_dir);

  // The state variable replaces the whole /d/runtime part, so users end up directly under it and
  // no runtime level is added.
  Folders custom = compute_folders(map_env({{"MORVA_LITE_USER_DATA_DIR", "/d"}, {"MORVA_LITE_STATE_DIR", "~/st"}}),
                                   "/opt/hv/backend", Platform::Linux);
  EXPECT_EQ(custom.users_dir, home_dir() / "st" / "users");

  Folders win = compute_folders(map_env({}), "/opt/hv/backend", Platform::Windows);
  // ASSERT stops the test here, because the next check dereferences the optional.
  ASSERT_TRUE(win.legacy_user_data_dir);
  EXPECT_EQ(*win.legacy_user_data_dir, home_dir() / "LocalMorva");
}

// The key is shared by the whole process, so ending on the empty key also leaves none behind for
// later tests.
TEST(ModelKey, IsReplacedAsAWhole) {
  set_model_api_key("one");
  EXPECT_EQ(model_api_key(), "one");
  set_model_api_key("");
  EXPECT_EQ(model_api_key(), "");
}

}  // namespace
}  // namespace halvane
