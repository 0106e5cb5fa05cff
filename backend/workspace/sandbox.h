// The project sandbox: which folder is the request's project (the workspace
// root), turning a user or model path into an absolute path that stays inside
// the project unless the user has full access, the display form of a path,
// and reading and writing project text files with a size limit, binary
// refusal and a backup of every file before it is overwritten.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

// Folders that listing and searching never enter.
extern const std::set<std::string> IGNORED_DIRS;
// Extensions (lower case, with the dot) of files never read as text.
extern const std::set<std::string> BINARY_EXTENSIONS;
// Extensions of files that image analysis accepts.
extern const std::set<std::string> IMAGE_EXTENSIONS;

// The request's project folder: the per-request override when set, else the
// user's saved workspace. With `required` and no project: AppError 409.
std::optional<fs::path> workspace_root(bool required = true);
bool has_workspace();

// The absolute, resolved path of a user or model path. Blank means the
// project itself; "~" is the home folder; relative paths start at the project.
// Without full access (the argument, else the user's access mode) the result
// must be the project folder or lie below it: AppError 403 otherwise, 409
// when there is no project.
fs::path resolve_user_path(const std::optional<std::string>& path_value,
                           std::optional<bool> allow_full_access = std::nullopt);

// The display form of a path: "/"-separated and relative to the project for
// paths inside it ("." for the project itself), else the path as given.
std::string to_rel(const fs::path& path);

// True when the last name component is one of IGNORED_DIRS.
bool is_skipped_dir(const fs::path& path);

// True for binary extensions, for files whose first 4096 bytes hold a zero
// byte, and for files that cannot be read.
bool looks_binary(const fs::path& path);

// The lower-cased extension with its dot ("" when the name has none; a name
// that starts with its only dot or ends in a dot has none).
std::string file_extension(const fs::path& path);

// The text of a project file: UTF-8 with invalid bytes replaced by U+FFFD,
// CR LF and lone CR turned into LF. AppError 404/400/413/415 when it is
// missing, not a file, too large or binary.
std::string read_text_file(const fs::path& path);

// Copies an existing file under the project's ".morva-lite/backups/{stamp}"
// folder and returns the copy's display path; nullopt when there is nothing
// to back up or no project.
std::optional<std::string> backup_file(const fs::path& path);

// Writes `content` in place (after a backup of the old file) and returns
// {path, bytes, backup, summary}.
Json write_text_file(const fs::path& path, const std::string& content, bool create_dirs = true);

// Helpers for code that walks many paths under one known root.
// The display path of `path` for the given root (as to_rel with that root).
std::string display_path(const fs::path& path, const std::optional<fs::path>& root);
// True when `path` is `root` or lies below it, component by component.
bool path_is_within(const fs::path& path, const fs::path& root);
// Absolute and canonical as the sandbox resolves paths (links followed as far
// as the path exists, the missing tail normalised lexically); nullopt when
// the path runs into a loop of links.
std::optional<fs::path> resolve_real_path(const fs::path& path);

}  // namespace halvane
