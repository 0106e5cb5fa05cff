#include "workspace/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/glob_match.h"
#include "workspace/project_root.h"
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

// True when any byte of [p, p+n) is not ASCII.
bool has_non_ascii(const char* p, std::size_t n) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) return true;
  }
#endif
  unsigned char acc = 0;
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return acc >= 0x80;
}

// Line ends in [p, p+n) when the text has no CR: LF bytes, sixteen at a time.
std::size_t count_lf(const char* p, std::size_t n) {
  std::size_t count = 0, i = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Byte counters take at most 255 rounds before they are summed.
    std::size_t stop = std::min(n - (n - i) % 16, i + 255 * 16);
    __m128i acc = zero;
    for (; i < stop; i += 16)
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lf));
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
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

// Start of the line that holds p[at], no earlier than `from`.
std::size_t line_start(const char* p, std::size_t from, std::size_t at, bool has_cr) {
  if (!has_cr) {
    const void* hit = ::memrchr(p + from, '\n', at - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1 : from;
  }
  for (std::size_t i = at; i > from; --i)
    if (is_terminator(p[i - 1])) return i;
  return from;
}

std::size_t terminator_width(const char* p, std::size_t at, std::size_t n) {
  if (at >= n) return 0;
  return (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n') ? 2 : 1;
}

// True when [p, p+n) holds the bytes of `seq`.
bool contains(const char* p, std::size_t n, std::string_view seq) {
  const char* end = p + n;
  while (static_cast<std::size_t>(end - p) >= seq.size()) {
    const void* lead = std::memchr(p, seq[0], static_cast<std::size_t>(end - p) - seq.size() + 1);
    if (!lead) return false;
    p = static_cast<const char*>(lead);
    if (std::memcmp(p, seq.data(), seq.size()) == 0) return true;
    ++p;
  }
  return false;
}

// Whether the m bytes at p equal the lower-case ASCII needle once ASCII
// capitals are lowered: a byte b stands for needle byte c when b | mask == c,
// the mask being 0x20 under letters (only 'A' and 'a' give 'a') and 0 else.
bool folded_equal(const char* p, const char* needle, const char* mask, std::size_t m) {
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    std::uint64_t w, nw, mw;
    std::memcpy(&w, p + i, 8);
    std::memcpy(&nw, needle + i, 8);
    std::memcpy(&mw, mask + i, 8);
    if ((w | mw) != nw) return false;
  }
  for (; i < m; ++i)
    if ((p[i] | mask[i]) != needle[i]) return false;
  return true;
}

// Offset of the first place in [p, p+n) that holds the lower-case ASCII
// needle in any letter case; n when there is none. Sixteen places are tried
// at once on their first and last byte before the whole needle is compared.
std::size_t find_folded(const char* p, std::size_t n, const std::string& needle, const std::string& mask) {
  const std::size_t m = needle.size();
  if (m == 0 || n < m) return n;
  const char* nd = needle.data();
  const char* mk = mask.data();
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(nd[0]), first_mask = _mm_set1_epi8(mk[0]);
  const __m128i last = _mm_set1_epi8(nd[m - 1]), last_mask = _mm_set1_epi8(mk[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_mask), first),
                                _mm_cmpeq_epi8(_mm_or_si128(b, last_mask), last));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (bits) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
      if (folded_equal(p + at, nd, mk, m)) return at;
      bits &= bits - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if ((p[i] | mk[0]) == nd[0] && folded_equal(p + i, nd, mk, m)) return i;
  return n;
}

bool all_ascii(const char* p, std::size_t n) { return !has_non_ascii(p, n); }

}  // namespace

LineMatcher::LineMatcher(std::string_view query, std::size_t limit)
    : needle_(unicode_lower(utf8_repair(query))), limit_(limit), max_bytes_(settings().max_file_bytes) {
  ascii_needle_ = all_ascii(needle_.data(), needle_.size());
  eol_needle_ = needle_.find_first_of("\r\n") != std::string::npos;
  if (ascii_needle_) {
    fold_mask_.resize(needle_.size());
    for (std::size_t i = 0; i < needle_.size(); ++i) fold_mask_[i] = needle_[i] >= 'a' && needle_[i] <= 'z' ? 0x20 : 0;
    needle_has_i_ = needle_.find('i') != std::string::npos;
    needle_has_k_ = needle_.find('k') != std::string::npos;
  }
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
  bool has_cr = std::memchr(p, '\r', n) != nullptr;
  if (eol_needle_) {
    // A needle with a line end: each line is compared with its line feed.
    lower_.resize(n);
    ascii_lower_copy(p, n, lower_.data());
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
  if (!ascii_needle_) {
    if (has_non_ascii(p, n)) return scan_lowered(p, n, last, display, results);
    // Lower case of ASCII text is ASCII: a needle with other letters cannot occur.
    if (!last) line_no_ += count_line_ends(p, n, has_cr);
    return true;
  }
  // An ASCII needle is found in the text as it is, capitals standing for
  // their small letters: other characters lower-case to characters that are
  // not ASCII, except U+0130 (to "i" and a combining dot) and U+212A (to "k").
  if ((needle_has_i_ && contains(p, n, "\xC4\xB0")) || (needle_has_k_ && contains(p, n, "\xE2\x84\xAA")))
    return scan_lowered(p, n, last, display, results);
  std::size_t cur = 0;  // start of the first line not yet counted
  while (cur < n) {
    std::size_t at = cur + find_folded(p + cur, n - cur, needle_, fold_mask_);
    if (at >= n) break;
    // The needle holds no line end, so its line starts before it and ends after it.
    std::size_t start = line_start(p, cur, at, has_cr);
    line_no_ += count_line_ends(p + cur, start - cur, has_cr) + 1;
    std::size_t end = line_end(p, at, n, has_cr);
    if (!add_hit(p + start, end - start, display, results)) return false;
    cur = end + terminator_width(p, end, n);
  }
  // Line numbers matter only for later hits: the last region of a file
  // needs no counting after its last hit.
  if (!last && cur < n) line_no_ += count_line_ends(p + cur, n - cur, has_cr);
  return true;
}

bool LineMatcher::scan_lowered(const char* p, std::size_t n, bool last, const std::string& display, Json& results) {
  // The region in lower case: only its line ends line up with the original
  // (decoding and case mapping may change lengths, never line ends), so
  // lines are walked in step.
  bool has_cr = std::memchr(p, '\r', n) != nullptr;
  std::string lowered = unicode_lower(utf8_repair(std::string_view(p, n)));
  const char* t = lowered.data();
  std::size_t tn = lowered.size();
  std::size_t tp = 0, pp = 0;  // start of the current line in t and in p
  while (tp < tn) {
    const void* hit = ::memmem(t + tp, tn - tp, needle_.data(), needle_.size());
    if (!hit) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - t);
    // Step over the lines before the hit.
    for (;;) {
      std::size_t te = line_end(t, tp, tn, has_cr);
      std::size_t pe = line_end(p, pp, n, has_cr);
      ++line_no_;
      bool hit_line = te >= at;
      if (hit_line && !add_hit(p + pp, pe - pp, display, results)) return false;
      tp = te + terminator_width(t, te, tn);
      pp = pe + terminator_width(p, pe, n);
      if (hit_line) break;
    }
  }
  if (!last && pp < n) line_no_ += count_line_ends(p + pp, n - pp, has_cr);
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
  if (static_cast<std::int64_t>(st.st_size) > max_bytes_) return;

  if (buf_.size() < CHUNK) buf_.resize(CHUNK);
  line_no_ = 0;
  std::size_t len = 0;
  // A regular file ends at its size: no read is spent on learning that. A
  // size of 0 may be untrue (files of the proc and sys folders), so those
  // files are read until the read itself finds the end.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t total = 0;
  bool first = true, eof = false;
  while (!eof) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) return;
    while (len < buf_.size()) {
      if (size > 0 && total == size) {
        eof = true;
        break;
      }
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
      total += static_cast<std::uint64_t>(got);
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

// Files and folders a walk goes through between two searches of the
// backlog: enough to keep the second thread busy while the walking thread
// lists a folder, few enough that little is held open at once.
constexpr std::size_t BACKLOG = 32;

std::string join_name(const std::string& dir, const std::string& name) {
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

// True when the extension of a plain name is one of BINARY_EXTENSIONS, in
// any letter case. The extensions are ASCII, and no other letter lower-cases
// to an ASCII one but U+212A (to "k") and U+0130 (to "i" and a combining
// dot), which no extension holds; so ASCII lower case tells the same as
// file_extension without building a path for every file.
bool has_binary_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot);
  char lower[16];
  if (ext.size() > sizeof lower) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    lower[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] + ('a' - 'A')) : ext[i];
  return BINARY_EXTENSIONS.count(std::string(lower, ext.size())) > 0;
}

// One file to search, in the order of the walk, with its hits once searched.
struct FileJob {
  std::shared_ptr<const UniqueFd> dir;  // the folder it is opened from
  std::string name;
  std::string path;  // for links only: where they lead is looked up by path
  std::string display;
  bool is_link = false;
  bool done = false;
  Json hits = Json::array();
};

// Walks the tree on the calling thread and searches the files it lists on
// that thread and one more. Files wait in a queue in walk order; each is
// searched on its own, and the hits of the queue's finished head are moved
// into the results in that order, so the threads only change who does the
// work. Once the results are full, walking and searching stop.
class TreeSearch {
 public:
  TreeSearch(const SearchRequest& req, Json& results)
      : req_(req),
        pattern_(req.glob),
        match_all_(req.glob.find_first_not_of('*') == std::string::npos),
        results_(results),
        walker_matcher_(req.query, req.max_results),
        helper_matcher_(req.query, req.max_results) {
    walker_matcher_.set_cancel(&stop_);
    helper_matcher_.set_cancel(&stop_);
  }

  // Without full access: folders and files are opened from the root without
  // following links, and links are followed only after a fresh look at where
  // they lead.
  bool anchored = false;
  std::optional<ProjectRoot> project;

  std::optional<std::vector<std::string>> parts_below_root(const fs::path& p) const {
    if (!req_.root || !path_is_within(p, *req_.root)) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : p.lexically_relative(*req_.root))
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
    UniqueFd dir = project->open_dir(*parts, parts->size() - 1, O_PATH);
    if (!dir) return -1;
    return ::openat(dir.get(), parts->back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  }

  // Searches the folder `fd` (taken over) and everything below it.
  void run(int fd, const std::string& dir, const std::optional<std::string>& dir_display) {
    std::thread helper;
    try {
      helper = std::thread([this] { help(); });
    } catch (const std::system_error&) {
      // No second thread: the walking thread searches everything itself.
    }
    struct Joiner {
      TreeSearch& search;
      std::thread& thread;
      ~Joiner() {
        if (!thread.joinable()) return;
        {
          std::lock_guard<std::mutex> lock(search.mu_);
          search.walk_done_ = true;
        }
        search.wake_.notify_all();
        thread.join();
      }
    } joiner{*this, helper};
    try {
      walk(fd, dir, dir_display);
    } catch (...) {
      fail(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      walk_done_ = true;
    }
    wake_.notify_all();
    work_off(0);
    if (helper.joinable()) helper.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool candidate(const std::string& name, const std::string& display) const {
    return match_all_ || pattern_.matches(name) || pattern_.matches(display);
  }

  // Display path of a non-link entry below a folder with a known display.
  static std::string child_display(const std::optional<std::string>& dir_display, const std::string& dir,
                                   const std::string& name) {
    if (!dir_display) return join_name(dir, name);
    return *dir_display == "." ? name : *dir_display + "/" + name;
  }

  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = error;
    stop_ = true;
    wake_.notify_all();
  }

  std::size_t unclaimed() const { return base_ + jobs_.size() - next_; }

  // Takes the next file of the queue; call with mu_ held and unclaimed() > 0.
  FileJob& claim(std::size_t& limit) {
    FileJob& job = jobs_[next_ - base_];
    ++next_;
    // The files before it cannot leave it more room than this.
    limit = req_.max_results - results_.size();
    return job;
  }

  void search(FileJob& job, std::size_t limit, LineMatcher& matcher) {
    try {
      if (!stop_) {
        int file = open_file(job.dir->get(), job.path, job.name, job.is_link);
        job.dir.reset();
        matcher.set_limit(limit);
        if (file >= 0) matcher.search_fd(file, job.display, job.hits);
      }
    } catch (...) {
      fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mu_);
    job.done = true;
    job.dir.reset();
    while (!jobs_.empty() && jobs_.front().done && !stop_) {
      for (auto& hit : jobs_.front().hits) {
        if (results_.size() >= req_.max_results) break;
        results_.push_back(std::move(hit));
      }
      if (results_.size() >= req_.max_results) {
        stop_ = true;
        wake_.notify_all();
      }
      jobs_.pop_front();
      ++base_;
    }
  }

  // The walking thread's share: searches files while more than `backlog` wait.
  void work_off(std::size_t backlog) {
    for (;;) {
      std::size_t limit = 0;
      FileJob* job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || unclaimed() <= backlog) return;
        job = &claim(limit);
      }
      search(*job, limit, walker_matcher_);
    }
  }

  // The second thread: searches files until the walk is over and the queue empty.
  void help() {
    for (;;) {
      std::size_t limit = 0;
      FileJob* job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stop_ || walk_done_ || unclaimed() > 0; });
        if (stop_ || unclaimed() == 0) return;
        job = &claim(limit);
      }
      search(*job, limit, helper_matcher_);
    }
  }

  // Lists a folder straight from its descriptor, a large batch of entries
  // per call.
  struct Entry {
    std::string name;
    bool is_link;
  };
  void list(int fd, std::vector<Entry>& files, std::vector<std::string>& dirs) {
    if (dirents_.empty()) dirents_.resize(64 * 1024);
    for (;;) {
      ssize_t got = ::getdents64(fd, dirents_.data(), dirents_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // what could not be listed is passed over
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<const struct dirent64*>(dirents_.data() + at);
        at += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            type = DT_REG;  // unknown: treated as a file, which fails to open
          } else {
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
          }
        }
        if (type == DT_DIR) {
          dirs.emplace_back(name);
        } else if (type == DT_LNK) {
          struct stat st {};
          // links to folders are never entered
          if (!(::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))) files.push_back({name, true});
        } else {
          files.push_back({name, false});
        }
      }
    }
  }

  void walk(int fd, const std::string& dir, const std::optional<std::string>& dir_display) {
    auto folder = std::make_shared<const UniqueFd>(fd);
    // Files (links among them) in the order the folder lists them.
    std::vector<Entry> files;
    std::vector<std::string> dirs;
    list(fd, files, dirs);
    std::vector<FileJob> batch;
    auto add = [&](const std::string& name, bool link) {
      FileJob job;
      if (link) {
        std::string path = join_name(dir, name);
        auto real = resolve_real_path(path);
        bool inside = real && req_.root && path_is_within(*real, *req_.root);
        // Without full access a link may not carry the search out of the project.
        if (!inside && !req_.full_access) return;
        job.display = display_path(path, req_.root);
        job.path = std::move(path);
        job.is_link = true;
      } else {
        job.display = child_display(dir_display, dir, name);
      }
      if (!candidate(name, job.display) || has_binary_extension(name)) return;
      job.dir = folder;
      job.name = name;
      batch.push_back(std::move(job));
    };
    for (const auto& f : files) add(f.name, f.is_link);
    if (!batch.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        for (auto& job : batch) jobs_.push_back(std::move(job));
      }
      wake_.notify_one();
    }
    work_off(BACKLOG);

    for (const auto& sub : dirs) {
      if (stop_) return;
      if (sub[0] == '.' || IGNORED_DIRS.count(sub)) continue;
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (anchored ? O_NOFOLLOW : 0);
      int child = ::openat(fd, sub.c_str(), flags);
      if (child < 0) continue;
      std::string path = join_name(dir, sub);
      walk(child, path, dir_display ? std::optional<std::string>(child_display(dir_display, dir, sub)) : std::nullopt);
    }
  }

  const SearchRequest& req_;
  GlobPattern pattern_;
  bool match_all_;
  Json& results_;  // guarded by mu_ while the helper runs
  LineMatcher walker_matcher_, helper_matcher_;
  std::vector<char> dirents_;

  std::mutex mu_;
  std::condition_variable wake_;  // for the helper: files queued, the walk over, or stop
  std::deque<FileJob> jobs_;      // not yet merged, in walk order
  std::size_t base_ = 0;          // walk index of jobs_.front()
  std::size_t next_ = 0;          // walk index of the next file to claim
  bool walk_done_ = false;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

}  // namespace

Json find_in_files(const fs::path& start, const SearchRequest& request) {
  Json results = Json::array();
  TreeSearch search(request, results);
  std::optional<std::vector<std::string>> below;
  if (!request.full_access && request.root) {
    try {
      search.project.emplace(*request.root);
      below = search.parts_below_root(start);
    } catch (const std::system_error&) {
      // a project folder that cannot be opened: searched as a plain path
    }
    search.anchored = below.has_value();
  }
  // The starting point itself, reached as the sandbox reaches files: its
  // folder first, then the entry, looked at before anything is opened.
  UniqueFd parent;
  std::string name(1, '.');
  int nofollow = 0;
  if (search.anchored && below->empty()) {
    parent.reset(::openat(search.project->fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else if (search.anchored) {
    parent = search.project->open_dir(*below, below->size() - 1, O_PATH);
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
    if (file >= 0) LineMatcher(request.query, request.max_results).search_fd(file, display_path(start, request.root), results);
    return results;
  }
  int dir = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (dir < 0) return results;
  std::optional<std::string> top_display;
  if (request.root && path_is_within(start, *request.root)) top_display = display_path(start, request.root);
  search.run(dir, start.string(), top_display);
  return results;
}

}  // namespace halvane
