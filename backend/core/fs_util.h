// File-system helpers: the home folder, "~" expansion, path resolution, whole
// file reads, and the one atomic writer (temporary file + rename) every
// subsystem uses for files that must never be seen half-written.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace halvane {

namespace fs = std::filesystem;

// HOME, else the password database entry of the current user.
fs::path home_dir();

// A leading "~" (alone or followed by "/") stands for the home folder;
// nothing else is normalised.
fs::path expand_user(std::string_view path);

// Absolute, symbolic links followed as far as the path exists, "." and ".."
// removed (the non-existing tail normalised lexically).
fs::path resolve_path(const fs::path& path);

// The whole content of a file; throws std::system_error on failure
// (errc::no_such_file_or_directory when missing).
std::string read_file(const fs::path& path);

// Writes `data` to "{stem}.{32 hex}.tmp" beside `target` (created with `mode`),
// then renames it over `target` in one step. The temporary file is removed in
// every case. Throws std::system_error on failure.
void write_file_atomic(const fs::path& target, std::string_view data, mode_t mode = 0644,
                       std::string_view temp_stem = "");

// Writes `data` in place (truncating). Throws std::system_error on failure.
void write_file(const fs::path& target, std::string_view data);

}  // namespace halvane
