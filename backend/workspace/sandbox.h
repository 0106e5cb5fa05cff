// The project sandbox: which folder is the request's project (the workspace
// root, from the request's scope), turning a user or model path into an absolute path that stays inside
// the project unless the user has full access, the display form of a path,
// and reading and writing project text files with a size limit, binary
// refusal and a backup of every file before it is overwritten.
//
// Without full access every project file is reached from the project root
// one folder at a time without following links (workspace/project_root.h), so
// a folder swapped for a link after the path was checked cannot carry a read
// or a write out of the project. Files are replaced through a temporary file
// and a rename, so a crash leaves the old content or the new one. Anything
// but a regular file (pipe, device, socket) is refused without blocking.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/json.h"
#include "workspace/project_paths.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

// How far a file operation may reach: as far as the user's access mode
// allows, or only inside the project whatever the access mode (what the
// edit history reverts comes from files a repository may have shipped).
enum class Reach { access_mode, project_only };

// The request's project folder: the per-request override when set, else the
// user's saved workspace. With `required` and no project: AppError 409.
std::optional<fs::path> workspace_root(const RequestScope& rq, bool required = true);
bool has_workspace(const RequestScope& rq);

// The absolute, resolved path of a user or model path. Blank means the
// project itself; "~" is the home folder; relative paths start at the project.
// Without full access (the argument, else the user's access mode) the result
// must be the project folder or lie below it: AppError 403 otherwise, 409
// when there is no project.
fs::path resolve_user_path(const RequestScope& rq, const std::optional<std::string>& path_value,
                           std::optional<bool> allow_full_access = std::nullopt);

// The display form of a path: "/"-separated and relative to the project for
// paths inside it ("." for the project itself), else the path as given.
std::string to_rel(const RequestScope& rq, const fs::path& path);

// The text of a project file: UTF-8 with invalid bytes replaced by U+FFFD,
// CR LF and lone CR turned into LF. AppError 404/400/413/415 when it is
// missing, not a regular file, too large or binary; 403 when, without full
// access, a link now leads out of the project. `size_on_disk` receives the
// file's size; `sha256_on_disk` the SHA-256 (hex) of the bytes read, as they
// are on disk, before any decoding (what a conditional write compares with).
std::string read_text_file(const RequestScope& rq, const fs::path& path, std::uintmax_t* size_on_disk = nullptr,
                           std::string* sha256_on_disk = nullptr);

// Copies an existing file into a new folder ".morva-lite/backups/{stamp}"
// of the project ("{stamp}-2", "-3", ... when that second's folder exists)
// and returns the copy's display path; nullopt when there is nothing to back
// up or no project. The copy appears whole or not at all.
std::optional<std::string> backup_file(const RequestScope& rq, const fs::path& path);

// Moves an existing project file into a new backup folder (as backup_file
// copies it) and then removes it from its place: nothing is deleted for
// good. Returns the backup's display path; nullopt when the file does not
// exist. AppError 400 for anything but a regular file, 409 with no project
// or when the file was replaced while it was being moved (the copy stays).
std::optional<std::string> move_to_backups(const RequestScope& rq, const fs::path& path,
                                           Reach reach = Reach::access_mode);

// A conditional write found the file other than the writer last read it:
// AppError 409 and the SHA-256 of the file as it is now (nullopt when it is
// gone). Nothing was written.
class WriteConflict : public AppError {
 public:
  explicit WriteConflict(std::optional<std::string> current);
  std::optional<std::string> current_sha256;
};

// Writes `content` (after a backup of the old file) and returns
// {path, bytes, backup, summary}. The file is replaced through a temporary
// file in its folder and a rename, keeping its permission bits; a file with
// more than one hard link is written in place to keep the links.
//
// With `expected_sha256` (lower-case hex) the file must exist and its bytes
// have that digest, else WriteConflict. The bytes are hashed from the file
// opened in the folder the write goes to; right before the rename (or the
// in-place truncation) the entry is looked at again and must still be that
// file, unchanged (inode, size, modification and change times). Writes of
// this process to the same path wait for one another from the check to the
// rename, so an agent's write cannot slip in between; another process can
// only within the few system calls from that last look to the rename.
Json write_text_file(const RequestScope& rq, const fs::path& path, const std::string& content,
                     bool create_dirs = true, Reach reach = Reach::access_mode,
                     const std::optional<std::string>& expected_sha256 = std::nullopt);

// The status of a path as the sandbox reaches it (the entry itself; a link
// in the way is followed only when it leads inside the project without full
// access, else AppError 403); nullopt when it does not exist.
std::optional<struct stat> project_path_status(const RequestScope& rq, const fs::path& path);

// Opens a regular project file for reading the way the sandbox reaches it,
// without blocking on anything else: AppError 404 "{not_found}: {path}" when
// missing, 400 "{not_regular}: {path}" for a folder, pipe, device or socket,
// 403 for a link that leads out. `st` receives the open file's status.
UniqueFd open_project_file(const RequestScope& rq, const fs::path& path, struct stat& st,
                           const std::string& not_found = "File not found",
                           const std::string& not_regular = "Not a file", Reach reach = Reach::access_mode);

// For tests: called with the name of the moment between checking a path and
// using it ("resolved", "before-open", "before-write"); nullptr for none.
using SandboxHook = void (*)(const char* moment);
void set_sandbox_hook(SandboxHook hook);

}  // namespace halvane
