// Process-wide settings and folders, fixed once at start from the environment,
// the merged secrets and built-in defaults (in that order of precedence).
// Two values change at run time: the model API key (set_model_api_key) and
// the model server's address the user chose in the app (set_model_server_url),
// which wins over every other source of the address.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/system.h"
#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

// A setting that does not parse; stops the backend at start.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Folders {
  fs::path app_dir;                  // the backend's program folder
  fs::path app_root;                 // its parent
  fs::path web_dir;                  // app_dir/web
  fs::path legacy_app_state_dir;     // app_dir/.runtime
  fs::path user_data_dir;
  fs::path persistent_secrets_file;  // user_data_dir/secrets.json
  fs::path app_state_dir;            // MORVA_LITE_STATE_DIR or user_data_dir/runtime
  fs::path users_dir;                // app_state_dir/users
  std::optional<fs::path> legacy_user_data_dir;  // Windows only
  std::optional<fs::path> legacy_secrets_file;   // Windows only
};

struct Settings {
  Folders dirs;
  std::string default_user_id = "local";
  // The model server's address at start: the user's choice made in the app
  // (the secrets file's "ollama_base_url"), else OLLAMA_BASE_URL, else the
  // built-in one. The live address is model_server_url().
  std::string ollama_base_url = "http://127.0.0.1:11434";
  bool ollama_base_url_chosen = false;  // it is the user's choice
  // The address without the user's choice, and where it came from:
  // "desktop_config", "environment" or "default".
  std::string start_ollama_base_url = "http://127.0.0.1:11434";
  std::string start_ollama_base_url_source = "default";
  // Where a model server on this computer would answer (offered to a user
  // whose remote server needs a key they have not given).
  std::string local_ollama_url = "http://127.0.0.1:11434";
  fs::path tunnel_script;
  std::string default_model = "qwen3-coder:30b-a3b-q4_K_M";
  std::string vision_model = "llama3.2-vision:11b";
  bool vision_force_cpu = false;
  std::string search_api_key;
  std::string search_api_url = "https://google.serper.dev/search";
  std::string update_manifest_url = "https://updates.halvane.app/halvane-updates/manifest.json";
  fs::path update_public_key_file;
  std::int64_t max_update_download_bytes = 1073741824;
  std::string remote_ssh_host = "gpu-host.halvane.lan";
  std::int64_t remote_ssh_port = 22;
  std::string remote_ssh_user = "halvane";
  std::string remote_ssh_password;
  std::string remote_ssh_hostkey;
  bool remote_ssh_use_config = false;
  bool allow_commands = false;
  bool full_access_enabled = false;
  // Commands run without full access may use the network (TCP); off, the
  // sandbox refuses TCP connect and bind where the kernel can.
  bool command_network = false;
  // Commands run without full access get namespaces of their own where the
  // kernel allows (off: only Landlock, seccomp and a warden process).
  bool command_namespaces = true;
  fs::path cwd_workspace;
  std::int64_t max_body_bytes = 12582912;
  std::int64_t max_file_bytes = 2097152;
  std::int64_t max_image_bytes = 25165824;
  std::int64_t max_tool_chars = 90000;
  std::int64_t max_session_messages = 48;
  std::string windir = "C:\\Windows";
  // Host names (besides loopback and IP literals) the server answers to.
  std::vector<std::string> allowed_hosts;
  // The HTTP server's bounds: seconds allowed for a request's head and again
  // for its body (and for writing a whole answer), connections served at once
  // (more are answered 503), and threads that run requests at once (more wait).
  std::int64_t request_timeout_seconds = 30;
  std::int64_t max_connections = 4096;
  std::int64_t max_request_threads = 256;
  // The model key read at start; the live value is model_api_key().
  std::string initial_model_api_key;
};

// Parse rules of the settings table.
bool parse_switch(const std::optional<std::string>& value);
std::int64_t parse_number(const std::string& name, const std::optional<std::string>& value,
                          std::optional<std::int64_t> empty_default);

// The user data folder rule for `platform`.
fs::path default_user_data_dir(const EnvLookup& env, Platform platform);

// Every folder value, given the program folder.
Folders compute_folders(const EnvLookup& env, const fs::path& app_dir, Platform platform);

// Every setting of the table; throws SettingsError on a number that does not parse.
Settings read_settings(const EnvLookup& env, const Json& secrets, const Folders& dirs);

// The folder of the running executable, symbolic links resolved.
fs::path executable_dir();

// The installed settings (a default-constructed set until install_settings).
const Settings& settings();
void install_settings(Settings s);

// The live model server address: the start value until the user chooses
// another; replaced as a whole, readable from any thread.
std::string model_server_url();
bool model_server_chosen();  // the live address is the user's choice
void set_model_server_url(std::string url, bool chosen);

// The live model API key: replaced as a whole, readable from any thread.
std::string model_api_key();
void set_model_api_key(std::string key);

}  // namespace halvane
