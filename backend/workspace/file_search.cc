#include "workspace/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/settings.h"
#include "core/text.h"
#include "workspace/glob_match.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t BINARY_PROBE = 4096;
constexpr std::size_t PREVIEW_CHARS = 240;

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// Line ends in [p, p+n): LF, CR LF (counted once) and lone CR.
std::size_t count_line_ends(const char* p, std::size_t n, bool has_cr) {
  if (!has_cr) return static_cast<std::size_t>(std::count(p, p + n, '\n'));
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      ++count;
    } else if (p[i] == '\r') {
      if (!(i + 1 < n && p[i + 1] == '\n')) ++count;
    }
  }
  return count;
}

// End of the line that starts at `from` (the index of its line end, or n).
std::size_t line_end(const char* p, std::size_t from, std::size_t n, bool has_cr) {
  if (!has_cr) {
    const void* hit = std::memchr(p + from, '\n', n - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : n;
  }
  for (std::size_t i = from; i < n; ++i)
    if (is_terminator(p[i])) return i;
  return n;
}

std::size_t terminator_width(const char* p, std::size_t at, std::size_t n) {
  if (at >= n) return 0;
  return (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n') ? 2 : 1;
}

bool all_ascii(const char* p, std::size_t n) {
  unsigned char acc = 0;
  for (std::size_t i = 0; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return acc < 0x80;
}

}  // namespace

LineMatcher::LineMatcher(std::string_view query, std::size_t limit)
    : needle_(unicode_lower(decode_utf8_lossy(query))), limit_(limit) {
  ascii_needle_ = all_ascii(needle_.data(), needle_.size());
  eol_needle_ = needle_.find_first_of("\r\n") != std::string::npos;
}

bool LineMatcher::line_matches(const char* line, std::size_t len, bool terminated, std::size_t lower_offset) const {
  bool ascii_line = all_ascii(line, len);
  if (ascii_line && !eol_needle_) {
    // Lower case of ASCII text is ASCII: a needle with other letters cannot occur.
    if (!ascii_needle_ || len < needle_.size()) return false;
    std::string_view lowered(lower_.data() + lower_offset, len);
    return lowered.find(needle_) != std::string_view::npos;
  }
  // Lines are compared as read text: with their line feed, when they had one.
  std::string text = unicode_lower(decode_utf8_lossy(std::string_view(line, len)));
  if (terminated) text += '\n';
  return text.find(needle_) != std::string::npos;
}

bool LineMatcher::add_hit(const char* line, std::size_t len, const std::string& display, Json& results) {
  std::string preview = utf8_prefix(trim(decode_utf8_lossy(std::string_view(line, len))), PREVIEW_CHARS);
  Json hit = Json::object();
  hit["path"] = display;
  hit["line"] = line_no_;
  hit["preview"] = std::move(preview);
  results.push_back(std::move(hit));
  return results.size() < limit_;
}

bool LineMatcher::scan(const char* p, std::size_t n, const std::string& display, Json& results) {
  lower_.resize(n);
  unsigned char high = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    high |= c;
    lower_[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  bool has_cr = std::memchr(p, '\r', n) != nullptr;
  std::size_t cur = 0;
  if (high < 0x80 && ascii_needle_ && !eol_needle_) {
    // Plain ASCII text: jump from hit to hit and count the lines between.
    std::string_view lowered(lower_.data(), n);
    while (cur < n) {
      std::size_t at = lowered.find(needle_, cur);
      if (at == std::string_view::npos) {
        line_no_ += count_line_ends(p + cur, n - cur, has_cr);
        return true;
      }
      std::size_t ls = at;
      while (ls > cur && !is_terminator(p[ls - 1])) --ls;
      line_no_ += count_line_ends(p + cur, ls - cur, has_cr) + 1;
      std::size_t le = line_end(p, at, n, has_cr);
      if (!add_hit(p + ls, le - ls, display, results)) return false;
      cur = le + terminator_width(p, le, n);
    }
    return true;
  }
  if (high < 0x80 && !ascii_needle_ && !eol_needle_) {
    line_no_ += count_line_ends(p, n, has_cr);  // nothing can match
    return true;
  }
  while (cur < n) {
    std::size_t le = line_end(p, cur, n, has_cr);
    ++line_no_;
    if (line_matches(p + cur, le - cur, le < n, cur))
      if (!add_hit(p + cur, le - cur, display, results)) return false;
    cur = le + terminator_width(p, le, n);
  }
  return true;
}

void LineMatcher::search_file(const std::string& file, const std::string& display, Json& results) {
  if (full(results)) return;
  if (BINARY_EXTENSIONS.count(file_extension(file))) return;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Only regular files: a pipe or a device would never end.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (static_cast<std::int64_t>(st.st_size) > settings().max_file_bytes) return;

  if (buf_.size() < CHUNK) buf_.resize(CHUNK);
  line_no_ = 0;
  std::size_t len = 0;
  bool first = true, eof = false;
  while (!eof) {
    while (len < buf_.size()) {
      ssize_t got = ::read(fd, buf_.data() + len, buf_.size() - len);
      if (got < 0) {
        if (errno == EINTR) continue;
        return;  // hits found so far stay
      }
      if (got == 0) {
        eof = true;
        break;
      }
      len += static_cast<std::size_t>(got);
    }
    if (first) {
      first = false;
      if (std::memchr(buf_.data(), 0, std::min(len, BINARY_PROBE))) return;
    }
    const char* p = buf_.data();
    std::size_t cut = len;
    if (!eof) {
      // Complete lines only; a CR at the very end may be the first half of CR LF.
      std::size_t end = len;
      if (end > 0 && p[end - 1] == '\r') --end;
      while (end > 0 && !is_terminator(p[end - 1])) --end;
      cut = end;
      if (cut == 0) {  // one line longer than the buffer
        buf_.resize(buf_.size() * 2);
        continue;
      }
    }
    if (!scan(p, cut, display, results)) return;
    std::memmove(buf_.data(), buf_.data() + cut, len - cut);
    len -= cut;
  }
}

namespace {

struct Walker {
  const SearchRequest& req;
  GlobPattern pattern;
  bool match_all;
  LineMatcher matcher;
  Json& results;

  bool candidate(const std::string& name, const std::string& display) const {
    return match_all || pattern.matches(name) || pattern.matches(display);
  }

  // Display path of a non-link entry below a folder with a known display.
  static std::string child_display(const std::optional<std::string>& dir_display, const std::string& path,
                                   const std::string& name) {
    if (!dir_display) return path;
    return *dir_display == "." ? name : *dir_display + "/" + name;
  }

  void walk(const std::string& dir, const std::optional<std::string>& dir_display) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;  // unreadable folders are passed over
    struct Entry {
      std::string name;
      bool is_dir, is_link;
    };
    std::vector<Entry> files, dirs;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      std::string path = dir + (dir.back() == '/' ? "" : "/") + name;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
          type = DT_REG;  // unknown: treated as a file, which fails to open
        } else {
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
      }
      if (type == DT_DIR) {
        dirs.push_back({std::move(name), true, false});
      } else if (type == DT_LNK) {
        struct stat st {};
        bool to_dir = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!to_dir) files.push_back({std::move(name), false, true});
        // links to folders are never entered
      } else {
        files.push_back({std::move(name), false, false});
      }
    }
    ::closedir(d);

    for (const auto& f : files) {
      if (matcher.full(results)) return;
      std::string path = dir + (dir.back() == '/' ? "" : "/") + f.name;
      std::string display;
      if (f.is_link) {
        auto real = resolve_real_path(path);
        bool inside = real && req.root && path_is_within(*real, *req.root);
        // Without full access a link may not carry the search out of the project.
        if (!inside && !req.full_access) continue;
        display = display_path(path, req.root);
      } else {
        display = child_display(dir_display, path, f.name);
      }
      if (!candidate(f.name, display)) continue;
      matcher.search_file(path, display, results);
    }
    for (const auto& sub : dirs) {
      if (matcher.full(results)) return;
      if (sub.name[0] == '.' || IGNORED_DIRS.count(sub.name)) continue;
      std::string path = dir + (dir.back() == '/' ? "" : "/") + sub.name;
      walk(path, dir_display ? std::optional<std::string>(child_display(dir_display, path, sub.name))
                             : std::nullopt);
    }
  }
};

}  // namespace

Json find_in_files(const fs::path& start, const SearchRequest& request) {
  Json results = Json::array();
  GlobPattern pattern(request.glob);
  Walker walker{request, pattern, request.glob.find_first_not_of('*') == std::string::npos,
                LineMatcher(request.query, request.max_results), results};
  struct stat st {};
  if (::stat(start.c_str(), &st) != 0) return results;
  if (!S_ISDIR(st.st_mode)) {
    walker.matcher.search_file(start.string(), display_path(start, request.root), results);
    return results;
  }
  std::optional<std::string> top_display;
  if (request.root && path_is_within(start, *request.root)) top_display = display_path(start, request.root);
  walker.walk(start.string(), top_display);
  return results;
}

}  // namespace halvane
