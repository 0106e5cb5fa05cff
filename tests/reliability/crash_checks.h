// What the crash tests write and check afterwards: numbered versions of
// project files, each recognisable only when whole, and JSON files that
// must still parse.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_dir.h"

namespace halvane::test {

// Version v of file i: a header naming both, then filler up to the file's
// base size plus a little that changes with v.
class FileVersions {
 public:
  explicit FileVersions(std::vector<std::size_t> base_sizes) : base_(std::move(base_sizes)) {}

  std::string content(int i, int v) const {
    std::string out = "file " + std::to_string(i) + " version " + std::to_string(v) + "\n";
    const std::size_t size = std::max(base_[static_cast<std::size_t>(i)] + static_cast<std::size_t>(v % 7) * 1000,
                                      out.size());
    out.reserve(size);
    while (out.size() < size) out += static_cast<char>('a' + (out.size() + static_cast<std::size_t>(v)) % 26);
    return out;
  }

  // The version a text is, when it is exactly one of file i's versions.
  std::optional<int> version_of(int i, const std::string& text) const {
    int file = -1, v = -1;
    if (std::sscanf(text.c_str(), "file %d version %d\n", &file, &v) != 2 || file != i || v < 0) return std::nullopt;
    if (text != content(i, v)) return std::nullopt;
    return v;
  }

 private:
  std::vector<std::size_t> base_;
};

// Every ".json" file under `root` (backups of project files aside) must
// parse; adds how many were read to `checked` and returns how many did not
// parse. A missing root holds none.
inline int expect_json_files_parse(const std::filesystem::path& root, int& checked) {
  namespace fs = std::filesystem;
  int broken = 0;
  std::error_code ec;
  if (!fs::exists(root, ec)) return 0;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    if (it->path().string().find("/backups/") != std::string::npos) continue;
    ++checked;
    // Parsed without exceptions: a file that does not parse is counted and
    // reported here, once.
    if (Json::parse(read_text(it->path()), nullptr, false).is_discarded()) {
      ++broken;
      ADD_FAILURE() << "does not parse after a crash: " << it->path();
    }
  }
  return broken;
}

}  // namespace halvane::test
