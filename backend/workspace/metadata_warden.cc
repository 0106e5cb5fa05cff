#include "workspace/metadata_warden.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace halvane {

namespace {

constexpr long NR_FCHMODAT2 = 452;  // the same on every architecture

// One byte with room for one descriptor beside it, as a Unix socket carries
// it. System calls only.
struct DescriptorMessage {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  DescriptorMessage() {
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = sizeof space;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Writes "/proc/<pid>/<tail>" (and "/<number>" when number >= 0) into
// `out`. System calls only, nothing allocated.
void proc_path(char (&out)[64], long pid, const char* tail, long number = -1) {
  std::size_t n = 0;
  auto put = [&](const char* text) {
    while (*text && n + 1 < sizeof out) out[n++] = *text++;
  };
  auto put_number = [&](long value) {
    char digits[24];
    int d = 0;
    do {
      digits[d++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (d > 0 && n + 1 < sizeof out) out[n++] = digits[--d];
  };
  put("/proc/");
  if (pid >= 0) put_number(pid);
  else put("self");
  put("/");
  put(tail);
  if (number >= 0) {
    put("/");
    put_number(number);
  }
  out[n] = '\0';
}

// Reads a NUL-terminated text of the calling process at `address` into
// `out`: 0, or an errno (ENAMETOOLONG when it does not fit).
int read_remote_text(int memory, std::uint64_t address, char* out, std::size_t capacity) {
  std::size_t have = 0;
  while (have < capacity) {
    // Up to the end of the page, so that an unmapped next page is no error.
    std::size_t page_left = 4096 - static_cast<std::size_t>((address + have) % 4096);
    std::size_t want = std::min(page_left, capacity - have);
    ssize_t got = ::pread(memory, out + have, want, static_cast<off_t>(address + have));
    if (got <= 0) return EFAULT;
    for (ssize_t i = 0; i < got; ++i)
      if (out[have + static_cast<std::size_t>(i)] == '\0') return 0;
    have += static_cast<std::size_t>(got);
  }
  return ENAMETOOLONG;
}

int read_remote(int memory, std::uint64_t address, void* out, std::size_t size) {
  return ::pread(memory, out, size, static_cast<off_t>(address)) == static_cast<ssize_t>(size) ? 0 : EFAULT;
}

// `path` (real, absolute) is one of `roots` or lies inside one.
bool inside_roots(const char* path, const std::vector<std::string>& roots) {
  for (const std::string& root : roots) {
    std::size_t n = root.size();
    if (std::strncmp(path, root.c_str(), n) == 0 && (path[n] == '\0' || path[n] == '/')) return true;
  }
  return false;
}

// Closes the descriptors it holds when it goes.
struct Held {
  int fds[3] = {-1, -1, -1};
  ~Held() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
};

// Opens (O_PATH, plus `flags`) what the call's descriptor `dirfd` names in
// process `pid`: its working folder for AT_FDCWD. A descriptor, or minus
// the errno the call gets (EBADF for one the process does not hold).
int open_named_by(long pid, int dirfd, int flags) {
  char where[64];
  if (dirfd == AT_FDCWD) proc_path(where, pid, "cwd");
  else proc_path(where, pid, "fd", dirfd);
  int fd = ::open(where, O_PATH | O_CLOEXEC | flags);
  if (fd < 0) return -(errno == ENOENT ? EBADF : errno);
  return fd;
}

}  // namespace

// Makes for the command the change of mode or times its call asked for, when
// the file lies inside a writable folder; the answer is 0 or the errno the
// call gets. The warden works on its own copy of the path and on the file it
// opened and checked, so nothing the command changes meanwhile can move the
// change elsewhere. System calls only.
int change_file_for(const std::vector<std::string>& writable_roots, const seccomp_notif& request, int listener) {
  const auto& a = request.data.args;
  const long nr = request.data.nr;
  bool times_call = false;
  int dirfd = AT_FDCWD;
  std::uint64_t path = 0, times = 0;
  enum { NONE, TIMESPEC, TIMEVAL, UTIMBUF } times_kind = NONE;
  unsigned mode = 0;
  std::uint64_t flags = 0;
  bool fd_only = false;
  if (nr == __NR_fchmod) {
    dirfd = static_cast<int>(a[0]);
    mode = static_cast<unsigned>(a[1]);
    fd_only = true;
  } else if (nr == __NR_fchmodat || nr == static_cast<long>(NR_FCHMODAT2)) {
    dirfd = static_cast<int>(a[0]);
    path = a[1];
    mode = static_cast<unsigned>(a[2]);
    if (nr == static_cast<long>(NR_FCHMODAT2)) flags = a[3];
  } else if (nr == __NR_utimensat) {
    times_call = true;
    dirfd = static_cast<int>(a[0]);
    path = a[1];
    fd_only = path == 0;
    times = a[2];
    times_kind = TIMESPEC;
    flags = a[3];
#ifdef __NR_chmod
  } else if (nr == __NR_chmod) {
    path = a[0];
    mode = static_cast<unsigned>(a[1]);
#endif
#ifdef __NR_utimes
  } else if (nr == __NR_utimes) {
    times_call = true;
    path = a[0];
    times = a[1];
    times_kind = TIMEVAL;
#endif
#ifdef __NR_futimesat
  } else if (nr == __NR_futimesat) {
    times_call = true;
    dirfd = static_cast<int>(a[0]);
    path = a[1];
    times = a[2];
    times_kind = TIMEVAL;
#endif
#ifdef __NR_utime
  } else if (nr == __NR_utime) {
    times_call = true;
    path = a[0];
    times = a[1];
    times_kind = UTIMBUF;
#endif
  } else {
    return ENOSYS;
  }
  if (flags & ~static_cast<std::uint64_t>(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) return EINVAL;

  // What the call names, read from the command's memory.
  char name[4096];
  timespec stamps[2] = {};
  {
    char file[64];
    proc_path(file, static_cast<long>(request.pid), "mem");
    Held memory;
    memory.fds[0] = ::open(file, O_RDONLY | O_CLOEXEC);
    if (memory.fds[0] < 0) return EACCES;
    if (path != 0) {
      int err = read_remote_text(memory.fds[0], path, name, sizeof name);
      if (err != 0) return err;
    } else {
      name[0] = '\0';
    }
    if (times != 0) {
      if (times_kind == TIMESPEC) {
        if (read_remote(memory.fds[0], times, stamps, sizeof stamps) != 0) return EFAULT;
      } else if (times_kind == TIMEVAL) {
        timeval values[2];
        if (read_remote(memory.fds[0], times, values, sizeof values) != 0) return EFAULT;
        for (int i = 0; i < 2; ++i) {
          if (values[i].tv_usec < 0 || values[i].tv_usec >= 1000000) return EINVAL;
          stamps[i] = {values[i].tv_sec, values[i].tv_usec * 1000};
        }
      } else {
        utimbuf value;
        if (read_remote(memory.fds[0], times, &value, sizeof value) != 0) return EFAULT;
        stamps[0] = {value.actime, 0};
        stamps[1] = {value.modtime, 0};
      }
    }
  }
  // The process may have gone and its number been reused meanwhile.
  std::uint64_t id = request.id;
  if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_ID_VALID, &id) != 0) return ENOENT;
  if (path != 0 && name[0] == '\0' && !(flags & AT_EMPTY_PATH)) return ENOENT;

  // The file, opened here without following a link the call would not
  // follow.
  Held held;
  const long pid = static_cast<long>(request.pid);
  if (fd_only || name[0] == '\0') {
    held.fds[0] = open_named_by(pid, dirfd, 0);
    if (held.fds[0] < 0) return -held.fds[0];
  } else {
    int base = AT_FDCWD;
    if (name[0] != '/') {
      held.fds[1] = open_named_by(pid, dirfd, O_DIRECTORY);
      if (held.fds[1] < 0) return -held.fds[1];
      base = held.fds[1];
    }
    held.fds[0] = ::openat(base, name, O_PATH | O_CLOEXEC | ((flags & AT_SYMLINK_NOFOLLOW) ? O_NOFOLLOW : 0));
    if (held.fds[0] < 0) return errno;
  }
  const int target = held.fds[0];

  // Only inside the writable folders, as Landlock holds the rest.
  char self[64];
  proc_path(self, -1, "fd", target);
  char real[4096];
  ssize_t length = ::readlink(self, real, sizeof real - 1);
  if (length <= 0) return EACCES;
  real[length] = '\0';
  if (!inside_roots(real, writable_roots)) return EACCES;

  struct stat st {};
  if (::fstat(target, &st) != 0) return errno;
  int rc;
  if (S_ISLNK(st.st_mode)) {
    // A link itself: its mode cannot be changed; its times can.
    if (!times_call) return EOPNOTSUPP;
    rc = ::utimensat(target, "", times != 0 ? stamps : nullptr, AT_EMPTY_PATH);
  } else if (times_call) {
    rc = ::utimensat(AT_FDCWD, self, times != 0 ? stamps : nullptr, 0);
  } else {
    rc = ::fchmodat(AT_FDCWD, self, static_cast<mode_t>(mode & 07777), 0);
  }
  return rc == 0 ? 0 : errno;
}

int send_descriptor(int socket, int fd) {
  DescriptorMessage m;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &m.message, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

int receive_descriptor(int socket) {
  DescriptorMessage m;
  if (::recvmsg(socket, &m.message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&m.message);
  if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

const std::vector<std::uint32_t>& warden_metadata_calls() {
  static const std::vector<std::uint32_t> calls = {
#ifdef __NR_chmod
      __NR_chmod,
#endif
#ifdef __NR_utime
      __NR_utime,
#endif
#ifdef __NR_utimes
      __NR_utimes,
#endif
#ifdef __NR_futimesat
      __NR_futimesat,
#endif
      __NR_fchmod, __NR_fchmodat, NR_FCHMODAT2, __NR_utimensat,
  };
  return calls;
}

}  // namespace halvane
