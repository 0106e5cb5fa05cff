// The desktop program's own settings: where its app folder is (the folder
// holding backend/halvane-backend and app-version.json), the optional
// configuration file "halvane.desktop.json" (older "local-morva.desktop.json")
// in that folder, parsed strictly into AppConfig, and the home folder rule.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/system.h"

namespace halvane::shell {

namespace fs = std::filesystem;

// Built-in defaults of the configuration.
inline constexpr std::uint16_t kDefaultAppPort = 18787;
inline constexpr const char* kDefaultAppHost = "127.0.0.1";
inline constexpr const char* kDefaultEndpoint = "https://llm.halvane.app";
inline constexpr const char* kDefaultWireguardEndpoint = "http://10.77.0.1:11434";
inline constexpr const char* kDefaultVisionModel = "llama3.2-vision:11b";
inline constexpr const char* kDefaultUpdateManifestUrl =
    "https://updates.halvane.app/halvane-updates/manifest.json";

// The configuration file's content; every field absent unless the file gives it.
struct AppConfig {
  std::optional<std::uint16_t> app_port;
  std::optional<std::string> app_host;
  std::optional<std::string> endpoint;
  std::optional<std::string> wireguard_endpoint;
  std::optional<bool> use_wireguard;
  std::optional<bool> no_tunnel;
  std::optional<bool> skip_pull;
  std::optional<std::string> vision_model;
  std::optional<std::string> update_manifest_url;
  std::optional<std::string> web_search_api_key;
  std::optional<std::string> api_key;
  std::optional<std::string> model_api_key;

  bool operator==(const AppConfig&) const = default;
};

inline constexpr const char* kConfigFileName = "halvane.desktop.json";
inline constexpr const char* kLegacyConfigFileName = "local-morva.desktop.json";

// Parses the text of a configuration file. nullopt when the file is unusable:
// not UTF-8, a byte-order mark, not one JSON object, text after it, a key
// given twice, or a known key with a value of the wrong type. JSON null
// counts as an absent key; unknown keys are ignored.
std::optional<AppConfig> parse_app_config(std::string_view text);

// The first usable file of the two names in `app_folder`, else all defaults.
AppConfig load_app_config(const fs::path& app_folder);

// The backend program inside an app folder.
fs::path backend_program_path(const fs::path& app_folder);

// Candidate app folders, in the order they are tried; unknown inputs are left out.
std::vector<fs::path> app_folder_candidates(const std::optional<fs::path>& resource_dir,
                                            const std::optional<fs::path>& executable,
                                            const std::optional<fs::path>& working_dir);

// The first candidate holding the backend program, or nullopt.
std::optional<fs::path> find_app_folder(const std::vector<fs::path>& candidates);

// The path of the running executable, when the system can tell.
std::optional<fs::path> current_executable();

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_whole_file(const fs::path& file);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

}  // namespace halvane::shell
