#include "workspace/project_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/app_error.h"
#include "core/fs_util.h"

namespace halvane {

namespace {

std::atomic<bool> g_openat2_allowed{true};
// Cleared once the kernel (or a seccomp filter) turns openat2 down.
std::atomic<bool> g_openat2_works{true};

bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// openat2 beneath `dirfd`: the descriptor, -1 with errno for a real answer,
// or -2 when the call is not usable here and the walk must decide.
int try_openat2(int dirfd, const std::vector<std::string>& parts, std::size_t count, int flags) {
  if (!g_openat2_allowed.load(std::memory_order_relaxed) || !g_openat2_works.load(std::memory_order_relaxed))
    return -2;
  std::string rel;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) rel += '/';
    rel += parts[i];
  }
  struct open_how how {};
  // RESOLVE_NO_SYMLINKS refuses a link as the last name too (ELOOP); with
  // O_NOFOLLOW added, O_PATH would report it as "not a folder" instead.
  how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return static_cast<int>(fd);
  int err = errno;
  if (err == ENOSYS || err == EPERM || err == E2BIG || err == EINVAL) {
    g_openat2_works.store(false, std::memory_order_relaxed);
    return -2;
  }
  // A rename raced the lookup, or something on the way is not a folder: the
  // walk decides (and tells a link from a file).
  if (err == EAGAIN || err == ENOTDIR) return -2;
  errno = err == EXDEV ? ELOOP : err;
  return -1;
}

// ELOOP when `name` in `dirfd` is a link, else `err`.
int link_or(int dirfd, const std::string& name, int err) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

}  // namespace

void set_openat2_allowed(bool allowed) { g_openat2_allowed.store(allowed); }

bool openat2_in_use() { return g_openat2_allowed.load() && g_openat2_works.load(); }

int open_dir_below(int dirfd, const std::vector<std::string>& parts, std::size_t count, int flags, bool create) {
  flags &= ~(O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_CREAT | O_EXCL | O_TRUNC);
  if (count == 0) return ::openat(dirfd, ".", flags | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; i < count; ++i) {
    if (!plain_name(parts[i])) {
      errno = ELOOP;
      return -1;
    }
  }
  if (!create) {
    int fd = try_openat2(dirfd, parts, count, flags);
    if (fd != -2) return fd;
  }
  UniqueFd held;
  int cur = dirfd;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = parts[i];
    int step_flags = (i + 1 == count ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(cur, name.c_str(), step_flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(cur, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      fd = ::openat(cur, name.c_str(), step_flags);
    }
    if (fd < 0) {
      int err = errno;
      // O_PATH with O_NOFOLLOW reports a link as "not a folder".
      if (err == ENOTDIR) err = link_or(cur, name, err);
      errno = err;
      return -1;
    }
    held.reset(fd);
    cur = fd;
  }
  return held.release();
}

ProjectRoot::ProjectRoot(fs::path root) : path_(std::move(root)) {
  fd_.reset(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) throw std::system_error(errno, std::generic_category(), "cannot open the project folder");
}

ProjectRoot ProjectRoot::open_existing(const fs::path& root) {
  try {
    return ProjectRoot(root);
  } catch (const std::system_error& e) {
    int err = e.code().value();
    if (err == ENOENT || err == ENOTDIR)
      throw AppError("Папка проекта не найдена: " + root.string() + ". Откройте проект заново или выберите другой.",
                     404);
    throw;
  }
}

UniqueFd ProjectRoot::open_dir(const std::vector<std::string>& parts, std::size_t count, int flags,
                               bool create) const {
  return UniqueFd(open_dir_below(fd_.get(), parts, count, flags, create));
}

std::string ProjectRoot::state_display(const std::vector<std::string>& parts) {
  std::string shown = STATE_DIR_NAME;
  for (const auto& p : parts) shown += "/" + p;
  return shown;
}

void throw_state_link(const std::string& shown) {
  throw AppError("Папка .morva-lite содержит ссылку: " + shown +
                     ". Halvane не идёт по ссылкам в своей папке; удалите ссылку или откройте другой проект.",
                 403);
}

namespace {

// A ".morva-lite" made just now gets a ".gitignore" of "*": chats, edit
// history and backups stay out of the project's commits. One that existed
// before is left as the user keeps it.
void keep_state_out_of_git(int project_fd) {
  UniqueFd state(::openat(project_fd, STATE_DIR_NAME, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!state) return;
  UniqueFd file(::openat(state.get(), ".gitignore", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!file) return;  // already there (made by a request beside this one) or not writable: nothing lost
  static constexpr char IGNORE_ALL[] = "*\n";
  if (::write(file.get(), IGNORE_ALL, sizeof IGNORE_ALL - 1) < 0) return;
}

}  // namespace

UniqueFd ProjectRoot::open_state_dir(const std::vector<std::string>& parts, int flags, bool create) const {
  std::vector<std::string> all;
  all.reserve(parts.size() + 1);
  all.push_back(STATE_DIR_NAME);
  all.insert(all.end(), parts.begin(), parts.end());
  struct stat before {};
  bool made_now = create && ::fstatat(fd_.get(), STATE_DIR_NAME, &before, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  UniqueFd fd(open_dir_below(fd_.get(), all, all.size(), flags, create));
  if (fd && made_now) keep_state_out_of_git(fd_.get());
  if (fd) return fd;
  int err = errno;
  if (err == ELOOP) {
    // Name the first link on the way, so the user knows what to remove.
    std::vector<std::string> shown_parts;
    UniqueFd cur(::openat(fd_.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < all.size() && cur; ++i) {
      struct stat st {};
      if (::fstatat(cur.get(), all[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
      if (i > 0) shown_parts.push_back(all[i]);
      if (S_ISLNK(st.st_mode)) break;
      cur.reset(::openat(cur.get(), all[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    throw_state_link(state_display(shown_parts));
  }
  if (err == ENOENT && !create) {
    errno = ENOENT;
    return fd;
  }
  if (err == ENOTDIR)
    throw AppError("В папке .morva-lite вместо папки лежит файл: " + state_display(parts) +
                       ". Переименуйте или удалите его.",
                   409);
  throw std::system_error(err, std::generic_category(), "cannot open " + state_display(parts));
}

UniqueFd open_regular_at(int dirfd, const std::string& name, int flags, mode_t create_mode) {
  UniqueFd fd(::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, create_mode));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

}  // namespace halvane
