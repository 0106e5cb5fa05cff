// The project search behind the search tool: walks a folder tree top-down
// (hidden and ignored folders below the start are not entered, links to
// folders are not followed), picks files by a shell wildcard on the name or
// the display path, and finds lines that hold a text regardless of letter
// case. Files are read in large chunks and reading stops at the hit limit.
// A folder is searched on two threads: the walking thread lists folders and,
// between folders, searches files beside a second thread; hits come out in
// the order of the walk all the same (a folder's files, then its subfolders).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "workspace/line_matcher.h"

namespace halvane {

namespace fs = std::filesystem;

struct SearchRequest {
  std::string query;               // not empty; matched in lower case
  std::string glob = "*";          // not empty
  std::size_t max_results = 80;    // at least 1
  std::optional<fs::path> root;    // the workspace root for display paths
  bool full_access = false;        // without it, links leading out of the root are passed over
};

// The hits ({path, line, preview}) under `start` (a folder or one file).
Json find_in_files(const fs::path& start, const SearchRequest& request);

}  // namespace halvane
