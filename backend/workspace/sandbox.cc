#include "workspace/sandbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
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

}  // namespace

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
  // The system would see only the part before a NUL: refused outright.
  if (raw.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte in path");
  fs::path candidate = expand_user(raw);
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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return true;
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

std::string read_text_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR || err == ELOOP || err == EBADF)
      throw AppError("File not found: " + to_rel(path), 404);
    throw std::system_error(err, std::generic_category(), "cannot inspect '" + path.string() + "'");
  }
  if (!S_ISREG(st.st_mode)) throw AppError("Not a file: " + to_rel(path), 400);
  std::int64_t limit = settings().max_file_bytes;
  if (static_cast<std::int64_t>(st.st_size) > limit)
    throw AppError("File is too large to read (" + std::to_string(st.st_size) + " bytes, limit " +
                       std::to_string(limit) + ")",
                   413);
  if (looks_binary(path)) throw AppError("Binary file is not readable as text: " + to_rel(path), 415);
  return unify_line_ends(utf8_repair(read_file(path)));
}

std::optional<std::string> backup_file(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string stamp = local_stamp("%Y%m%d-%H%M%S");
  std::optional<fs::path> root = workspace_root(false);
  if (!root) return std::nullopt;
  fs::path backups = *root / ".morva-lite" / "backups";
  fs::path target = backups / stamp;
  fs::path real = resolve_real(path).path;
  if (auto below = parts_below(real, *root)) {
    for (const auto& p : *below) target /= p;
  } else {
    target /= "external";
    for (const auto& p : name_parts(real)) {
      std::string part = p.string();
      std::erase(part, ':');
      if (!part.empty()) target /= part;
    }
  }
  fs::create_directories(target.parent_path());
  // A ".morva-lite" that is a link out of the project must not carry copies
  // of project files elsewhere.
  Resolution folder = resolve_real(target.parent_path());
  if (!folder.ok || !parts_below(folder.path, *root))
    throw AppError("Path escapes workspace: " + target.parent_path().string(), 403);
  fs::copy_file(path, target, fs::copy_options::overwrite_existing);
  ::chmod(target.c_str(), st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::utimensat(AT_FDCWD, target.c_str(), times, 0);
  return display_path(target, root);
}

Json write_text_file(const fs::path& path, const std::string& content, bool create_dirs) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) throw AppError("Cannot write over a directory: " + to_rel(path), 400);
  fs::path parent = path.parent_path();
  if (create_dirs) {
    if (!parent.empty()) fs::create_directories(parent);
  } else if (!parent.empty() && !fs::exists(parent, ec)) {
    throw AppError("Parent directory does not exist: " + to_rel(parent), 400);
  }
  std::optional<std::string> backup = backup_file(path);
  write_file(path, content);
  auto bytes = fs::file_size(path);
  std::string shown = to_rel(path);
  Json result = Json::object();
  result["path"] = shown;
  result["bytes"] = bytes;
  result["backup"] = backup ? Json(*backup) : Json(nullptr);
  result["summary"] = "Wrote " + shown + " (" + std::to_string(bytes) + " bytes)";
  return result;
}

}  // namespace halvane
