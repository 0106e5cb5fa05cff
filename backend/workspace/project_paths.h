// Paths of the project as the sandbox sees them: resolving a path through
// its links as far as it exists, whether one path lies below another (whole
// components compared), the display form of a path for a project, and what
// a file name says about a file (binary, image, an ignored folder). Pure
// functions of their arguments; nothing is kept.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace halvane {

namespace fs = std::filesystem;

// Folders that listing and searching never enter.
extern const std::set<std::string> IGNORED_DIRS;
// Extensions (lower case, with the dot) of files never read as text.
extern const std::set<std::string> BINARY_EXTENSIONS;
// Extensions of files that image analysis accepts.
extern const std::set<std::string> IMAGE_EXTENSIONS;

// Absolute and canonical: symbolic links are followed component by
// component as far as the path exists, "." and ".." are removed against the
// real folders; components that do not exist (or cannot be inspected) are
// kept as they stand, so a file about to be created resolves.
struct Resolution {
  std::string path;
  bool ok = true;  // false: a link loop; `path` is then the rest joined unresolved
};
Resolution resolve_real(const fs::path& input);
// As resolve_real; nullopt when the path runs into a loop of links.
std::optional<fs::path> resolve_real_path(const fs::path& path);

// The name components of a path without its root ("/" or a drive) and
// without empty components from trailing separators.
std::vector<fs::path> name_parts(const fs::path& p);
// The parts of `p` below `root` when `p` is `root` or lies below it,
// compared whole component by component.
std::optional<std::vector<fs::path>> parts_below(const fs::path& p, const fs::path& root);
// True when `path` is `root` or lies below it, component by component.
bool path_is_within(const fs::path& path, const fs::path& root);
// The parts as plain names.
std::vector<std::string> part_names(const std::vector<fs::path>& parts);
// The parts joined with "/" ("." for none).
std::string join_slash(const std::vector<fs::path>& parts);

// The display form of a path: "/"-separated and relative to `root` for paths
// inside it ("." for the root itself), else the path as given.
std::string display_path(const fs::path& path, const std::optional<fs::path>& root);

// True when the last name component is one of IGNORED_DIRS.
bool is_skipped_dir(const fs::path& path);

// True for binary extensions, for files whose first 4096 bytes hold a zero
// byte, and for files that cannot be read.
bool looks_binary(const fs::path& path);

// The lower-cased extension with its dot ("" when the name has none; a name
// that starts with its only dot or ends in a dot has none).
std::string file_extension(const fs::path& path);

}  // namespace halvane
