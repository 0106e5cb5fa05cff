// Reading an update package (.tar.gz) the way "gzip -d | tar x" would: every
// gzip member in turn, then every tar header with its long names and
// extended (pax) headers, into the list of entries tar would unpack. The
// reader refuses what tar would read differently or what an update has no
// use for, and keeps to bounds of entries and unpacked bytes; every
// refusal is an AppError with status 502 and a message that names the
// entry. Keeps no state between calls; the file is open only during one.
#pragma once

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.h"

namespace halvane::tar_gz {

// A name's parts below the folder tar unpacks into.
using Path = std::vector<std::string>;

enum class Kind { File, Folder, HardLink, SymLink };

struct Entry {
  std::string name;  // as the archive writes it
  Path parts;
  Kind kind = Kind::File;
  std::string target;  // links
};

// Every entry of the package, read to the end of the data. Throws
// std::system_error when the file cannot be opened or read.
std::vector<Entry> read_entries(const std::filesystem::path& file);

// "Update package " + message, as an AppError 502.
AppError refused(const std::string& message);

// A name from the archive as a message shows it: control characters as "?",
// at most 200 characters.
std::string shown(std::string_view name);

// The first `count` parts (all of them by default) joined with "/".
std::string joined(const Path& parts, std::size_t count);
std::string joined(const Path& parts);

// A text's parts between slashes, empty ones kept.
std::deque<std::string> split(std::string_view text);

// The parts of a name as tar places it below the folder it unpacks into ("",
// "." and repeated slashes dropped); nullopt for an absolute name or one with
// a ".." part, which would place it elsewhere.
std::optional<Path> name_parts(std::string_view name);

}  // namespace halvane::tar_gz
