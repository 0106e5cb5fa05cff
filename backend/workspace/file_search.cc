#include "workspace/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/glob_match.h"
#include "workspace/project_fs.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t BINARY_PROBE = 4096;
constexpr std::size_t PREVIEW_CHARS = 240;

// Copies n bytes with ASCII capitals in lower case, eight at a time; returns
// the bitwise or of all bytes (at least 0x80 when any is not ASCII).
unsigned char ascii_lower_copy(const char* in, std::size_t n, char* out) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    acc |= w;
    std::uint64_t low7 = w & ~high;
    std::uint64_t ge_a = low7 + ones * (0x80 - 'A');      // high bit: byte >= 'A'
    std::uint64_t gt_z = low7 + ones * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
    std::uint64_t upper = ge_a & ~gt_z & ~w & high;        // ASCII 'A'..'Z'
    w |= upper >> 2;                                       // 0x80 >> 2 is the case bit
    std::memcpy(out + i, &w, 8);
  }
  unsigned char tail = 0;
  for (; i < n; ++i) {
    char c = in[i];
    tail |= static_cast<unsigned char>(c);
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::uint64_t folded = acc | (acc >> 32);
  folded |= folded >> 16;
  folded |= folded >> 8;
  return static_cast<unsigned char>(folded) | tail;
}

// Line ends in [p, p+n) when the text has no CR: LF bytes, eight at a time.
std::size_t count_lf(const char* p, std::size_t n) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::size_t count = 0, i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    std::uint64_t x = w ^ (ones * '\n');  // zero bytes where LF was
    std::uint64_t t = ((x & ~high) + ~high) | x;
    count += static_cast<std::size_t>(__builtin_popcountll(~t & high));
  }
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// Line ends in [p, p+n): LF, CR LF (counted once) and lone CR.
std::size_t count_line_ends(const char* p, std::size_t n, bool has_cr) {
  if (!has_cr) return count_lf(p, n);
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
    : needle_(unicode_lower(utf8_repair(query))), limit_(limit) {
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
  std::string text = unicode_lower(utf8_repair(std::string_view(line, len)));
  if (terminated) text += '\n';
  return text.find(needle_) != std::string::npos;
}

bool LineMatcher::add_hit(const char* line, std::size_t len, const std::string& display, Json& results) {
  std::string preview = utf8_prefix(trim(utf8_repair(std::string_view(line, len))), PREVIEW_CHARS);
  Json hit = Json::object();
  hit["path"] = display;
  hit["line"] = line_no_;
  hit["preview"] = std::move(preview);
  results.push_back(std::move(hit));
  return results.size() < limit_;
}

bool LineMatcher::scan(const char* p, std::size_t n, bool last, const std::string& display, Json& results) {
  // Line numbers matter only for later hits: the last region of a file
  // needs no counting after its last hit.
  auto count_rest = [&](const char* from, std::size_t len, bool cr) {
    if (!last) line_no_ += count_line_ends(from, len, cr);
  };
  bool has_cr = std::memchr(p, '\r', n) != nullptr;
  lower_.resize(n);
  unsigned char high = ascii_lower_copy(p, n, lower_.data());

  if (eol_needle_) {
    // A needle with a line end: each line is compared with its line feed.
    std::size_t cur = 0;
    while (cur < n) {
      std::size_t le = line_end(p, cur, n, has_cr);
      ++line_no_;
      if (line_matches(p + cur, le - cur, le < n, cur))
        if (!add_hit(p + cur, le - cur, display, results)) return false;
      cur = le + terminator_width(p, le, n);
    }
    return true;
  }
  if (high < 0x80 && !ascii_needle_) {
    // Lower case of ASCII text is ASCII: a needle with other letters cannot occur.
    count_rest(p, n, has_cr);
    return true;
  }

  // The region in lower case. For ASCII text it lines up byte for byte with
  // the original; otherwise only its line ends do (decoding and case mapping
  // may change lengths, never line ends), so lines are walked in step.
  const char* t;
  std::size_t tn;
  std::string lowered;
  if (high < 0x80) {
    t = lower_.data();
    tn = n;
  } else {
    lowered = unicode_lower(utf8_repair(std::string_view(p, n)));
    t = lowered.data();
    tn = lowered.size();
  }
  std::size_t tp = 0, pp = 0;  // start of the current line in t and in p
  while (tp < tn) {
    const void* hit = ::memmem(t + tp, tn - tp, needle_.data(), needle_.size());
    if (!hit) {
      count_rest(p + pp, n - pp, has_cr);
      return true;
    }
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
    // Step over the lines before the hit.
    for (;;) {
      std::size_t te = line_end(t, tp, tn, has_cr);
      std::size_t pe = line_end(p, pp, n, has_cr);
      if (te >= at) {
        ++line_no_;
        if (!add_hit(p + pp, pe - pp, display, results)) return false;
        tp = te + terminator_width(t, te, tn);
        pp = pe + terminator_width(p, pe, n);
        break;
      }
      ++line_no_;
      tp = te + terminator_width(t, te, tn);
      pp = pe + terminator_width(p, pe, n);
    }
  }
  count_rest(p + pp, n - pp, has_cr);
  return true;
}

void LineMatcher::search_file(const std::string& file, const std::string& display, Json& results) {
  if (full(results)) return;
  if (BINARY_EXTENSIONS.count(file_extension(file))) return;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  search_fd(fd, display, results);
}

void LineMatcher::search_fd(int fd, const std::string& display, Json& results) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (full(results)) return;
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
    if (!scan(p, cut, eof, display, results)) return;
    std::memmove(buf_.data(), buf_.data() + cut, len - cut);
    len -= cut;
  }
}

namespace {

std::string join_name(const std::string& dir, const std::string& name) {
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

struct Walker {
  const SearchRequest& req;
  GlobPattern pattern;
  bool match_all;
  LineMatcher matcher;
  Json& results;
  // Without full access: folders and files are opened from the root without
  // following links, and links are followed only after a fresh look at where
  // they lead.
  bool anchored = false;
  UniqueFd root_fd;

  bool candidate(const std::string& name, const std::string& display) const {
    return match_all || pattern.matches(name) || pattern.matches(display);
  }

  // Display path of a non-link entry below a folder with a known display.
  static std::string child_display(const std::optional<std::string>& dir_display, const std::string& path,
                                   const std::string& name) {
    if (!dir_display) return path;
    return *dir_display == "." ? name : *dir_display + "/" + name;
  }

  std::optional<std::vector<std::string>> parts_below_root(const fs::path& p) const {
    if (!req.root || !path_is_within(p, *req.root)) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : p.lexically_relative(*req.root))
      if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
  }

  // Opens a regular file (or what a link leads to) below `dirfd` for reading.
  int open_file(int dirfd, const std::string& path, const std::string& name, bool is_link) const {
    if (!anchored) return ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!is_link) return ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    auto real = resolve_real_path(path);
    auto parts = real ? parts_below_root(*real) : std::nullopt;
    if (!parts || parts->empty()) return -1;
    UniqueFd dir(open_dir_below(root_fd.get(), *parts, parts->size() - 1, O_PATH));
    if (!dir) return -1;
    return ::openat(dir.get(), parts->back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  }

  void walk(int fd, const std::string& dir, const std::optional<std::string>& dir_display) {
    UniqueFd owned(fd);
    DIR* d = ::fdopendir(::dup(fd));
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
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          type = DT_REG;  // unknown: treated as a file, which fails to open
        } else {
          type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
        }
      }
      if (type == DT_DIR) {
        dirs.push_back({std::move(name), true, false});
      } else if (type == DT_LNK) {
        struct stat st {};
        bool to_dir = ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (!to_dir) files.push_back({std::move(name), false, true});
        // links to folders are never entered
      } else {
        files.push_back({std::move(name), false, false});
      }
    }
    ::closedir(d);

    for (const auto& f : files) {
      if (matcher.full(results)) return;
      std::string path = join_name(dir, f.name);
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
      if (BINARY_EXTENSIONS.count(file_extension(f.name))) continue;
      int file = open_file(fd, path, f.name, f.is_link);
      if (file >= 0) matcher.search_fd(file, display, results);
    }
    for (const auto& sub : dirs) {
      if (matcher.full(results)) return;
      if (sub.name[0] == '.' || IGNORED_DIRS.count(sub.name)) continue;
      std::string path = join_name(dir, sub.name);
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (anchored ? O_NOFOLLOW : 0);
      int child = ::openat(fd, sub.name.c_str(), flags);
      if (child < 0) continue;
      walk(child, path,
           dir_display ? std::optional<std::string>(child_display(dir_display, path, sub.name)) : std::nullopt);
    }
  }
};

}  // namespace

Json find_in_files(const fs::path& start, const SearchRequest& request) {
  Json results = Json::array();
  GlobPattern pattern(request.glob);
  Walker walker{request, pattern, request.glob.find_first_not_of('*') == std::string::npos,
                LineMatcher(request.query, request.max_results), results, false, UniqueFd()};
  std::optional<std::vector<std::string>> below;
  if (!request.full_access && request.root) {
    walker.root_fd.reset(::open(request.root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (walker.root_fd) below = walker.parts_below_root(start);
    walker.anchored = below.has_value();
  }
  // The starting point itself, reached as the sandbox reaches files: its
  // folder first, then the entry, looked at before anything is opened.
  UniqueFd parent;
  std::string name(1, '.');
  int nofollow = 0;
  if (walker.anchored && below->empty()) {
    parent.reset(::openat(walker.root_fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else if (walker.anchored) {
    parent.reset(open_dir_below(walker.root_fd.get(), *below, below->size() - 1, O_PATH));
    name = below->back();
    nofollow = O_NOFOLLOW;
  } else {
    fs::path folder = start.has_filename() ? start.parent_path() : start;
    parent.reset(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (start.has_filename()) name = start.filename().string();
  }
  if (!parent) return results;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) return results;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode) || BINARY_EXTENSIONS.count(file_extension(start))) return results;
    int file = ::openat(parent.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow);
    if (file >= 0) walker.matcher.search_fd(file, display_path(start, request.root), results);
    return results;
  }
  int dir = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (dir < 0) return results;
  std::optional<std::string> top_display;
  if (request.root && path_is_within(start, *request.root)) top_display = display_path(start, request.root);
  walker.walk(dir, start.string(), top_display);
  return results;
}

}  // namespace halvane
