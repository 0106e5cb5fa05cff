#include "core/fs_util.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/text.h"

namespace halvane {

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.size() >= 2 && path[0] == '~' && path[1] == '/') {
    return home_dir() / std::string(path.substr(2));
  }
  return fs::path(std::string(path));
}

fs::path resolve_path(const fs::path& path) {
  fs::path abs = path.is_absolute() ? path : fs::current_path() / path;
  std::error_code ec;
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  // weakly_canonical keeps a trailing separator from "dir/" or "dir/.": drop it.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " '" + path.string() + "'");
}

void write_all(int fd, std::string_view data, const fs::path& path) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("cannot write", path);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::string read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot open", path);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      throw_errno("cannot read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file_atomic(const fs::path& target, std::string_view data, mode_t mode,
                       std::string_view temp_stem) {
  std::string stem = temp_stem.empty() ? target.stem().string() : std::string(temp_stem);
  fs::path tmp = target.parent_path() / (stem + "." + random_hex(16) + ".tmp");
  struct Cleanup {
    const fs::path& p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } cleanup{tmp};
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) throw_errno("cannot create", tmp);
  try {
    write_all(fd, data, tmp);
    if (::fsync(fd) != 0) throw_errno("cannot flush", tmp);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("cannot close", tmp);
  if (::rename(tmp.c_str(), target.c_str()) != 0) throw_errno("cannot replace", target);
}

void write_file(const fs::path& target, std::string_view data) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno("cannot create", target);
  try {
    write_all(fd, data, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw_errno("cannot close", target);
}

}  // namespace halvane
