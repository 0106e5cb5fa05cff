/*
 * Splits paths into name components, compares them one whole name at a time, and follows links by
 * hand with lstat and readlink. Resolver builds its answer in a string that holds only finished
 * components, and it reports a loop of links as a result with ok false instead of throwing.
 * display_path passes that answer to parts_below, which compares names without touching the disk
 * and so needs both of its paths free of links and ".." already. looks_binary opens the file it is
 * asked about unless the extension settles the answer.
 */
#include "workspace/project_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "common/unique_fd.h"
#include "core/text.h"
#include "workspace/text_codec.h"

namespace halvane {

const std::set<std::string> IGNORED_DIRS = {
    ".hg",     ".git",     ".svn", ".next",  ".venv",       ".cache",        ".turbo",
    ".venv-aider", ".aider.tags.cache.v4", "dist", "build", "__pycache__", "node_modules", ".morva-lite"};

const std::set<std::string> BINARY_EXTENSIONS = {
    ".7z",  ".so",  ".bin", ".dll",  ".ico",   ".jar", ".mov", ".mp3", ".mp4", ".obj", ".pdf",  ".pyc",
    ".rar", ".zip", ".wasm", ".class", ".bmp", ".exe", ".gif", ".jpg", ".png", ".jpeg", ".webp"};

// Each of these is in BINARY_EXTENSIONS too, so looks_binary answers true for images without
// opening them.
const std::set<std::string> IMAGE_EXTENSIONS = {".bmp", ".gif", ".jpg", ".png", ".jpeg", ".webp"};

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

// A relative path has an empty root and so never matches an absolute one. On Windows the root
// directory is compared as well, which tells "C:x" from "C:\x".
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
  // With root /w/app, /w/app/src/a.c gives {src, a.c} and /w/application gives nullopt. The root
  // itself gives an empty list, which still counts as a match.
  return std::vector<fs::path>(pp.begin() + static_cast<std::ptrdiff_t>(rp.size()), pp.end());
}

// Absolute and canonical: symbolic links are followed component by
// component as far as the path exists, "." and ".." are removed against the
// real folders; components that do not exist (or cannot be inspected) are
// kept as they stand, so a file about to be created resolves.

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
    // An absolute link target starts again from the root; a target of "/" alone leaves nothing to
    // walk.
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
        // `path` is real by now, so ".." leaves the folder a link led to, not the one that holds
        // the link. /a/b becomes /a, /a becomes /, and / stays as it is.
        if (path != top_) {
          auto cut = path.find_last_of('/');
          path = cut < top_.size() ? top_ : path.substr(0, cut);
          if (path.size() < top_.size()) path = top_;
        }
        continue;
      }
      std::string next = join(path, name);
      struct stat st {};
      // A name that lstat cannot find is appended like a plain one, which lets paths to new files
      // through.
      if (::lstat(next.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        path = std::move(next);
        continue;
      }
      auto seen = seen_.find(next);
      // A stored value is a link already resolved and is reused. An empty one is a link still
      // being expanded, so meeting it again is a loop: with /a -> b and /b -> a, resolving /a
      // comes back to /a while its entry is empty.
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
      // The mark must be set before the recursion, or a loop would not be noticed. `path` is still
      // the folder holding the link, which is what a relative target is resolved against.
      seen_[next] = std::nullopt;
      ++depth_;
      bool ok = join_real(path, target);
      --depth_;
      if (!ok) {
        // Each level adds its own unwalked remainder on the way out, so the failed result keeps
        // the whole tail of the input.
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
      // readlink neither ends the text with a zero nor says that it cut it, so a completely filled
      // buffer may be a cut target and is doubled and read again.
      if (static_cast<std::size_t>(n) < buf.size()) {
        target.assign(buf.data(), static_cast<std::size_t>(n));
        return true;
      }
      buf.resize(buf.size() * 2);
    }
  }

  std::string top_;
  // Links being expanded inside one another right now, not the number met so far.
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

// Only `path` is resolved here. `root` must come in resolved, or a path inside it may not match
// and is shown as given.
std::string display_path(const fs::path& path, const std::optional<fs::path>& root) {
  if (!root) return path.string();
  Resolution resolved = resolve_real(path);
  if (resolved.ok)
    if (auto below = parts_below(resolved.path, *root)) return join_slash(*below);
  return path.string();
}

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
  // "notes.tar.GZ" gives ".gz"; ".env" and "notes." give "".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "";
  return unicode_lower(name.substr(dot));
}

bool looks_binary(const fs::path& path) {
  if (BINARY_EXTENSIONS.count(file_extension(path))) return true;
  // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so it describes the very file that is read.
  UniqueFd owned(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!owned) return true;
  int fd = owned.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  char buf[4096];
  std::size_t have = 0;
  bool failed = false;
  // One read may return less than asked, so reading goes on until the buffer is full or the file
  // ends.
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
  if (failed) return true;
  // An empty file has no zero byte and counts as text.
  return std::memchr(buf, 0, have) != nullptr;
}

std::vector<std::string> part_names(const std::vector<fs::path>& parts) {
  std::vector<std::string> out;
  out.reserve(parts.size());
  for (const auto& p : parts) out.push_back(p.string());
  return out;
}

}  // namespace halvane
