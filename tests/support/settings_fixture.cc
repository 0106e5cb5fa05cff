/*
 * Points the process-wide settings at a fresh temporary folder while a fixture object lives. A
 * map-backed lookup stands in for the environment and feeds compute_folders and read_settings;
 * destruction installs default Settings again.
 */
#include "support/settings_fixture.h"

#include "core/users.h"

namespace halvane::test {

EnvLookup map_env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

SettingsFixture::SettingsFixture(std::map<std::string, std::string> env) {
  // emplace leaves an existing entry alone, so a test's own value for either name wins.
  env.emplace("MORVA_LITE_USER_DATA_DIR", (tmp_ / "data").string());
  env.emplace("MORVA_LITE_WORKSPACE", tmp_.path().string());
  auto lookup = map_env(env);
  Folders dirs = compute_folders(lookup, tmp_ / "app" / "backend", Platform::Linux);
  install_settings(read_settings(lookup, Json::object(), dirs));
}

SettingsFixture::~SettingsFixture() {
  install_settings(Settings{});
}

}  // namespace halvane::test
