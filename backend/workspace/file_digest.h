// Digests of project files, for the editor's save check: the SHA-256 of a
// whole open file, whether two looks at a file saw the same version of it,
// and the digest of what was just read from a file, remembered by the file's
// status so that a file read again unchanged is not hashed again.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvane {

// The SHA-256 (hex) of everything in the open file, read with pread: the
// file's offset stays where it was. Read errors are thrown as path errors.
std::string digest_of(int fd, const std::filesystem::path& path);

// The same inode, size and modification and change times.
bool same_version(const struct stat& a, const struct stat& b);

// The digest of `bytes`, just read from the open file `fd` whose status was
// `before` when it was opened at `started` (CLOCK_REALTIME).
std::string digest_of_read(int fd, const struct stat& before, const struct timespec& started, std::string_view bytes);

}  // namespace halvane
