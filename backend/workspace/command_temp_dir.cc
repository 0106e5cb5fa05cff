#include "workspace/command_temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <system_error>

#include "common/system.h"
#include "core/app_error.h"

namespace halvane {

namespace {

// Folders deeper than this below the temporary folder are moved up to it
// and emptied in a later pass, so neither the stack nor the descriptors
// grow with a hostile tree's depth.
constexpr int MAX_DEPTH = 32;
// Passes over the folder before giving up (a process that escaped the
// command's group may still be filling it).
constexpr int MAX_PASSES = 64;

// A second descriptor of the folder `dirfd`, for reading it from its start.
DIR* open_listing(int dirfd) {
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (!dir) ::close(fd);
  return dir;
}

bool dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Opens the folder `name` in `dirfd` for emptying: never through a link, and
// given back its owner's rights first (the command may have taken them).
int open_subfolder(int dirfd, const char* name) {
  UniqueFd where(::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!where) return -1;
  // chmod through the descriptor's /proc name reaches exactly this folder.
  std::string self = "/proc/self/fd/" + std::to_string(where.get());
  ::chmod(self.c_str(), 0700);
  return ::openat(where.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Removes what `dirfd` holds; folders at MAX_DEPTH are moved up to `top`.
void clear(int top, int dirfd, int depth, unsigned& moved) {
  DIR* dir = open_listing(dirfd);
  if (!dir) return;
  while (dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (dot_name(name)) continue;
    if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) continue;  // left for the next pass to find
    if (depth >= MAX_DEPTH) {
      std::string up = ".halvane-deep-" + std::to_string(moved++);
      ::renameat(dirfd, name, top, up.c_str());
      continue;
    }
    UniqueFd sub(open_subfolder(dirfd, name));
    if (!sub) continue;
    clear(top, sub.get(), depth + 1, moved);
    ::unlinkat(dirfd, name, AT_REMOVEDIR);
  }
  ::closedir(dir);
}

bool is_empty(int dirfd) {
  DIR* dir = open_listing(dirfd);
  if (!dir) return false;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    if (!dot_name(entry->d_name)) {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

}  // namespace

bool empty_folder(int dirfd) {
  ::fchmod(dirfd, 0700);
  unsigned moved = 0;
  for (int pass = 0; pass < MAX_PASSES; ++pass) {
    clear(dirfd, dirfd, 0, moved);
    if (is_empty(dirfd)) return true;
  }
  return false;
}

CommandTempDir::CommandTempDir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  base = fs::absolute(base, ec);
  std::string pattern = (base / "halvane-command-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw AppError("Не удалось создать временную папку для команды (" + errno_text(errno) +
                       "), поэтому команда не запущена. Проверьте, что во временной папке системы есть место.",
                   500);
  }
  path_ = pattern;
  folder_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder_) {
    int err = errno;
    ::rmdir(path_.c_str());
    throw AppError("Не удалось открыть временную папку для команды (" + errno_text(err) +
                       "), поэтому команда не запущена.",
                   500);
  }
}

CommandTempDir::~CommandTempDir() {
  bool emptied = empty_folder(folder_.get());
  folder_.reset();
  if (!emptied || ::rmdir(path_.c_str()) != 0) {
    std::cerr << "run_command: could not remove the temporary folder " << path_.string() << ": "
              << (emptied ? errno_text(errno) : std::string("it is still being filled")) << std::endl;
  }
}

}  // namespace halvane
