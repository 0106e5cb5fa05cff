// File-system helpers: the home folder, "~" expansion, path resolution, whole
// file reads, the one atomic writer (temporary file + rename) every
// subsystem uses for files that must never be seen half-written, the names
// of those temporary files and the clean-up of ones a crash left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace halvane {

namespace fs = std::filesystem;

// HOME, else the password database entry of the current user.
fs::path home_dir();

// A leading "~" (alone or followed by "/") stands for the home folder;
// nothing else is normalised. Text with a NUL byte is refused with AppError
// 400: the system would see only the part before it, another path.
fs::path expand_user(std::string_view path);

// Absolute, symbolic links followed as far as the path exists, "." and ".."
// removed (the non-existing tail normalised lexically).
fs::path resolve_path(const fs::path& path);

// The whole content of a file; throws std::system_error on failure
// (errc::no_such_file_or_directory when missing).
std::string read_file(const fs::path& path);

// Everything left to read from `fd`; throws std::system_error naming `path`.
std::string read_all(int fd, const fs::path& path);

// Writes all of `data` to `fd`; throws std::system_error naming `path`.
void write_all(int fd, std::string_view data, const fs::path& path);

// The name of a new temporary file of this process:
// "{stem}.halvane-{pid}-{16 hex}.tmp". The process id in the name lets a
// later start tell the files of a crashed process from those of a live one.
std::string temp_file_name(std::string_view stem);

// True for a temporary file name left by a process that no longer runs (or
// by this very process, which at start has none of its own yet). With
// `legacy`, the older pid-less form "{stem}.{32 hex}.tmp" counts as stale too.
bool is_stale_temp_name(std::string_view name, bool legacy = false);

// Removes stale temporary files (is_stale_temp_name) in `folder` and its
// subfolders down to `max_depth` levels, looking at no more than
// `max_entries` entries; links are never followed and nothing else is
// touched. Returns the number of files removed. Meant for start-up, before
// this process writes anything.
std::size_t remove_stale_temp_files(const fs::path& folder, int max_depth, std::size_t max_entries,
                                    bool legacy = false);

// Writes `data` to a temporary file (temp_file_name) beside `target`, created
// with `mode`, flushes it, then renames it over `target` in one step. The
// temporary file is removed in every case. Throws std::system_error on failure.
void write_file_atomic(const fs::path& target, std::string_view data, mode_t mode = 0644,
                       std::string_view temp_stem = "");

// The same inside the open folder `dirfd`: the temporary file and the
// rename stay in that folder, and `name` is never followed if it is a link
// (the rename replaces the link itself). `shown` names the file in errors.
// With `flush` false the data is not waited for on the disk before the
// rename (whole or absent after a crash of the program, not of the machine).
void write_file_atomic_at(int dirfd, const std::string& name, std::string_view data, mode_t mode,
                          std::string_view temp_stem, const fs::path& shown, bool flush = true);

// Writes `data` in place (truncating). Throws std::system_error on failure.
void write_file(const fs::path& target, std::string_view data);

}  // namespace halvane
