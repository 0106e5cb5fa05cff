#include "workspace/edit_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/hex.h"
#include "core/digest.h"
#include "workspace/chat_store.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {


bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "20250131-140509", optionally followed by "-2", "-3", ...
bool valid_stamp(std::string_view s) {
  if (s.size() < 15 || !is_digits(s.substr(0, 8)) || s[8] != '-' || !is_digits(s.substr(9, 6))) return false;
  if (s.size() == 15) return true;
  return s[15] == '-' && s.size() <= 21 && is_digits(s.substr(16)) && s[16] != '0';
}

std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    parts.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

std::optional<BackupPath> parse_backup_path(std::string_view shown) {
  if (shown.rfind(BACKUPS_PREFIX, 0) != 0) return std::nullopt;
  if (shown.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts = split_slash(shown.substr(std::string_view(BACKUPS_PREFIX).size()));
  if (parts.size() < 2 || !valid_stamp(parts[0])) return std::nullopt;
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  BackupPath out;
  out.stamp = parts[0];
  out.parts.assign(parts.begin() + 1, parts.end());
  return out;
}

BackupFile open_backup(const RequestScope& rq, const std::string& shown) {
  auto parsed = parse_backup_path(shown);
  if (!parsed) throw AppError("Not a backup: " + shown, 400);
  ProjectRoot root = ProjectRoot::open_existing(*workspace_root(rq, true));
  std::vector<std::string> folders = {"backups", parsed->stamp};
  folders.insert(folders.end(), parsed->parts.begin(), parsed->parts.end() - 1);
  UniqueFd dir = root.open_state_dir(folders, O_PATH);
  if (!dir) throw AppError("Backup not found: " + shown, 404);
  BackupFile out;
  out.fd = open_regular_at(dir.get(), parsed->parts.back(), O_RDONLY);
  if (!out.fd) {
    if (errno == ELOOP) throw_state_link(shown.substr(std::string_view(STATE_DIR_NAME).size() + 1));
    if (errno == ENOENT) throw AppError("Backup not found: " + shown, 404);
    if (errno == EINVAL) throw AppError("Not a file: " + shown, 400);
    throw std::system_error(errno, std::generic_category(), "cannot open backup " + shown);
  }
  if (::fstat(out.fd.get(), &out.st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect backup " + shown);
  return out;
}

std::string read_backup_bytes(const RequestScope& rq, const std::string& shown) {
  BackupFile b = open_backup(rq, shown);
  return read_all(b.fd.get(), shown);
}

// The checked project path of a journal entry: a relative path (no "~", no
// "..") that resolves inside the open project, whatever the access mode.
// AppError 403 (or 400 for a malformed path) otherwise.
fs::path entry_target(const RequestScope& rq, const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '~' || path[0] == '\\')
    throw AppError("файл вне проекта (" + path + ")", 403);
  for (const auto& part : split_slash(path))
    if (part == "..") throw AppError("путь выходит из проекта (" + path + ")", 403);
  fs::path resolved = resolve_user_path(rq, path, false);
  if (resolved == *workspace_root(rq, true)) throw AppError("путь указывает на сам проект (" + path + ")", 400);
  return resolved;
}

// Why an entry cannot be trusted for a revert, or nothing when it is sound:
// its path must lie inside the project and its backup inside the project's
// backups. A line a repository forged fails here and stays unrevertable.
std::optional<AppError> entry_damage(const RequestScope& rq, const Json& e) {
  try {
    entry_target(rq, e["path"].get<std::string>());
  } catch (const AppError& err) {
    return err;
  }
  if (e["backup"].is_string() && !parse_backup_path(e["backup"].get<std::string>()))
    return AppError("резервная копия не в .morva-lite/backups проекта (" + e["backup"].get<std::string>() + ")", 400);
  return std::nullopt;
}

// The raw bytes of a project file (no line-end or UTF-8 changes), reached
// from the project root without leaving it, whatever the access mode.
std::string read_project_bytes(const RequestScope& rq, const fs::path& path) {
  struct stat st {};
  UniqueFd fd = open_project_file(rq, path, st, "File not found", "Not a file", Reach::project_only);
  return read_all(fd.get(), path);
}

FileState file_state(const RequestScope& rq, const fs::path& path) {
  FileState state;
  try {
    state.sha256 = sha256_hex(read_project_bytes(rq, path));
    state.exists = true;
  } catch (const AppError& e) {
    if (e.status() != 404) {
      if (e.status() != 400) throw;
      state.exists = true;  // a folder or a device where the file was
    }
  }
  return state;
}

bool holds(const FileState& state, const Json& entry) {
  const Json& sha = entry["sha256"];
  if (sha.is_null()) return !state.exists;
  return state.exists && state.sha256 == sha.get<std::string>();
}

// An entry is used only when its members have the types written here; a
// hand-edited or forged line with anything else is skipped. Paths are not
// trusted either: every use goes through the sandbox again.
bool well_formed(const Json& e) {
  if (!e.is_object()) return false;
  auto text = [&](const char* k) { return e.contains(k) && e[k].is_string(); };
  auto text_or_null = [&](const char* k) { return e.contains(k) && (e[k].is_string() || e[k].is_null()); };
  if (!text("id") || !is_hex(e["id"].get<std::string>(), 16, 16)) return false;
  if (!text("turn") || !is_hex(e["turn"].get<std::string>(), 16, 16)) return false;
  if (!text("tool") || !text("path") || !text("at")) return false;
  std::string tool = e["tool"].get<std::string>();
  if (tool != "write_file" && tool != "patch_file" && tool != "revert") return false;
  std::string path = e["path"].get<std::string>();
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (!text_or_null("backup") || !text_or_null("sha256")) return false;
  if (e["sha256"].is_string() && !is_hex(e["sha256"].get<std::string>(), 64, 64)) return false;
  if (tool == "revert" && (!text("reverts") || !is_hex(e["reverts"].get<std::string>(), 16, 16))) return false;
  return true;
}

}  // namespace halvane
