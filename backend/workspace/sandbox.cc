#include "workspace/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <atomic>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "workspace/project_root.h"
#include "workspace/text_codec.h"

namespace halvane {

const std::set<std::string> IGNORED_DIRS = {
    ".hg",     ".git",     ".svn", ".next",  ".venv",       ".cache",        ".turbo",
    ".venv-aider", ".aider.tags.cache.v4", "dist", "build", "__pycache__", "node_modules", ".morva-lite"};

const std::set<std::string> BINARY_EXTENSIONS = {
    ".7z",  ".so",  ".bin", ".dll",  ".ico",   ".jar", ".mov", ".mp3", ".mp4", ".obj", ".pdf",  ".pyc",
    ".rar", ".zip", ".wasm", ".class", ".bmp", ".exe", ".gif", ".jpg", ".png", ".jpeg", ".webp"};

const std::set<std::string> IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"};

namespace {

const char* const NO_PROJECT_ROOT =
    "Проект не выбран. Откройте папку проекта или задайте общий вопрос без работы с файлами.";
const char* const NO_PROJECT_FILES = "Проект не выбран, поэтому файловые операции недоступны.";

// The name components of a path without its root ("/" or a drive) and
// without empty components from trailing separators.
std::vector<fs::path> name_parts(const fs::path& p) {
  std::vector<fs::path> parts;
  for (const auto& part : p.relative_path())
    if (!part.empty()) parts.push_back(part);
  return parts;
}

bool same_component(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return unicode_lower(a.string()) == unicode_lower(b.string());
#else
  return a == b;
#endif
}

bool same_root(const fs::path& a, const fs::path& b) {
#ifdef _WIN32
  return unicode_lower(a.root_name().string()) == unicode_lower(b.root_name().string()) &&
         a.has_root_directory() == b.has_root_directory();
#else
  return a.root_path() == b.root_path();
#endif
}

// The parts of `p` below `root` when `p` is `root` or lies below it,
// compared whole component by component.
std::optional<std::vector<fs::path>> parts_below(const fs::path& p, const fs::path& root) {
  if (!same_root(p, root)) return std::nullopt;
  auto pp = name_parts(p), rp = name_parts(root);
  if (pp.size() < rp.size()) return std::nullopt;
  for (std::size_t i = 0; i < rp.size(); ++i)
    if (!same_component(pp[i], rp[i])) return std::nullopt;
  return std::vector<fs::path>(pp.begin() + static_cast<std::ptrdiff_t>(rp.size()), pp.end());
}

// Absolute and canonical: symbolic links are followed component by
// component as far as the path exists, "." and ".." are removed against the
// real folders; components that do not exist (or cannot be inspected) are
// kept as they stand, so a file about to be created resolves.
struct Resolution {
  std::string path;
  bool ok = true;  // false: a link loop; `path` is then the rest joined unresolved
};

class Resolver {
 public:
  Resolution run(const fs::path& input) {
    fs::path abs = input.is_absolute() ? input : fs::current_path() / input;
    top_ = abs.root_path().string();
    std::string path = top_;
    bool ok = join_real(path, abs.relative_path().string());
    return {path, ok};
  }

 private:
  std::string join(const std::string& base, const std::string& name) const {
    return !base.empty() && base.back() == '/' ? base + name : base + "/" + name;
  }

  // Resolves `rest` onto the real path `path`; false on a link loop, with
  // `path` then holding the loop's link and everything after it unresolved.
  bool join_real(std::string& path, std::string rest) {
    if (!rest.empty() && rest[0] == '/') {
      path = top_;
      rest.erase(0, rest.find_first_not_of('/'));
    }
    while (!rest.empty()) {
      auto slash = rest.find('/');
      std::string name = rest.substr(0, slash);
      rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (path != top_) {
          auto cut = path.find_last_of('/');
          path = cut < top_.size() ? top_ : path.substr(0, cut);
          if (path.size() < top_.size()) path = top_;
        }
        continue;
      }
      std::string next = join(path, name);
      struct stat st {};
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      auto seen = seen_.find(next);
      if (seen != seen_.end()) {
        if (seen->second) {
          path = *seen->second;
          continue;
        }
        path = rest.empty() ? next : join(next, rest);  // a loop
        return false;
      }
      std::string target;
      if (!read_link(next, target)) {
        path = std::move(next);
        continue;
      }
      // The system follows at most 40 links in one path; a deeper chain is
      // treated like a loop (and keeps the recursion shallow).
      if (depth_ >= 40) {
        path = rest.empty() ? next : join(next, rest);
        return false;
      }
      seen_[next] = std::nullopt;
      ++depth_;
      bool ok = join_real(path, target);
      --depth_;
      if (!ok) {
        if (!rest.empty()) path = join(path, rest);
        return false;
      }
      seen_[next] = path;
    }
    return true;
  }

  static bool read_link(const std::string& link, std::string& target) {
    std::vector<char> buf(256);
    for (;;) {
      ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
      if (n < 0) return false;
      if (static_cast<std::size_t>(n) < buf.size()) {
        target.assign(buf.data(), static_cast<std::size_t>(n));
        return true;
      }
      buf.resize(buf.size() * 2);
    }
  }

  std::string top_;
  int depth_ = 0;
  std::map<std::string, std::optional<std::string>> seen_;
};

Resolution resolve_real(const fs::path& input) { return Resolver().run(input); }

std::string join_slash(const std::vector<fs::path>& parts) {
  if (parts.empty()) return ".";
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p.string();
  }
  return out;
}

std::string local_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

std::atomic<SandboxHook> g_hook{nullptr};

void run_hook(const char* moment) {
  if (SandboxHook hook = g_hook.load(std::memory_order_acquire)) hook(moment);
}

}  // namespace

void set_sandbox_hook(SandboxHook hook) { g_hook.store(hook, std::memory_order_release); }

std::optional<fs::path> workspace_root(bool required) {
  const RequestContext& ctx = request_context();
  std::optional<fs::path> root = ctx.workspace_override_set ? ctx.workspace_override : get_user_workspace();
  if (root && root->empty()) root.reset();
  if (!root && required) throw AppError(NO_PROJECT_ROOT, 409);
  return root;
}

bool has_workspace() { return workspace_root(false).has_value(); }

fs::path resolve_user_path(const std::optional<std::string>& path_value, std::optional<bool> allow_full_access) {
  std::string raw = trim(path_value.value_or(""));
  if (raw.empty()) raw = ".";
  fs::path candidate = expand_user(raw);  // refuses a NUL
  std::optional<fs::path> root = workspace_root(false);
  if (candidate.is_relative()) {
    if (!root) throw AppError(NO_PROJECT_FILES, 409);
    candidate = *root / candidate;
  }
  Resolution resolved = resolve_real(candidate);
  bool full = allow_full_access ? *allow_full_access : has_full_access();
  if (full) return resolved.path;
  if (!root) throw AppError(NO_PROJECT_FILES, 409);
  // A path through a link loop cannot be shown to stay inside: refused.
  if (!resolved.ok || !parts_below(resolved.path, *root)) throw AppError("Path escapes workspace: " + raw, 403);
  run_hook("resolved");
  return resolved.path;
}

// Shared by to_rel and the tools that already know the workspace root.
std::string display_path(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return path.string();
  Resolution resolved = resolve_real(path);
  if (resolved.ok)
    if (auto below = parts_below(resolved.path, *root)) return join_slash(*below);
  return path.string();
}

std::string to_rel(const fs::path& path) { return display_path(path, workspace_root(false)); }

bool path_is_within(const fs::path& path, const fs::path& root) { return parts_below(path, root).has_value(); }

std::optional<fs::path> resolve_real_path(const fs::path& path) {
  Resolution r = resolve_real(path);
  if (!r.ok) return std::nullopt;
  return fs::path(r.path);
}

bool is_skipped_dir(const fs::path& path) {
  auto parts = name_parts(path);
  return !parts.empty() && IGNORED_DIRS.count(parts.back().string()) > 0;
}

std::string file_extension(const fs::path& path) {
  auto parts = name_parts(path);
  if (parts.empty()) return "";
  std::string name = parts.back().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return unicode_lower(name.substr(dot));
}

bool looks_binary(const fs::path& path) {
  if (BINARY_EXTENSIONS.count(file_extension(path))) return true;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  char buf[4096];
  std::size_t have = 0;
  bool failed = false;
  while (have < sizeof buf) {
    ssize_t n = ::read(fd, buf + have, sizeof buf - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = true;
      break;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return true;
  return std::memchr(buf, 0, have) != nullptr;
}

namespace {

constexpr int MAX_RELOCATIONS = 8;
constexpr int MAX_STAMP_SUFFIX = 10000;
constexpr std::size_t TEMP_STEM_BYTES = 96;

[[noreturn]] void throw_system(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " '" + path.string() + "'");
}

[[noreturn]] void throw_escape(const fs::path& path) {
  throw AppError("Path escapes workspace: " + to_rel(path), 403);
}

bool missing_error(int err) { return err == ENOENT || err == ENOTDIR; }

std::vector<std::string> part_names(const std::vector<fs::path>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(p.string());
  return out;
}

// Where a path lies: the open folder that holds it and its name there.
struct Place {
  UniqueFd dir;             // the folder holding the entry (O_PATH)
  std::string name;         // the entry's name in `dir` ("." for the folder itself)
  bool anchored = false;    // reached without links; links at `name` must be refused
  std::optional<fs::path> root;
  std::vector<std::string> parts;  // below the root, when anchored
  int error = 0;            // errno when the holding folder could not be opened
};

int stat_flags(const Place& p) { return p.anchored ? AT_SYMLINK_NOFOLLOW : 0; }
int open_flags(const Place& p) { return p.anchored ? O_NOFOLLOW : 0; }

// Reaches the folder holding `path`. Without full access (and inside the
// project) it is opened from the root one name at a time without following
// links; a link met on the way is looked at again: followed when it leads
// inside the project, refused with 403 when it leads out (or keeps moving).
// With `create_parents`, missing folders on the way are made.
Place locate(const fs::path& path, bool create_parents, Reach reach) {
  Place place;
  place.root = workspace_root(false);
  std::optional<std::vector<fs::path>> below;
  bool confined = reach == Reach::project_only;
  if (confined && !place.root) throw AppError(NO_PROJECT_FILES, 409);
  if (place.root && (confined || !has_full_access())) below = parts_below(path, *place.root);
  if (confined && !below) throw_escape(path);
  if (!below) {
    fs::path parent = path.parent_path();
    place.name = path.filename().string();
    if (place.name.empty() || place.name == "." || place.name == "..") {
      parent = path;
      place.name = ".";
    }
    if (create_parents && !parent.empty()) fs::create_directories(parent);
    int fd = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) place.error = errno;
    place.dir.reset(fd);
    return place;
  }
  place.anchored = true;
  std::optional<ProjectRoot> opened;
  try {
    opened.emplace(*place.root);
  } catch (const std::system_error& e) {
    place.error = e.code().value();
    place.name = ".";
    return place;
  }
  const ProjectRoot& root = *opened;
  std::vector<std::string> parts = part_names(*below);
  for (int attempt = 0; attempt < MAX_RELOCATIONS; ++attempt) {
    place.parts = parts;
    place.error = 0;
    if (parts.empty()) {
      place.dir.reset(::openat(root.fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
      place.name = ".";
      if (!place.dir) place.error = errno;
      return place;
    }
    place.name = parts.back();
    int fd = open_dir_below(root.fd(), parts, parts.size() - 1, O_PATH, create_parents);
    bool link = false;
    if (fd < 0) {
      if (errno != ELOOP) {
        place.error = errno;
        return place;
      }
      link = true;
    } else {
      place.dir.reset(fd);
      struct stat st {};
      link = ::fstatat(fd, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
      if (!link) return place;
    }
    // A link on the way: where does the path lead now?
    Resolution again = resolve_real(path);
    auto inside = again.ok ? parts_below(again.path, *place.root) : std::nullopt;
    if (!inside) throw_escape(path);
    parts = part_names(*inside);
  }
  throw_escape(path);
}

// The status of the entry at `place`; false with errno when it cannot be read.
bool entry_status(const Place& place, struct stat& st) {
  if (::fstatat(place.dir.get(), place.name.c_str(), &st, stat_flags(place)) != 0) return false;
  return true;
}

[[noreturn]] void throw_not_found(const std::string& what, const fs::path& path) {
  throw AppError(what + ": " + to_rel(path), 404);
}

// Opens the regular file at `place` for reading without blocking on a pipe
// or a device; -1 with errno otherwise (ELOOP: a link appeared).
int open_regular(const Place& place, struct stat& st) {
  int fd = ::openat(place.dir.get(), place.name.c_str(),
                    O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags(place));
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Opens the regular file at `place` to copy it into the backups (`st` then
// describes what is open); a link met on the way without full access is an
// escape.
UniqueFd open_to_copy(const Place& place, struct stat& st, const fs::path& path) {
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    if (errno == ELOOP && place.anchored) throw_escape(path);
    throw_system(errno, "cannot open", path);
  }
  return fd;
}

// Where the file at `place` lies, links resolved: the name its backup keeps.
fs::path real_location(const Place& place, const fs::path& path) {
  fs::path real = place.anchored ? *place.root : fs::path(resolve_real(path).path);
  if (place.anchored)
    for (const auto& p : place.parts) real /= p;
  return real;
}

// Reads up to just past `limit` bytes straight into the text, sized from the
// file's size when it is known (a file may still grow or shrink meanwhile).
std::string read_limited(int fd, std::size_t limit, const fs::path& path, std::size_t expected = 0) {
  std::string out;
  std::size_t used = 0;
  out.resize(std::min(std::max<std::size_t>(expected, 4096), limit) + 1);
  for (;;) {
    if (used == out.size()) out.resize(std::min(out.size() * 2, limit + 1 + (1 << 16)));
    ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno, "cannot read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) break;
  }
  out.resize(used);
  return out;
}

std::string temp_stem(const std::string& name) {
  std::string stem = "." + name;
  if (stem.size() > TEMP_STEM_BYTES) {
    std::size_t cut = TEMP_STEM_BYTES;
    while (cut > 1 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

// Removes a temporary file unless it was renamed into place.
struct TempGuard {
  int dir;
  std::string name;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlinkat(dir, name.c_str(), 0);
  }
};

void copy_fd(int from, int to, const fs::path& source, const fs::path& target) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system(errno, "cannot read", source);
    }
    if (n == 0) return;
    write_all(to, std::string_view(buf, static_cast<std::size_t>(n)), target);
  }
}

// Copies the open file `src` (status `st`, at `real`) into a new stamp
// folder of the project's backups; returns the copy's display path.
std::string make_backup(int src, const struct stat& st, const fs::path& real, const fs::path& root) {
  fs::path backups_path = root / STATE_DIR_NAME / "backups";
  // Never entered through a link: a ".morva-lite" or "backups" that is one
  // must not carry copies of project files anywhere else.
  UniqueFd backups = ProjectRoot(root).open_state_dir({"backups"}, O_PATH, true);
  // Each backup gets a folder of its own, made new here: nothing planted in
  // advance can be in it, and a second backup within the same second keeps
  // the first one.
  std::string base = local_stamp("%Y%m%d-%H%M%S"), stamp;
  for (int n = 1;; ++n) {
    if (n > MAX_STAMP_SUFFIX) throw_system(EEXIST, "cannot create a backup folder in", backups_path);
    stamp = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdirat(backups.get(), stamp.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw_system(errno, "cannot create", backups_path / stamp);
  }
  std::vector<std::string> parts;
  if (auto below = parts_below(real, root)) {
    parts = part_names(*below);
  } else {
    parts.push_back("external");
    for (const auto& p : name_parts(real)) {
      std::string part = p.string();
      std::erase(part, ':');
      if (!part.empty()) parts.push_back(part);
    }
  }
  if (parts.empty()) throw_system(EISDIR, "cannot back up", real);
  std::vector<std::string> folders = {stamp};
  folders.insert(folders.end(), parts.begin(), parts.end() - 1);
  fs::path target = backups_path / stamp;
  for (const auto& p : parts) target /= p;
  UniqueFd dir(open_dir_below(backups.get(), folders, folders.size(), O_PATH, true));
  if (!dir) {
    if (errno == ELOOP) throw_state_link("backups/" + stamp);
    throw_system(errno, "cannot create", target.parent_path());
  }

  TempGuard tmp{dir.get(), temp_file_name(temp_stem(parts.back()))};
  UniqueFd out(::openat(dir.get(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_system(errno, "cannot create", target);
  copy_fd(src, out.get(), real, target);
  ::fchmod(out.get(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  if (::fsync(out.get()) != 0) throw_system(errno, "cannot flush", target);
  if (::close(out.release()) != 0) throw_system(errno, "cannot close", target);
  if (::renameat(dir.get(), tmp.name.c_str(), dir.get(), parts.back().c_str()) != 0)
    throw_system(errno, "cannot create", target);
  tmp.armed = false;
  std::string shown = ".morva-lite/backups/" + stamp;
  for (const auto& p : parts) shown += "/" + p;
  return shown;
}

}  // namespace

std::optional<struct stat> project_path_status(const fs::path& path) {
  Place place = locate(path, false, Reach::access_mode);
  if (place.error) {
    if (missing_error(place.error) || (!place.anchored && place.error == ELOOP)) return std::nullopt;
    throw_system(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP) return std::nullopt;
    throw_system(err, "cannot inspect", path);
  }
  return st;
}

UniqueFd open_project_file(const fs::path& path, struct stat& st, const std::string& not_found,
                           const std::string& not_regular, Reach reach) {
  Place place = locate(path, false, reach);
  if (place.error) {
    if (missing_error(place.error) || place.error == ELOOP) throw_not_found(not_found, path);
    throw_system(place.error, "cannot inspect", path);
  }
  // Looked at before opening: a device is never opened at all.
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP || err == EBADF) throw_not_found(not_found, path);
    throw_system(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(path);
  if (!S_ISREG(st.st_mode)) throw AppError(not_regular + ": " + to_rel(path), 400);
  run_hook("before-open");
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    int err = errno;
    if (err == ELOOP && place.anchored) throw_escape(path);
    if (missing_error(err) || err == ELOOP) throw_not_found(not_found, path);
    if (err == ENXIO || err == EWOULDBLOCK) throw AppError(not_regular + ": " + to_rel(path), 400);
    throw_system(err, "cannot open", path);
  }
  if (!S_ISREG(st.st_mode)) throw AppError(not_regular + ": " + to_rel(path), 400);
  return fd;
}

std::string read_text_file(const fs::path& path, std::uintmax_t* size_on_disk) {
  std::int64_t limit = settings().max_file_bytes;
  auto too_large = [&](std::int64_t size) {
    return AppError("File is too large to read (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) +
                        ")",
                    413);
  };
  Place place = locate(path, false, Reach::access_mode);
  if (place.error) {
    if (missing_error(place.error) || place.error == ELOOP) throw_not_found("File not found", path);
    throw_system(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP || err == EBADF) throw_not_found("File not found", path);
    throw_system(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
  if (static_cast<std::int64_t>(st.st_size) > limit) throw too_large(st.st_size);
  if (BINARY_EXTENSIONS.count(file_extension(path)))
    throw AppError("Binary file is not readable as text: " + to_rel(path), 415);
  run_hook("before-open");
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    int err = errno;
    if (err == ELOOP && place.anchored) throw_escape(path);
    if (missing_error(err) || err == ELOOP) throw_not_found("File not found", path);
    if (err == ENXIO || err == EWOULDBLOCK) throw AppError("Not a file: " + to_rel(path), 400);
    throw_system(err, "cannot open", path);
  }
  // The entry may have changed since it was looked at: judge what is open.
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
  if (static_cast<std::int64_t>(st.st_size) > limit) throw too_large(st.st_size);
  std::string bytes = read_limited(fd.get(), static_cast<std::size_t>(limit), path, static_cast<std::size_t>(st.st_size));
  if (static_cast<std::int64_t>(bytes.size()) > limit) throw too_large(static_cast<std::int64_t>(bytes.size()));
  if (std::memchr(bytes.data(), 0, std::min<std::size_t>(bytes.size(), 4096)))
    throw AppError("Binary file is not readable as text: " + to_rel(path), 415);
  if (size_on_disk) *size_on_disk = static_cast<std::uintmax_t>(st.st_size);
  if (!utf8_valid(bytes)) bytes = utf8_repair(bytes);
  return unify_line_ends(std::move(bytes));
}

std::optional<std::string> backup_file(const fs::path& path) {
  Place place = locate(path, false, Reach::access_mode);
  if (place.error) return std::nullopt;
  struct stat st {};
  if (!entry_status(place, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!place.root) return std::nullopt;
  UniqueFd fd = open_to_copy(place, st, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return make_backup(fd.get(), st, real_location(place, path), *place.root);
}

std::optional<std::string> move_to_backups(const fs::path& path, Reach reach) {
  Place place = locate(path, false, reach);
  if (place.error) {
    if (missing_error(place.error) || (!place.anchored && place.error == ELOOP)) return std::nullopt;
    throw_system(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err)) return std::nullopt;
    throw_system(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
  if (!place.root) throw AppError(NO_PROJECT_FILES, 409);
  UniqueFd fd = open_to_copy(place, st, path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
  std::string shown = make_backup(fd.get(), st, real_location(place, path), *place.root);
  // Only the file that was copied is removed: one put in its place since
  // stays, and the copy is kept either way.
  struct stat now {};
  if (!entry_status(place, now) || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    throw AppError("File changed while it was moved to the backups: " + to_rel(path), 409);
  if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) throw_system(errno, "cannot remove", path);
  return shown;
}

Json write_text_file(const fs::path& path, const std::string& content, bool create_dirs, Reach reach) {
  Place place = locate(path, false, reach);
  if (place.error) {
    if (place.error == ENOENT && create_dirs) {
      place = locate(path, true, reach);
      if (place.error) throw_system(place.error, "cannot create the folder of", path);
    } else if (missing_error(place.error)) {
      throw AppError("Parent directory does not exist: " + to_rel(path.parent_path()), 400);
    } else {
      throw_system(place.error, "cannot open the folder of", path);
    }
  }
  struct stat old {};
  bool exists = entry_status(place, old);
  if (!exists && !missing_error(errno)) throw_system(errno, "cannot inspect", path);
  if (exists) {
    if (place.anchored && S_ISLNK(old.st_mode)) throw_escape(path);
    if (S_ISDIR(old.st_mode)) throw AppError("Cannot write over a directory: " + to_rel(path), 400);
    // A pipe, a device or a socket is never opened for writing.
    if (!S_ISREG(old.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
    // Replacing goes by the folder's permissions: a file the user may not
    // write stays as protected as when it was written in place.
    if (::faccessat(place.dir.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0)
      throw_system(errno, "cannot open", path);
  }

  std::optional<std::string> backup;
  if (exists && place.root) {
    UniqueFd src = open_to_copy(place, old, path);
    if (!S_ISREG(old.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
    backup = make_backup(src.get(), old, real_location(place, path), *place.root);
  }
  run_hook("before-write");

  std::uintmax_t bytes = 0;
  struct stat now {};
  if (exists && old.st_nlink > 1) {
    // Replacing would cut the file off its other names: written in place.
    UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                         O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags(place)));
    if (!fd) {
      if (errno == ELOOP && place.anchored) throw_escape(path);
      throw_system(errno, "cannot open", path);
    }
    if (::fstat(fd.get(), &now) != 0) throw_system(errno, "cannot inspect", path);
    if (!S_ISREG(now.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
    if (::ftruncate(fd.get(), 0) != 0) throw_system(errno, "cannot truncate", path);
    write_all(fd.get(), content, path);
    if (::fstat(fd.get(), &now) != 0) throw_system(errno, "cannot inspect", path);
    if (::close(fd.release()) != 0) throw_system(errno, "cannot close", path);
  } else {
    TempGuard tmp{place.dir.get(), temp_file_name(temp_stem(place.name == "." ? "file" : place.name))};
    UniqueFd fd(::openat(place.dir.get(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         exists ? 0600 : 0644));
    if (!fd) throw_system(errno, "cannot create", path);
    if (exists) {
      // The new file keeps the old one's owner (where allowed) and mode.
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* kept as ours */ }
      if (::fchmod(fd.get(), old.st_mode & 01777) != 0) throw_system(errno, "cannot set the mode of", path);
    }
    write_all(fd.get(), content, path);
    if (::fsync(fd.get()) != 0) throw_system(errno, "cannot flush", path);
    if (::fstat(fd.get(), &now) != 0) throw_system(errno, "cannot inspect", path);
    if (::close(fd.release()) != 0) throw_system(errno, "cannot close", path);
    if (::renameat(place.dir.get(), tmp.name.c_str(), place.dir.get(), place.name.c_str()) != 0) {
      int err = errno;
      if (err == EISDIR) throw AppError("Cannot write over a directory: " + to_rel(path), 400);
      throw_system(err, "cannot replace", path);
    }
    tmp.armed = false;
  }
  bytes = static_cast<std::uintmax_t>(now.st_size);
  std::string shown = to_rel(path);
  Json result = Json::object();
  result["path"] = shown;
  result["bytes"] = bytes;
  result["backup"] = backup ? Json(*backup) : Json(nullptr);
  result["summary"] = "Wrote " + shown + " (" + std::to_string(bytes) + " bytes)";
  return result;
}

std::size_t remove_stale_temp_files_at_start() {
  constexpr int DATA_DEPTH = 8, PROJECT_DEPTH = 32;
  constexpr std::size_t DATA_ENTRIES = 100000, PROJECT_ENTRIES = 200000;
  const Folders& dirs = settings().dirs;
  std::size_t removed = remove_stale_temp_files(dirs.user_data_dir, DATA_DEPTH, DATA_ENTRIES, true);
  if (!path_is_within(dirs.app_state_dir, dirs.user_data_dir))
    removed += remove_stale_temp_files(dirs.app_state_dir, DATA_DEPTH, DATA_ENTRIES, true);

  std::set<fs::path> projects;
  if (!settings().cwd_workspace.empty()) projects.insert(resolve_path(settings().cwd_workspace));
  std::error_code ec;
  for (fs::directory_iterator it(dirs.users_dir, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      if (auto ws = get_user_workspace(it->path().filename().string())) projects.insert(*ws);
    } catch (const std::exception&) {
      // an unreadable state file names no project
    }
  }
  for (const auto& project : projects)
    removed += remove_stale_temp_files(project, PROJECT_DEPTH, PROJECT_ENTRIES, false);
  return removed;
}

}  // namespace halvane
