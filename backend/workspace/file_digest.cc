#include "workspace/file_digest.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "core/digest.h"
#include "workspace/project_backups.h"

namespace halvane {

// The SHA-256 of everything in the open file, read with pread: the file's
// offset stays where it was (the backup copies from it afterwards).
std::string digest_of(int fd, const std::filesystem::path& path) {
  Sha256 digest;
  std::vector<char> buf(1 << 16);
  off_t at = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_path_error(errno, "cannot read", path);
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
  }
  return digest.hex();
}

namespace {

// Digests of files read before, by their status: a file read again unchanged
// is not hashed again (hashing 1 MiB costs about as much as the rest of
// GET /api/file). A status is trusted only when it stayed the same over the
// whole read and its change time was already more than a second old when the
// read began: any change of the content stamps the change time with the
// clock's now, so no later change can leave that status behind (git's rule
// for racy index entries). A write through a shared mapping the kernel has
// not stamped yet could go unseen: the digest would then be an older one, and
// a save expecting it is refused (the save hashes the disk afresh) unless the
// file went back to exactly those older bytes.
class DigestCache {
 public:
  std::optional<std::string> find(const struct stat& st) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : entries_)
      if (same_version(e.st, st)) return e.digest;
    return std::nullopt;
  }
  void remember(const struct stat& st, const std::string& digest) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() < CAPACITY) {
      entries_.push_back({st, digest});
    } else {
      entries_[next_] = {st, digest};
      next_ = (next_ + 1) % CAPACITY;
    }
  }

 private:
  static constexpr std::size_t CAPACITY = 64;
  struct Entry {
    struct stat st;
    std::string digest;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::size_t next_ = 0;
};

DigestCache g_digests;

}  // namespace

// Whether two looks at a file saw the same version of it: the same inode,
// size and times (a rename puts another inode in place; a write in place
// moves the modification and change times).
bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

std::string digest_of_read(int fd, const struct stat& before, const struct timespec& started, std::string_view bytes) {
  struct stat after {};
  bool settled = ::fstat(fd, &after) == 0 && same_version(before, after) &&
                 static_cast<std::size_t>(after.st_size) == bytes.size() &&
                 before.st_ctim.tv_sec + 1 < started.tv_sec;
  if (settled)
    if (auto known = g_digests.find(before)) return *known;
  std::string digest = sha256_hex(bytes);
  if (settled) g_digests.remember(before, digest);
  return digest;
}

}  // namespace halvane
