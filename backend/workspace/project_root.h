// The project folder's one owner. Everything Halvane reaches inside a
// project, the user's files and its own ".morva-lite" tree (chats, users,
// edit journals, backups), is reached from the project folder opened once,
// one folder at a time, never following a link:
//
//   - the names are walked in one openat2 call with RESOLVE_BENEATH and
//     RESOLVE_NO_SYMLINKS where the kernel offers it, else one openat with
//     O_NOFOLLOW per name; a link met anywhere on the way, even one swapped
//     in a moment ago, stops the walk with ELOOP instead of carrying it
//     somewhere else;
//   - a link anywhere inside ".morva-lite" is refused with 403 "Папка
//     .morva-lite содержит ссылку: …" and never followed, and nothing is
//     ever created outside the project;
//   - the entry at the end of a walk is opened with O_NOFOLLOW by the caller
//     (open_state_file does it for ".morva-lite" files).
//
// The sandbox, the file tools, the search, the edit journal and the chat
// store all reach the project this way. A ProjectRoot keeps the open
// descriptor of the project folder and nothing else.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs_util.h"

namespace halvane {

namespace fs = std::filesystem;

// The name of Halvane's own folder inside every project.
inline constexpr const char* STATE_DIR_NAME = ".morva-lite";

// Opens the folder named by the first `count` of `parts` below the folder
// `dirfd` (each part one plain name: no "/", "." or ".."). `flags` are the
// open flags of the last folder (O_PATH or O_RDONLY; O_DIRECTORY, O_NOFOLLOW
// and O_CLOEXEC are added). Returns the descriptor, or -1 with errno: ELOOP
// when a link is in the way, ENOENT when a name is missing, ENOTDIR when a
// name is something other than a folder. With `create`, missing folders are
// made (mode 0777 less the umask) and entered the same way.
int open_dir_below(int dirfd, const std::vector<std::string>& parts, std::size_t count, int flags,
                   bool create = false);

// Whether walks may use openat2 (on by default when the kernel has it);
// tests turn it off to try the per-name walk on the same cases.
void set_openat2_allowed(bool allowed);
bool openat2_in_use();

class ProjectRoot {
 public:
  // Opens the project folder itself (the path the user chose, links in it
  // followed: the user picked that folder). Throws std::system_error when it
  // cannot be opened.
  explicit ProjectRoot(fs::path root);

  // The same for Halvane's own files in the project: a project folder that
  // is gone (deleted or moved since it was opened) is AppError 404 "Папка
  // проекта не найдена: …" instead of a system error.
  static ProjectRoot open_existing(const fs::path& root);

  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // A folder below the project (open_dir_below from the project folder):
  // the descriptor, or an empty one with errno set.
  UniqueFd open_dir(const std::vector<std::string>& parts, std::size_t count, int flags, bool create = false) const;

  // A folder of the project's ".morva-lite" tree, named by `parts` below it
  // ({} for ".morva-lite" itself, {"users", id, "chats"}, ...), opened with
  // `flags` (O_PATH or O_RDONLY). With `create`, missing folders are made.
  // An empty descriptor when a folder is missing (and not created). A link
  // on the way: AppError 403 "Папка .morva-lite содержит ссылку: …"; any
  // other failure: std::system_error.
  UniqueFd open_state_dir(const std::vector<std::string>& parts, int flags, bool create = false) const;

  // The display form ".morva-lite/a/b" of a state folder's parts.
  static std::string state_display(const std::vector<std::string>& parts);

 private:
  fs::path path_;
  UniqueFd fd_;
};

// Opens the entry `name` of the folder `dirfd` with `flags` (O_NOFOLLOW,
// O_NONBLOCK and O_CLOEXEC added) and makes sure it is a regular file:
// the descriptor, or an empty one with errno (ELOOP for a link, EINVAL for
// anything but a regular file, ENOENT when missing).
UniqueFd open_regular_at(int dirfd, const std::string& name, int flags, mode_t create_mode = 0644);

// The AppError for a link met inside ".morva-lite": 403 "Папка .morva-lite
// содержит ссылку: {shown}".
[[noreturn]] void throw_state_link(const std::string& shown);

}  // namespace halvane
