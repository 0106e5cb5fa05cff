#include "workspace/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/file_digest.h"
#include "workspace/project_backups.h"
#include "workspace/project_root.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

const char* const NO_PROJECT_ROOT =
    "Проект не выбран. Откройте папку проекта или задайте общий вопрос без работы с файлами.";
const char* const NO_PROJECT_FILES = "Проект не выбран, поэтому файловые операции недоступны.";
const char* const FILE_CHANGED_ON_DISK =
    "Файл изменился на диске после того, как вы его открыли. Сравните, перезапишите или загрузите его заново.";

std::atomic<SandboxHook> g_hook{nullptr};

void run_hook(const char* moment) {
  if (SandboxHook hook = g_hook.load(std::memory_order_acquire)) hook(moment);
}

}  // namespace

void set_sandbox_hook(SandboxHook hook) { g_hook.store(hook, std::memory_order_release); }

WriteConflict::WriteConflict(std::optional<std::string> current)
    : AppError(FILE_CHANGED_ON_DISK, 409), current_sha256(std::move(current)) {}

std::optional<fs::path> workspace_root(const RequestScope& rq, bool required) {
  std::optional<fs::path> root = rq.workspace();
  if (!root && required) throw AppError(NO_PROJECT_ROOT, 409);
  return root;
}

bool has_workspace(const RequestScope& rq) { return rq.workspace().has_value(); }

fs::path resolve_user_path(const RequestScope& rq, const std::optional<std::string>& path_value,
                           std::optional<bool> allow_full_access) {
  std::string raw = trim(path_value.value_or(""));
  if (raw.empty()) raw = ".";
  fs::path candidate = expand_user(raw);  // refuses a NUL
  std::optional<fs::path> root = workspace_root(rq, false);
  if (candidate.is_relative()) {
    if (!root) throw AppError(NO_PROJECT_FILES, 409);
    candidate = *root / candidate;
  }
  Resolution resolved = resolve_real(candidate);
  bool full = allow_full_access ? *allow_full_access : rq.full_access();
  if (full) return resolved.path;
  if (!root) throw AppError(NO_PROJECT_FILES, 409);
  // A path through a link loop cannot be shown to stay inside: refused.
  if (!resolved.ok || !parts_below(resolved.path, *root)) throw AppError("Path escapes workspace: " + raw, 403);
  run_hook("resolved");
  return resolved.path;
}

std::string to_rel(const RequestScope& rq, const fs::path& path) { return display_path(path, rq.workspace()); }

namespace {

constexpr int MAX_RELOCATIONS = 8;


[[noreturn]] void throw_escape(const std::optional<fs::path>& root, const fs::path& path) {
  throw AppError("Path escapes workspace: " + display_path(path, root), 403);
}

bool missing_error(int err) { return err == ENOENT || err == ENOTDIR; }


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
Place locate(const RequestScope& rq, const fs::path& path, bool create_parents, Reach reach) {
  Place place;
  place.root = workspace_root(rq, false);
  std::optional<std::vector<fs::path>> below;
  bool confined = reach == Reach::project_only;
  if (confined && !place.root) throw AppError(NO_PROJECT_FILES, 409);
  if (place.root && (confined || !rq.full_access())) below = parts_below(path, *place.root);
  if (confined && !below) throw_escape(place.root, path);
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
    if (!inside) throw_escape(place.root, path);
    parts = part_names(*inside);
  }
  throw_escape(place.root, path);
}

// The status of the entry at `place`; false with errno when it cannot be read.
bool entry_status(const Place& place, struct stat& st) {
  if (::fstatat(place.dir.get(), place.name.c_str(), &st, stat_flags(place)) != 0) return false;
  return true;
}

[[noreturn]] void throw_not_found(const std::string& what, const std::optional<fs::path>& root, const fs::path& path) {
  throw AppError(what + ": " + display_path(path, root), 404);
}

// Opens the regular file at `place` for reading without blocking on a pipe
// or a device; -1 with errno otherwise (ELOOP: a link appeared).
int open_regular(const Place& place, struct stat& st) {
  UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                       O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags(place)));
  if (!fd) return -1;
  if (::fstat(fd.get(), &st) != 0) {
    int err = errno;
    fd.reset();
    errno = err;
    return -1;
  }
  return fd.release();
}

// Opens the regular file at `place` to copy it into the backups (`st` then
// describes what is open); a link met on the way without full access is an
// escape.
UniqueFd open_to_copy(const Place& place, struct stat& st, const fs::path& path) {
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    if (errno == ELOOP && place.anchored) throw_escape(place.root, path);
    throw_path_error(errno, "cannot open", path);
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
      throw_path_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > limit) break;
  }
  out.resize(used);
  return out;
}

// The digest of the regular file at `place` now; nullopt when it is gone or
// no longer a regular file that opens (said in a conflict, never relied on).
std::optional<std::string> current_digest(const Place& place, const fs::path& path) {
  struct stat st {};
  if (!entry_status(place, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  UniqueFd fd(open_regular(place, st));
  if (!fd || !S_ISREG(st.st_mode)) return std::nullopt;
  try {
    return digest_of(fd.get(), path);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// Writes of this process to the same path wait for one another (a few
// stripes by the path's hash: two paths may share one, which only costs a wait).
std::mutex& write_lock(const fs::path& path) {
  static std::mutex stripes[64];
  return stripes[std::hash<std::string>{}(path.lexically_normal().string()) % 64];
}

}  // namespace

std::optional<struct stat> project_path_status(const RequestScope& rq, const fs::path& path) {
  Place place = locate(rq, path, false, Reach::access_mode);
  if (place.error) {
    if (missing_error(place.error) || (!place.anchored && place.error == ELOOP)) return std::nullopt;
    throw_path_error(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP) return std::nullopt;
    throw_path_error(err, "cannot inspect", path);
  }
  return st;
}

UniqueFd open_project_file(const RequestScope& rq, const fs::path& path, struct stat& st, const std::string& not_found,
                           const std::string& not_regular, Reach reach) {
  Place place = locate(rq, path, false, reach);
  if (place.error) {
    if (missing_error(place.error) || place.error == ELOOP) throw_not_found(not_found, place.root, path);
    throw_path_error(place.error, "cannot inspect", path);
  }
  // Looked at before opening: a device is never opened at all.
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP || err == EBADF) throw_not_found(not_found, place.root, path);
    throw_path_error(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(place.root, path);
  if (!S_ISREG(st.st_mode)) throw AppError(not_regular + ": " + display_path(path, place.root), 400);
  run_hook("before-open");
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    int err = errno;
    if (err == ELOOP && place.anchored) throw_escape(place.root, path);
    if (missing_error(err) || err == ELOOP) throw_not_found(not_found, place.root, path);
    if (err == ENXIO || err == EWOULDBLOCK) throw AppError(not_regular + ": " + display_path(path, place.root), 400);
    throw_path_error(err, "cannot open", path);
  }
  if (!S_ISREG(st.st_mode)) throw AppError(not_regular + ": " + display_path(path, place.root), 400);
  return fd;
}

std::string read_text_file(const RequestScope& rq, const fs::path& path, std::uintmax_t* size_on_disk,
                           std::string* sha256_on_disk) {
  std::int64_t limit = settings().max_file_bytes;
  auto too_large = [&](std::int64_t size) {
    return AppError("File is too large to read (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) +
                        ")",
                    413);
  };
  Place place = locate(rq, path, false, Reach::access_mode);
  if (place.error) {
    if (missing_error(place.error) || place.error == ELOOP) throw_not_found("File not found", place.root, path);
    throw_path_error(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err) || err == ELOOP || err == EBADF) throw_not_found("File not found", place.root, path);
    throw_path_error(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(place.root, path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
  if (static_cast<std::int64_t>(st.st_size) > limit) throw too_large(st.st_size);
  if (BINARY_EXTENSIONS.count(file_extension(path)))
    throw AppError("Binary file is not readable as text: " + display_path(path, place.root), 415);
  run_hook("before-open");
  struct timespec started {};
  ::clock_gettime(CLOCK_REALTIME, &started);
  UniqueFd fd(open_regular(place, st));
  if (!fd) {
    int err = errno;
    if (err == ELOOP && place.anchored) throw_escape(place.root, path);
    if (missing_error(err) || err == ELOOP) throw_not_found("File not found", place.root, path);
    if (err == ENXIO || err == EWOULDBLOCK) throw AppError("Not a file: " + display_path(path, place.root), 400);
    throw_path_error(err, "cannot open", path);
  }
  // The entry may have changed since it was looked at: judge what is open.
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
  if (static_cast<std::int64_t>(st.st_size) > limit) throw too_large(st.st_size);
  std::string bytes = read_limited(fd.get(), static_cast<std::size_t>(limit), path, static_cast<std::size_t>(st.st_size));
  if (static_cast<std::int64_t>(bytes.size()) > limit) throw too_large(static_cast<std::int64_t>(bytes.size()));
  if (std::memchr(bytes.data(), 0, std::min<std::size_t>(bytes.size(), 4096)))
    throw AppError("Binary file is not readable as text: " + display_path(path, place.root), 415);
  if (size_on_disk) *size_on_disk = static_cast<std::uintmax_t>(st.st_size);
  // The bytes as they are on disk, before they are decoded and their line ends unified.
  if (sha256_on_disk) *sha256_on_disk = digest_of_read(fd.get(), st, started, bytes);
  if (!utf8_valid(bytes)) bytes = utf8_repair(bytes);
  return unify_line_ends(std::move(bytes));
}

std::optional<std::string> backup_file(const RequestScope& rq, const fs::path& path) {
  Place place = locate(rq, path, false, Reach::access_mode);
  if (place.error) return std::nullopt;
  struct stat st {};
  if (!entry_status(place, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  if (!place.root) return std::nullopt;
  UniqueFd fd = open_to_copy(place, st, path);
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return make_backup(fd.get(), st, real_location(place, path), *place.root);
}

std::optional<std::string> move_to_backups(const RequestScope& rq, const fs::path& path, Reach reach) {
  Place place = locate(rq, path, false, reach);
  if (place.error) {
    if (missing_error(place.error) || (!place.anchored && place.error == ELOOP)) return std::nullopt;
    throw_path_error(place.error, "cannot inspect", path);
  }
  struct stat st {};
  if (!entry_status(place, st)) {
    int err = errno;
    if (missing_error(err)) return std::nullopt;
    throw_path_error(err, "cannot inspect", path);
  }
  if (place.anchored && S_ISLNK(st.st_mode)) throw_escape(place.root, path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
  if (!place.root) throw AppError(NO_PROJECT_FILES, 409);
  UniqueFd fd = open_to_copy(place, st, path);
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
  std::string shown = make_backup(fd.get(), st, real_location(place, path), *place.root);
  // Only the file that was copied is removed: one put in its place since
  // stays, and the copy is kept either way.
  struct stat now {};
  if (!entry_status(place, now) || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    throw AppError("File changed while it was moved to the backups: " + display_path(path, place.root), 409);
  if (::unlinkat(place.dir.get(), place.name.c_str(), 0) != 0) throw_path_error(errno, "cannot remove", path);
  return shown;
}

Json write_text_file(const RequestScope& rq, const fs::path& path, const std::string& content, bool create_dirs,
                     Reach reach, const std::optional<std::string>& expected_sha256) {
  std::lock_guard<std::mutex> serial(write_lock(path));
  Place place = locate(rq, path, false, reach);
  if (place.error) {
    // A file that was expected is gone with its folder: no folder is made again.
    if (expected_sha256 && missing_error(place.error)) throw WriteConflict(std::nullopt);
    if (place.error == ENOENT && create_dirs) {
      place = locate(rq, path, true, reach);
      if (place.error) throw_path_error(place.error, "cannot create the folder of", path);
    } else if (missing_error(place.error)) {
      throw AppError("Parent directory does not exist: " + display_path(path.parent_path(), place.root), 400);
    } else {
      throw_path_error(place.error, "cannot open the folder of", path);
    }
  }
  struct stat old {};
  bool exists = entry_status(place, old);
  if (!exists && !missing_error(errno)) throw_path_error(errno, "cannot inspect", path);
  if (!exists && expected_sha256) throw WriteConflict(std::nullopt);
  if (exists) {
    if (place.anchored && S_ISLNK(old.st_mode)) throw_escape(place.root, path);
    if (S_ISDIR(old.st_mode)) throw AppError("Cannot write over a directory: " + display_path(path, place.root), 400);
    // A pipe, a device or a socket is never opened for writing.
    if (!S_ISREG(old.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
    // Replacing goes by the folder's permissions: a file the user may not
    // write stays as protected as when it was written in place.
    if (::faccessat(place.dir.get(), place.name.c_str(), W_OK, AT_EACCESS) != 0)
      throw_path_error(errno, "cannot open", path);
  }

  // The file as it is now, opened once: hashed for the check, then copied
  // into the backups (`old` becomes the status of what is open).
  UniqueFd src;
  if (exists && (place.root || expected_sha256)) {
    src = open_to_copy(place, old, path);
    if (!S_ISREG(old.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
  }
  if (expected_sha256) {
    std::string current = digest_of(src.get(), path);
    if (current != *expected_sha256) throw WriteConflict(current);
  }
  // Still the file that was hashed? Asked again at the last moment before it is replaced.
  auto recheck = [&](const struct stat& now) {
    if (expected_sha256 && !same_version(now, old)) throw WriteConflict(current_digest(place, path));
  };
  std::optional<std::string> backup;
  if (exists && place.root) backup = make_backup(src.get(), old, real_location(place, path), *place.root);
  src.reset();
  run_hook("before-write");

  std::uintmax_t bytes = 0;
  struct stat now {};
  if (exists && old.st_nlink > 1) {
    // Replacing would cut the file off its other names: written in place.
    UniqueFd fd(::openat(place.dir.get(), place.name.c_str(),
                         O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | open_flags(place)));
    if (!fd) {
      if (errno == ELOOP && place.anchored) throw_escape(place.root, path);
      throw_path_error(errno, "cannot open", path);
    }
    if (::fstat(fd.get(), &now) != 0) throw_path_error(errno, "cannot inspect", path);
    if (!S_ISREG(now.st_mode)) throw AppError("Not a file: " + display_path(path, place.root), 400);
    recheck(now);
    if (::ftruncate(fd.get(), 0) != 0) throw_path_error(errno, "cannot truncate", path);
    write_all(fd.get(), content, path);
    if (::fstat(fd.get(), &now) != 0) throw_path_error(errno, "cannot inspect", path);
    if (::close(fd.release()) != 0) throw_path_error(errno, "cannot close", path);
  } else {
    TempGuard tmp{place.dir.get(), temp_file_name(temp_stem(place.name == "." ? "file" : place.name))};
    UniqueFd fd(::openat(place.dir.get(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         exists ? 0600 : 0644));
    if (!fd) throw_path_error(errno, "cannot create", path);
    if (exists) {
      // The new file keeps the old one's owner (where allowed) and mode.
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
        if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0) { /* kept as ours */ }
      if (::fchmod(fd.get(), old.st_mode & 01777) != 0) throw_path_error(errno, "cannot set the mode of", path);
    }
    write_all(fd.get(), content, path);
    if (::fsync(fd.get()) != 0) throw_path_error(errno, "cannot flush", path);
    if (::fstat(fd.get(), &now) != 0) throw_path_error(errno, "cannot inspect", path);
    if (::close(fd.release()) != 0) throw_path_error(errno, "cannot close", path);
    if (expected_sha256) {
      struct stat there {};
      if (!entry_status(place, there)) throw WriteConflict(std::nullopt);
      recheck(there);
    }
    if (::renameat(place.dir.get(), tmp.name.c_str(), place.dir.get(), place.name.c_str()) != 0) {
      int err = errno;
      if (err == EISDIR) throw AppError("Cannot write over a directory: " + display_path(path, place.root), 400);
      throw_path_error(err, "cannot replace", path);
    }
    tmp.armed = false;
  }
  bytes = static_cast<std::uintmax_t>(now.st_size);
  std::string shown = display_path(path, place.root);
  Json result = Json::object();
  result["path"] = shown;
  result["bytes"] = bytes;
  result["backup"] = backup ? Json(*backup) : Json(nullptr);
  result["summary"] = "Wrote " + shown + " (" + std::to_string(bytes) + " bytes)";
  return result;
}

}  // namespace halvane
