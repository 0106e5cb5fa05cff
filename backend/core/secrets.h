// The secrets file of the user data folder: loading and merging the three
// secrets files at start, rewriting the model key and the chosen model
// server address, and moving per-user state of earlier versions into the
// current data folder.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "core/json.h"
#include "core/settings.h"

namespace halvane {

// The JSON object in a UTF-8 file (byte-order mark allowed); an empty object
// when the file is missing, not JSON, or not an object. Other read failures
// (permissions, a folder in its place, bytes that are not UTF-8) throw.
Json read_json_dict(const fs::path& path);

// Merges the program folder's, the persistent and (Windows) the legacy
// secrets; on a first run with a key, creates the secrets file (0600).
Json load_runtime_secrets(const Folders& dirs);

// Writes the model key's presence and value into the secrets file; no other
// key changes. Requires the caller to hold the secrets lock.
void save_runtime_secrets(const Folders& dirs, const Json& secrets);

// Serialises changes of the model key (reading the secrets until writing them).
extern std::mutex RUNTIME_SECRETS_LOCK;

// Sets (a non-empty `key`) or clears the model key, in memory at once and in
// the secrets file, under RUNTIME_SECRETS_LOCK. Clearing wins over a key; the
// file is written in every case.
void update_app_settings(const std::string& key, bool clear);

// Keeps the model server address the user chose in the app (a normalised
// URL), or forgets it (empty): in force at once and in the secrets file as
// "ollama_base_url", under RUNTIME_SECRETS_LOCK. Forgetting returns to the
// address the backend started with otherwise.
void save_model_server_choice(const std::string& url);

// Fills the current users folder from the program folder's legacy one;
// failures end it silently.
void migrate_legacy_app_state(const Folders& dirs);

}  // namespace halvane
