/*
 * Resolves paths, reads and writes whole files, and manages the life of temporary files. An atomic
 * write goes to a fresh name made by temp_file_name and is renamed over the target only once it is
 * complete. A write cut short by a crash leaves such a name behind, which the sweep later
 * recognises by the process id inside it. System call failures in the readers and writers become
 * std::system_error, while the sweep passes over what it cannot open or remove.
 */
#include "core/fs_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <system_error>
#include <vector>

#include "common/hex.h"
#include "core/app_error.h"
#include "core/text.h"

namespace halvane {

fs::path home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) throw AppError("Path contains a NUL byte", 400);
  if (path == "~") return home_dir();
  // Text such as "~name/x" does not match and is kept as an ordinary relative path.
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    return home_dir() / std::string(path.substr(2));
  }
  return fs::path(std::string(path));
}

fs::path resolve_path(const fs::path& path) {
  fs::path abs = path.is_absolute() ? path : fs::current_path() / path;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(abs, ec);
  // When links cannot be followed, for example in a loop of them, the path is only tidied as text.
  if (ec) return abs.lexically_normal();
  // weakly_canonical keeps a trailing separator from "dir/" or "dir/.": drop it.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

namespace {

// Call it directly after the failing system call, before anything else can change errno.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

bool all_of(std::string_view text, bool (*pred)(char)) {
  // Empty text fails, so a name with no process id before the dash is not taken for one of ours.
  if (text.empty()) return false;
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// temp_file_name writes these marks and is_stale_temp_name looks for them; changing them leaves
// files under the old marks unrecognised.
constexpr std::string_view TEMP_MARK = ".halvane-";
constexpr std::string_view TEMP_END = ".tmp";

// When this process started, on the clock file times are taken from: a
// temporary file with this process's id and an older time was left by an
// earlier process that had the same id; a newer one is a write of ours in
// flight (the sweep may run beside requests).
const timespec PROCESS_START = [] {
  // The precise clock can run ahead of the coarse one, which would make a file written just after
  // the start look older than the process.
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
  return t;
}();

bool written_since_start(const struct stat& st) {
  return st.st_mtim.tv_sec > PROCESS_START.tv_sec ||
         (st.st_mtim.tv_sec == PROCESS_START.tv_sec && st.st_mtim.tv_nsec >= PROCESS_START.tv_nsec);
}

bool carries_own_pid(std::string_view name) {
  // The closing dash keeps process 12 from matching a file of process 123.
  const std::string mark = std::string(TEMP_MARK) + std::to_string(::getpid()) + "-";
  return name.find(mark) != std::string_view::npos;
}

// `budget` is shared by reference through the whole recursion, so the limit holds for the tree and
// not for each folder.
std::size_t sweep(int dirfd, int depth_left, std::size_t& budget, bool legacy) {
  // Opening "." again gives this listing its own descriptor and read position and leaves the
  // caller's descriptor open.
  UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  DIR* d = ::fdopendir(fd.get());
  if (!d) return 0;
  fd.release();  // closedir closes it
  std::size_t removed = 0;
  // Subfolders wait until this folder is fully listed, so files near the top use the budget first.
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) break;
    --budget;
    struct stat st {};
    // A link is examined as itself, so it is neither a folder nor a regular file below and gets
    // skipped. An entry that vanished meanwhile is passed over.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth_left > 0) folders.emplace_back(name);
    } else if (S_ISREG(st.st_mode) && is_stale_temp_name(name, legacy) &&
               !(carries_own_pid(name) && written_since_start(st))) {
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
  }
  for (const auto& name : folders) {
    if (budget == 0) break;
    // O_NOFOLLOW matters although the entry was checked: the folder may have been replaced by a
    // link since.
    UniqueFd sub(::openat(::dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) continue;
    removed += sweep(sub.get(), depth_left - 1, budget, legacy);
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::string temp_file_name(std::string_view stem) {
  return std::string(stem) + std::string(TEMP_MARK) + std::to_string(::getpid()) + "-" + random_hex(8) +
         std::string(TEMP_END);
}

bool is_stale_temp_name(std::string_view name, bool legacy) {
  if (name.size() <= TEMP_END.size() || name.substr(name.size() - TEMP_END.size()) != TEMP_END) return false;
  std::string_view body = name.substr(0, name.size() - TEMP_END.size());
  // The last mark is taken, because the stem may contain the same text.
  auto mark = body.rfind(TEMP_MARK);
  if (mark != std::string_view::npos) {
    std::string_view tail = body.substr(mark + TEMP_MARK.size());
    auto dash = tail.find('-');
    // At most nine digits are accepted, so the number always fits a pid_t and stol cannot
    // overflow.
    if (dash != std::string_view::npos && dash <= 9 && all_of(tail.substr(0, dash), is_digit) &&
        is_hex(tail.substr(dash + 1), 16, 16)) {
      pid_t pid = static_cast<pid_t>(std::stol(std::string(tail.substr(0, dash))));
      // Zero must not reach kill, where it stands for the whole process group.
      if (pid <= 0 || pid == ::getpid()) return true;
      // Signal 0 only tests for existence. EPERM means the process runs under another user, so its
      // file is not stale.
      return ::kill(pid, 0) != 0 && errno == ESRCH;
    }
  }
  if (!legacy) return false;
  auto dot = body.rfind('.');
  return dot != std::string_view::npos && dot > 0 && is_hex(body.substr(dot + 1), 32, 32);
}

// A depth of 0 sweeps only `folder` itself; a folder that cannot be opened counts as nothing
// removed.
std::size_t remove_stale_temp_files(const fs::path& folder, int max_depth, std::size_t max_entries, bool legacy) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return 0;
  std::size_t budget = max_entries;
  return sweep(fd.get(), max_depth, budget, legacy);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    // write may accept only part of the data, so the loop goes on from where it stopped.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string read_all(int fd, const fs::path& path) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string read_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw_errno("cannot open", path);
  return read_all(fd.get(), path);
}

void write_file_atomic_at(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                          std::string_view temp_stem, const fs::path& shown, bool flush) {
  std::string stem = temp_stem.empty() ? fs::path(name).stem().string() : std::string(temp_stem);
  std::string tmp = temp_file_name(stem);
  fs::path tmp_shown = shown.parent_path() / tmp;
  // Declared before `file`, so on an exception the descriptor is closed first and the name removed
  // after.
  struct Cleanup {
    int dir;
    const std::string& name;
    bool armed = true;
    ~Cleanup() {
      if (armed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dirfd, tmp};
  // O_EXCL refuses an existing name instead of writing into it; the umask still narrows `mode`.
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    cleanup.armed = false;  // nothing was made, and the name may be another's
    throw_errno("cannot create", tmp_shown);
  }
  UniqueFd file(fd);
  write_all(fd, data, tmp_shown);
  // Flushing must come before the rename, or a machine crash could leave the final name on
  // incomplete data.
  if (flush && ::fsync(fd) != 0) throw_errno("cannot flush", tmp_shown);
  // release hands over the descriptor so that it is not closed twice; close itself can still
  // report a late write error.
  if (::close(file.release()) != 0) throw_errno("cannot close", tmp_shown);
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) throw_errno("cannot replace", shown);
  cleanup.armed = false;
}

void write_file_atomic(const fs::path& target, std::string_view data, mode_t mode,
                       std::string_view temp_stem) {
  fs::path parent = target.parent_path();
  // O_PATH is enough to anchor the calls below and needs no read permission on the folder.
  int dir = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) throw_errno("cannot open", parent);
  UniqueFd held(dir);
  write_file_atomic_at(dir, target.filename().string(),
                       data, mode, temp_stem.empty() ? target.stem().string() : std::string(temp_stem), target);
}

void write_file(const fs::path& target, std::string_view data) {
  // An existing file keeps its permissions and other hard links, but is emptied before the first
  // byte is written.
  UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) throw_errno("cannot create", target);
  write_all(fd.get(), data, target);
  if (::close(fd.release()) != 0) throw_errno("cannot close", target);
}

}  // namespace halvane
