/*
 * Keeps the model API key and the chosen model server address in a JSON file, and copies user
 * folders over from an older place. Changes go through update_app_settings() and
 * save_model_server_choice(), which hold one lock while they read the file, write it back and pass
 * the new value to the running settings. Loading also looks into two other secrets files, but
 * writes go to the persistent one alone.
 */
#include "core/secrets.h"

#include <sys/stat.h>

#include <system_error>

#include "core/fs_util.h"
#include "core/text.h"

namespace halvane {

Json read_json_dict(const fs::path& path) {
  std::string data;
  try {
    data = read_file(path);
  } catch (const std::system_error& e) {
    // A missing file reads as an empty object. Other read errors are thrown on, so a file that
    // exists but cannot be read is not taken for an empty one and then overwritten.
    if (e.code() == std::errc::no_such_file_or_directory) return Json::object();
    throw;
  }
  std::string_view view(data);
  if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
  if (!utf8_valid(view))
    throw std::runtime_error("'" + path.string() + "' is not valid UTF-8");
  Json parsed = Json::parse(view.begin(), view.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

namespace {

bool has_key_value(const Json& obj, const char* key) {
  return obj.contains(key) && !json_text(obj.at(key)).empty();
}

void write_secrets_file(const Folders& dirs, const Json& obj) {
  write_file_atomic(dirs.persistent_secrets_file, json_pretty(obj) + "\n", 0600, "secrets");
}

}  // namespace

Json load_runtime_secrets(const Folders& dirs) {
  Json program = read_json_dict(dirs.legacy_app_state_dir / "secrets.json");
  Json persistent = read_json_dict(dirs.persistent_secrets_file);
  Json legacy = dirs.legacy_secrets_file ? read_json_dict(*dirs.legacy_secrets_file) : Json::object();

  // The persistent key wins, then the legacy one, then the program's: with "A" in legacy and "B"
  // in program, the first step fills in "A" and the second finds a key and leaves it.
  if (has_key_value(legacy, "model_api_key") && !has_key_value(persistent, "model_api_key"))
    persistent["model_api_key"] = json_text(legacy["model_api_key"]);
  if (has_key_value(program, "model_api_key") && !has_key_value(persistent, "model_api_key"))
    persistent["model_api_key"] = json_text(program["model_api_key"]);

  std::error_code ec;
  // The link itself is looked at, so a dangling link counts as existing, and so does a failed
  // lookup. With a file present, a borrowed key is used but not written.
  bool exists = fs::symlink_status(dirs.persistent_secrets_file, ec).type() != fs::file_type::not_found;
  if (has_key_value(persistent, "model_api_key") && !exists) {
    fs::create_directories(dirs.user_data_dir);
    write_secrets_file(dirs, persistent);
  }

  Json merged = program;
  for (auto it = persistent.begin(); it != persistent.end(); ++it) merged[it.key()] = it.value();
  return merged;
}

// Takes just the model API key from secrets; the file's other entries, such as the server address,
// are read again and kept.
void save_runtime_secrets(const Folders& dirs, const Json& secrets) {
  fs::create_directories(dirs.user_data_dir);
  Json file = read_json_dict(dirs.persistent_secrets_file);
  if (secrets.contains("model_api_key"))
    file["model_api_key"] = json_text(secrets.at("model_api_key"));
  else
    file.erase("model_api_key");
  write_secrets_file(dirs, file);
}

// load_runtime_secrets() and save_runtime_secrets() do not take this lock: their caller holds it
// across both, and locking again inside them would deadlock.
std::mutex RUNTIME_SECRETS_LOCK;

void update_app_settings(const std::string& key, bool clear) {
  std::lock_guard<std::mutex> lock(RUNTIME_SECRETS_LOCK);
  const Folders& dirs = settings().dirs;
  Json secrets = load_runtime_secrets(dirs);
  if (clear) {
    secrets.erase("model_api_key");
    set_model_api_key("");
  } else if (!key.empty()) {
    secrets["model_api_key"] = key;
    set_model_api_key(key);
  }
  save_runtime_secrets(dirs, secrets);
}

void save_model_server_choice(const std::string& url) {
  std::lock_guard<std::mutex> lock(RUNTIME_SECRETS_LOCK);
  const Folders& dirs = settings().dirs;
  fs::create_directories(dirs.user_data_dir);
  Json file = read_json_dict(dirs.persistent_secrets_file);
  if (url.empty())
    file.erase("ollama_base_url");
  else
    file["ollama_base_url"] = url;
  // Written before the running setting changes: if the write throws, the server in use stays as it
  // was.
  write_secrets_file(dirs, file);
  if (url.empty())
    set_model_server_url(settings().start_ollama_base_url, false);
  else
    set_model_server_url(url, true);
}

namespace {

void copy_with_times(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to, fs::copy_options::none);
  fs::permissions(to, fs::status(from).permissions());
  fs::last_write_time(to, fs::last_write_time(from));
}

void merge_folder(const fs::path& from, const fs::path& to) {
  if (!fs::exists(to)) {
    fs::create_directory(to);
    fs::permissions(to, fs::status(from).permissions());
  }
  for (const auto& entry : fs::directory_iterator(from)) {
    fs::path target = to / entry.path().filename();
    // The entry's own type is taken, so links are skipped and the walk cannot run in circles
    // through them.
    auto st = entry.symlink_status().type();
    if (st == fs::file_type::directory) {
      merge_folder(entry.path(), target);
    } else if (st == fs::file_type::regular) {
      if (fs::symlink_status(target).type() == fs::file_type::not_found) copy_with_times(entry.path(), target);
    }
  }
  // Set last, because each entry created inside changes the folder's time.
  fs::last_write_time(to, fs::last_write_time(from));
}

}  // namespace

void migrate_legacy_app_state(const Folders& dirs) {
  try {
    std::error_code ec;
    if (fs::equivalent(dirs.legacy_app_state_dir, dirs.app_state_dir, ec) && !ec) return;
    if (resolve_path(dirs.legacy_app_state_dir) == resolve_path(dirs.app_state_dir)) return;
    fs::path legacy_users = dirs.legacy_app_state_dir / "users";
    if (!fs::is_directory(legacy_users)) return;
    fs::create_directories(dirs.users_dir);
    for (const auto& entry : fs::directory_iterator(legacy_users)) {
      fs::path target = dirs.users_dir / entry.path().filename();
      auto st = entry.symlink_status().type();
      if (st == fs::file_type::directory) {
        merge_folder(entry.path(), target);
      } else if (st == fs::file_type::regular) {
        if (fs::symlink_status(target).type() == fs::file_type::not_found) copy_with_times(entry.path(), target);
      }
    }
  } catch (const std::exception&) {
    // The migration is best effort: what was copied so far stays.
  }
}

}  // namespace halvane
