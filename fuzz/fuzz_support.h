// What the fuzz targets share: settings whose data folders lie in a private
// temporary folder (removed when the process ends), so no target touches
// the user's real state, and a check that stops the run on a broken promise.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "core/json.h"
#include "core/settings.h"

namespace halvane::fuzz {

namespace fs = std::filesystem;

// Aborts (a finding for libFuzzer) with a message when `ok` is false.
inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n  %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

inline fs::path& scratch_root() {
  static fs::path root;
  return root;
}

// A fresh folder under the system's temporary folder, removed at exit.
inline const fs::path& scratch_dir() {
  fs::path& root = scratch_root();
  if (root.empty()) {
    std::string pattern = (fs::temp_directory_path() / "halvane-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("mkdtemp");
      std::abort();
    }
    root = fs::canonical(pattern);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(scratch_root(), ec);
    });
  }
  return root;
}

// Installs settings as the program reads them from `env`, with the data
// folders inside scratch_dir().
inline void install_scratch_settings(std::map<std::string, std::string> env = {}) {
  const fs::path& dir = scratch_dir();
  env.emplace("MORVA_LITE_USER_DATA_DIR", (dir / "data").string());
  env.emplace("MORVA_LITE_WORKSPACE", (dir / "workspace").string());
  EnvLookup lookup = [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  Folders dirs = compute_folders(lookup, dir / "app" / "backend", Platform::Linux);
  install_settings(read_settings(lookup, Json::object(), dirs));
}

}  // namespace halvane::fuzz
