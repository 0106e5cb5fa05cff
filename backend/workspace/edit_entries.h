// The entries of the edit journal, checked before any is used: ids and
// digests of the right form, backup paths inside ".morva-lite/backups", a
// path that stays inside the open project whatever the access mode, and what
// a project file holds now compared with what an entry wrote. Backups are
// read walking from the project root without following any link.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* BACKUPS_PREFIX = ".morva-lite/backups/";

// The backup folder of a display path ".morva-lite/backups/<stamp>/<path>"
// and the path itself; AppError 400 for any other form.
struct BackupPath {
  std::string stamp;
  std::vector<std::string> parts;
};

std::optional<BackupPath> parse_backup_path(std::string_view shown);

// A backup reached from the open project's ".morva-lite/backups" one
// folder at a time, whatever the access mode: a link anywhere on the way or
// at the file itself is refused, never followed.
struct BackupFile {
  UniqueFd fd;
  struct stat st {};
};

BackupFile open_backup(const RequestScope& rq, const std::string& shown);

std::string read_backup_bytes(const RequestScope& rq, const std::string& shown);

// The checked project path of a journal entry: a relative path (no "~", no
// "..") that resolves inside the open project, whatever the access mode.
// AppError 403 (or 400 for a malformed path) otherwise.
fs::path entry_target(const RequestScope& rq, const std::string& path);

// Why an entry cannot be trusted for a revert, or nothing when it is sound:
// its path must lie inside the project and its backup inside the project's
// backups. A line a repository forged fails here and stays unrevertable.
std::optional<AppError> entry_damage(const RequestScope& rq, const Json& e);

// The raw bytes of a project file (no line-end or UTF-8 changes), reached
// from the project root without leaving it, whatever the access mode.
std::string read_project_bytes(const RequestScope& rq, const fs::path& path);

// What a path holds now: absent, or the SHA-256 of its bytes ("" when it is
// something that cannot be read as a file).
struct FileState {
  bool exists = false;
  std::string sha256;
};

FileState file_state(const RequestScope& rq, const fs::path& path);

bool holds(const FileState& state, const Json& entry);

// An entry is used only when its members have the types written here; a
// hand-edited or forged line with anything else is skipped. Paths are not
// trusted either: every use goes through the sandbox again.
bool well_formed(const Json& e);

}  // namespace halvane
