/*
 * Turns environment variables and the secrets object into one Settings value and holds what is in
 * force while the process runs. compute_folders comes first, because its result names the secrets
 * files and is an input of read_settings; install_settings then publishes the outcome. settings()
 * returns a plain shared object without a lock, so installation has to finish before other threads
 * read it. The model address and key live apart in atomic shared pointers, so setters can replace
 * them while readers run.
 */
#include "core/settings.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/url.h"
#include "core/fs_util.h"
#include "core/text.h"

extern char** environ;

namespace halvane {

namespace {

// Text rule: an empty value counts as unset.
std::optional<std::string> env_text(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Secrets that are no object, an absent key and a value whose text is empty all give nullopt, so
// first_of goes on to the next source.
std::optional<std::string> secret_text(const Json& secrets, const std::string& key) {
  if (!secrets.is_object() || !secrets.contains(key)) return std::nullopt;
  std::string v = json_text(secrets.at(key));
  if (v.empty()) return std::nullopt;
  return v;
}

// The order of the list is the order of precedence; the fallback is used only when no entry holds
// a value.
std::string first_of(std::initializer_list<std::optional<std::string>> values, std::string fallback) {
  for (const auto& v : values)
    if (v) return *v;
  return fallback;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Anything but the four accepted words means off, so a misspelling such as "ture" reads as false
// and raises no error. Blanks are not trimmed: " on" is off too.
bool parse_switch(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string v = ascii_lower(*value);
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::int64_t parse_number(const std::string& name, const std::optional<std::string>& value,
                          std::optional<std::int64_t> empty_default) {
  std::string v = value.value_or("");
  std::size_t b = 0, e = v.size();
  while (b < e && is_blank(v[b])) ++b;
  while (e > b && is_blank(v[e - 1])) --e;
  std::string core = v.substr(b, e - b);
  // Only a truly empty value takes the default. A value of blanks alone has an empty core but a
  // non-empty v, so it goes on and is refused for lack of digits.
  if (core.empty() && value && v.empty() && empty_default) return *empty_default;
  std::size_t i = 0;
  if (i < core.size() && (core[i] == '+' || core[i] == '-')) ++i;
  // At least one digit must follow the optional sign, so "+" alone fails. The whole core is
  // checked first because strtoll would stop quietly at the x of "12x" and return 12.
  bool digits = i < core.size();
  for (std::size_t j = i; j < core.size(); ++j)
    if (core[j] < '0' || core[j] > '9') digits = false;
  if (!digits) throw SettingsError("Invalid number in " + name + ": '" + v + "'");
  // strtoll sets errno on overflow but does not reset it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  long long n = std::strtoll(core.c_str(), nullptr, 10);
  if (errno == ERANGE) throw SettingsError("Number out of range in " + name + ": '" + v + "'");
  return n;
}

fs::path default_user_data_dir(const EnvLookup& env, Platform platform) {
  if (auto v = env_text(env, "MORVA_LITE_USER_DATA_DIR")) return expand_user(*v);
  if (platform == Platform::Windows) {
    if (auto v = env_text(env, "APPDATA")) return fs::path(*v) / "Halvane";
    if (auto v = env_text(env, "LOCALAPPDATA")) return fs::path(*v) / "Halvane";
  }
  if (platform == Platform::MacOS) return home_dir() / "Library" / "Application Support" / "Halvane";
  // Also reached on Windows when neither APPDATA nor LOCALAPPDATA has a value.
  if (auto v = env_text(env, "XDG_DATA_HOME")) return fs::path(*v) / "halvane";
  return home_dir() / ".local" / "share" / "halvane";
}

Folders compute_folders(const EnvLookup& env, const fs::path& app_dir, Platform platform) {
  Folders d;
  d.app_dir = app_dir;
  d.app_root = app_dir.parent_path();
  d.web_dir = app_dir / "web";
  d.legacy_app_state_dir = app_dir / ".runtime";
  d.user_data_dir = default_user_data_dir(env, platform);
  d.persistent_secrets_file = d.user_data_dir / "secrets.json";
  // Moving the state folder takes the users folder along, but the secrets file stays in the user
  // data folder.
  if (auto v = env_text(env, "MORVA_LITE_STATE_DIR"))
    d.app_state_dir = expand_user(*v);
  else
    d.app_state_dir = d.user_data_dir / "runtime";
  d.users_dir = d.app_state_dir / "users";
  // MORVA_LITE_USER_DATA_DIR is not consulted here: the legacy folder keeps its fixed place even
  // if the current one was moved.
  if (platform == Platform::Windows) {
    fs::path base;
    if (auto v = env_text(env, "APPDATA"))
      base = *v;
    else if (auto v2 = env_text(env, "LOCALAPPDATA"))
      base = *v2;
    else
      base = home_dir();
    d.legacy_user_data_dir = base / "LocalMorva";
    d.legacy_secrets_file = *d.legacy_user_data_dir / "secrets.json";
  }
  return d;
}

Settings read_settings(const EnvLookup& env, const Json& secrets, const Folders& dirs) {
  Settings s;
  s.dirs = dirs;
  auto text = [&](const char* name) { return env_text(env, name); };
  auto number = [&](const char* name, std::int64_t def, bool empty_is_default) {
    // env is asked directly, not through text, because an empty variable must be told apart from
    // an unset one: unset gives def, while empty gives def or throws, as empty_is_default says.
    auto v = env(name);
    if (!v) return def;
    return parse_number(name, v, empty_is_default ? std::optional<std::int64_t>(def) : std::nullopt);
  };

  s.default_user_id = first_of({text("MORVA_LITE_DEFAULT_USER")}, s.default_user_id);
  std::string base = first_of({text("OLLAMA_BASE_URL")}, s.ollama_base_url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Stored before the user's choice is applied, so the address to return to is still known once
  // that choice is forgotten.
  s.start_ollama_base_url = base;
  s.ollama_base_url = base;
  if (text("OLLAMA_BASE_URL")) {
    // The desktop program always passes OLLAMA_BASE_URL and says where its
    // value came from.
    auto told = text("HALVANE_ENDPOINT_SOURCE");
    // An unknown word in HALVANE_ENDPOINT_SOURCE counts as "environment". Without OLLAMA_BASE_URL
    // this line is not reached and the source stays "default".
    s.start_ollama_base_url_source =
        told && (*told == "desktop_config" || *told == "environment" || *told == "default") ? *told : "environment";
  }
  // The address the user chose in the app wins; one edited by hand into
  // something that is no server address is passed over.
  if (auto chosen = secret_text(secrets, "ollama_base_url")) {
    if (auto url = normalized_server_url(*chosen)) {
      s.ollama_base_url = *url;
      s.ollama_base_url_chosen = true;
    }
  }
  s.local_ollama_url = first_of({text("MORVA_LITE_LOCAL_OLLAMA_URL")}, s.local_ollama_url);
  while (!s.local_ollama_url.empty() && s.local_ollama_url.back() == '/') s.local_ollama_url.pop_back();
  s.initial_model_api_key =
      first_of({text("MORVA_LITE_MODEL_API_KEY"), secret_text(secrets, "model_api_key")}, "");
  s.tunnel_script = text("MORVA_LITE_TUNNEL_SCRIPT") ? expand_user(*text("MORVA_LITE_TUNNEL_SCRIPT"))
                                                     : dirs.app_root / "start-ollama-tunnel.ps1";
  s.default_model = first_of({text("MORVA_LITE_MODEL")}, s.default_model);
  s.vision_model =
      first_of({text("MORVA_LITE_VISION_MODEL"), secret_text(secrets, "vision_model")}, s.vision_model);
  s.vision_force_cpu = parse_switch(env("MORVA_LITE_VISION_FORCE_CPU"));
  s.search_api_key = first_of({text("WEB_SEARCH_API_KEY"), text("SERPER_API_KEY"),
                               secret_text(secrets, "web_search_api_key"),
                               secret_text(secrets, "serper_api_key")},
                              "");
  s.search_api_url = first_of({text("WEB_SEARCH_URL"), text("SERPER_SEARCH_URL"),
                               secret_text(secrets, "web_search_url"),
                               secret_text(secrets, "serper_search_url")},
                              s.search_api_url);
  s.update_manifest_url = first_of(
      {text("MORVA_LITE_UPDATE_MANIFEST_URL"), secret_text(secrets, "update_manifest_url")},
      s.update_manifest_url);
  if (auto v = text("MORVA_LITE_UPDATE_PUBLIC_KEY_FILE"))
    s.update_public_key_file = expand_user(*v);
  else if (auto v2 = secret_text(secrets, "update_public_key_file"))
    s.update_public_key_file = expand_user(*v2);
  else
    s.update_public_key_file = dirs.app_dir / "update_public_key.json";
  s.max_update_download_bytes =
      number("MORVA_LITE_MAX_UPDATE_DOWNLOAD_BYTES", s.max_update_download_bytes, false);
  s.remote_ssh_host = first_of({text("MORVA_LITE_SSH_HOST")}, s.remote_ssh_host);
  s.remote_ssh_port = number("MORVA_LITE_SSH_PORT", s.remote_ssh_port, true);
  s.remote_ssh_user = first_of({text("MORVA_LITE_SSH_USER")}, s.remote_ssh_user);
  s.remote_ssh_password = first_of({text("MORVA_LITE_SSH_PASSWORD")}, "");
  s.remote_ssh_hostkey = first_of({text("MORVA_LITE_SSH_HOSTKEY")}, s.remote_ssh_hostkey);
  s.remote_ssh_use_config = parse_switch(env("MORVA_LITE_SSH_USE_CONFIG"));
  s.allow_commands = parse_switch(env("MORVA_LITE_ALLOW_COMMANDS"));
  s.full_access_enabled = parse_switch(env("MORVA_LITE_FULL_ACCESS"));
  s.command_network = parse_switch(env("MORVA_LITE_COMMAND_NETWORK"));
  // This switch is on by default, so only a non-empty value may touch it; parse_switch would turn
  // an unset or empty one into off. A value outside the four words for on, "0" for example,
  // switches it off.
  if (auto v = env("MORVA_LITE_COMMAND_NAMESPACES"); v && !v->empty()) s.command_namespaces = parse_switch(v);
  if (auto v = text("MORVA_LITE_WORKSPACE"))
    s.cwd_workspace = resolve_path(expand_user(*v));
  else
    s.cwd_workspace = resolve_path(fs::current_path());
  s.max_body_bytes = number("MORVA_LITE_MAX_BODY_BYTES", s.max_body_bytes, false);
  s.max_file_bytes = number("MORVA_LITE_MAX_FILE_BYTES", s.max_file_bytes, false);
  s.max_image_bytes = number("MORVA_LITE_MAX_IMAGE_BYTES", s.max_image_bytes, false);
  s.max_tool_chars = number("MORVA_LITE_MAX_TOOL_CHARS", s.max_tool_chars, false);
  s.max_session_messages = number("MORVA_LITE_MAX_SESSION_MESSAGES", s.max_session_messages, false);
  s.request_timeout_seconds = number("MORVA_LITE_REQUEST_TIMEOUT", s.request_timeout_seconds, true);
  s.max_connections = number("MORVA_LITE_MAX_CONNECTIONS", s.max_connections, true);
  s.max_request_threads = number("MORVA_LITE_MAX_REQUEST_THREADS", s.max_request_threads, true);
  // Zero and negative numbers pass parse_number, so the lower bound of these three needs its own
  // check.
  if (s.request_timeout_seconds < 1) throw SettingsError("MORVA_LITE_REQUEST_TIMEOUT must be at least 1");
  if (s.max_connections < 1) throw SettingsError("MORVA_LITE_MAX_CONNECTIONS must be at least 1");
  if (s.max_request_threads < 1) throw SettingsError("MORVA_LITE_MAX_REQUEST_THREADS must be at least 1");
  if (auto v = env("WINDIR")) s.windir = *v;
  if (auto v = text("MORVA_LITE_ALLOWED_HOSTS")) {
    std::string item;
    // The added comma makes the loop store the last name as well. " A.lan,,b" gives "a.lan" and
    // "b": names are trimmed and lower-cased, and empty ones dropped.
    for (char c : *v + ",") {
      if (c == ',') {
        std::string t = ascii_lower(trim(item));
        if (!t.empty()) s.allowed_hosts.push_back(t);
        item.clear();
      } else {
        item += c;
      }
    }
  }
  return s;
}

fs::path executable_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path();
  return fs::canonical(exe, ec).parent_path();
}

namespace {

Settings& settings_storage() {
  static Settings s;
  return s;
}

// Address and flag share one object, so a single pointer swap changes both and one load sees a
// matching pair.
struct LiveServer {
  std::string url;
  bool chosen = false;
};

// The pointer starts with an empty LiveServer, not null, so load() can be dereferenced even before
// install_settings.
std::atomic<std::shared_ptr<const LiveServer>>& server_storage() {
  static std::atomic<std::shared_ptr<const LiveServer>> server{std::make_shared<const LiveServer>()};
  return server;
}

std::atomic<std::shared_ptr<const std::string>>& key_storage() {
  static std::atomic<std::shared_ptr<const std::string>> key{std::make_shared<const std::string>()};
  return key;
}

}  // namespace

const Settings& settings() { return settings_storage(); }

// The live values are copied out of s first, because the move at the end leaves its strings
// unspecified.
void install_settings(Settings s) {
  set_model_api_key(s.initial_model_api_key);
  set_model_server_url(s.ollama_base_url, s.ollama_base_url_chosen);
  settings_storage() = std::move(s);
}

// load() returns a shared pointer that keeps the object alive until the string is copied, even if
// a setter replaces it meanwhile.
std::string model_server_url() { return server_storage().load()->url; }

bool model_server_chosen() { return server_storage().load()->chosen; }

void set_model_server_url(std::string url, bool chosen) {
  server_storage().store(std::make_shared<const LiveServer>(LiveServer{std::move(url), chosen}));
}

std::string model_api_key() { return *key_storage().load(); }

void set_model_api_key(std::string key) {
  key_storage().store(std::make_shared<const std::string>(std::move(key)));
}

}  // namespace halvane
