#include "core/install_key.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>
#include <vector>

#include "common/hex.h"
#include "common/unique_fd.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

constexpr std::size_t KEY_BYTES = 32;
// 64 digits and a line feed, with room to tell a longer file.
constexpr std::size_t READ_LIMIT = 2 * KEY_BYTES + 2;

// The key in the folder's file when the file is one: a regular file (never
// a link) of this user that no one else may read or write, holding 64
// lower-case hexadecimal digits and at most a line feed.
std::optional<std::string> read_key(int dirfd) {
  UniqueFd fd(::openat(dirfd, INSTALL_KEY_NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  std::string text(READ_LIMIT, '\0');
  std::size_t have = 0;
  while (have < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + have, text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  text.resize(have);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!is_hex(text, 2 * KEY_BYTES, 2 * KEY_BYTES)) return std::nullopt;
  std::string key(KEY_BYTES, '\0');
  for (std::size_t i = 0; i < KEY_BYTES; ++i)
    key[i] = static_cast<char>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
  return key;
}

// A new key written to a temporary file of the folder (mode 0600, flushed),
// then given the key's name: linked when no file has it (so a key another
// backend made meanwhile wins), renamed over it when the file there is no
// key. nullopt when it cannot be written.
std::optional<std::string> make_key(int dirfd) {
  std::string key(KEY_BYTES, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(key.data()), key.size());
  std::string text = hex_encode(key) + "\n";
  std::string tmp = temp_file_name(INSTALL_KEY_NAME);
  UniqueFd fd(::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::nullopt;
  struct Cleanup {
    int dir;
    const std::string& name;
    ~Cleanup() { ::unlinkat(dir, name.c_str(), 0); }
  } cleanup{dirfd, tmp};
  bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                 ::fsync(fd.get()) == 0 && ::close(fd.release()) == 0;
  if (!written) return std::nullopt;
  if (::linkat(dirfd, tmp.c_str(), dirfd, INSTALL_KEY_NAME, 0) == 0) return key;
  if (errno != EEXIST) return std::nullopt;
  if (std::optional<std::string> theirs = read_key(dirfd)) return theirs;
  if (::renameat(dirfd, tmp.c_str(), dirfd, INSTALL_KEY_NAME) != 0) return std::nullopt;
  return key;
}

std::mutex keys_lock;
// The keys read so far, by data folder (one in the program; tests use more).
std::vector<std::pair<std::filesystem::path, std::string>>& keys() {
  static std::vector<std::pair<std::filesystem::path, std::string>> kept;
  return kept;
}

}  // namespace

std::optional<std::string> install_key_in(const std::filesystem::path& data_dir) {
  std::lock_guard<std::mutex> guard(keys_lock);
  for (const auto& [folder, key] : keys())
    if (folder == data_dir) return key;
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  std::optional<std::string> key = read_key(dir.get());
  if (!key) key = make_key(dir.get());
  if (key) keys().emplace_back(data_dir, *key);
  return key;
}

std::optional<std::string> install_key() { return install_key_in(settings().dirs.user_data_dir); }

}  // namespace halvane
