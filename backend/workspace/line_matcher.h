// Finding the lines of one file that hold a text regardless of letter case,
// for the project search (workspace/file_search.h): the file is read in large
// chunks, binary files and files over the size limit are passed over, and
// reading stops at the hit limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvane {

// Searches one file's lines for the lower-cased needle; adds hits to
// `results` until it holds `limit` entries. Unreadable files add nothing, and
// neither do files over the size limit of the settings at construction.
class LineMatcher {
 public:
  LineMatcher(std::string_view query, std::size_t limit);
  void search_file(const std::string& file, const std::string& display, Json& results);
  // The same for a file already open for reading; closes `fd`.
  void search_fd(int fd, const std::string& display, Json& results);
  bool full(const Json& results) const { return results.size() >= limit_; }
  void set_limit(std::size_t limit) { limit_ = limit; }
  // Once `*cancel` is true, a file being read is left between two chunks.
  // The matcher keeps the pointer: the flag must outlive the searches.
  void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

 private:
  // Handles the complete lines in [p, p+n) (`last`: the end of the file);
  // false once the limit is reached.
  bool scan(const char* p, std::size_t n, bool last, const std::string& display, Json& results);
  // The same through the Unicode lower case of the region.
  bool scan_lowered(const char* p, std::size_t n, bool last, const std::string& display, Json& results);
  bool line_matches(const char* line, std::size_t len, bool terminated, std::size_t lower_offset) const;
  bool add_hit(const char* line, std::size_t len, const std::string& display, Json& results);

  std::string needle_;
  std::string fold_mask_;  // ASCII needles: 0x20 under each letter, else 0
  bool ascii_needle_ = true;
  bool eol_needle_ = false;
  // ASCII needles with an "i" or a "k": text with U+0130 or U+212A, whose
  // lower case holds those letters, goes the Unicode way.
  bool needle_has_i_ = false, needle_has_k_ = false;
  std::size_t limit_;
  std::int64_t max_bytes_;
  const std::atomic<bool>* cancel_ = nullptr;
  std::size_t line_no_ = 0;
  std::vector<char> buf_;
  std::vector<char> lower_;
};

}  // namespace halvane
