#include "workspace/line_matcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/project_paths.h"
#include "workspace/text_codec.h"
#include "workspace/text_scan.h"

namespace halvane {

namespace {

constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t BINARY_PROBE = 4096;
constexpr std::size_t PREVIEW_CHARS = 240;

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
  UniqueFd owned(fd);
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

}  // namespace halvane
