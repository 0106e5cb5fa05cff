// Listing a project folder tree for the model: folders first, then files,
// each by name without regard to case; ignored folders (IGNORED_DIRS) left
// out, hidden names only on request, at most MAX_LIST_ENTRIES entries.
// Without full access every folder is opened from the one above it without
// following links; a link to a folder is entered only when it leads inside
// the project, and then from the root again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr std::size_t MAX_LIST_ENTRIES = 600;

// The entries under `target` (whose status is `st`; a file lists itself) to
// `depth` levels: {path, name, type "dir"/"file", size, modified} each, or
// {path, type "error", error} for what could not be read.
Json list_entries(const RequestScope& rq, const fs::path& target, const struct stat& st, std::int64_t depth,
                  bool include_hidden);

}  // namespace halvane
