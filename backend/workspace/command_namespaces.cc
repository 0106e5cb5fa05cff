#include "workspace/command_namespaces.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "workspace/command_sandbox.h"
#include "workspace/project_paths.h"

namespace halvane {

using namespace sandbox_parts;

namespace {

// The mount interface of newer kernels (open_tree, move_mount: 5.2;
// mount_setattr: 5.12, before the first Landlock), written out here like
// Landlock's: the system's headers may be older.
namespace mnt {
constexpr long SYS_OPEN_TREE = 428;
constexpr long SYS_MOVE_MOUNT = 429;
constexpr long SYS_MOUNT_SETATTR = 442;
constexpr unsigned TREE_CLONE = 1;
constexpr unsigned RECURSIVE = 0x8000;   // AT_RECURSIVE
constexpr unsigned EMPTY_PATH = 0x1000;  // AT_EMPTY_PATH
constexpr unsigned MOVE_F_EMPTY_PATH = 0x4;
constexpr std::uint64_t ATTR_RDONLY = 0x1, ATTR_NOSUID = 0x2, ATTR_NODEV = 0x4, ATTR_NOEXEC = 0x8;
struct Attr {
  std::uint64_t attr_set, attr_clr, propagation, userns_fd;
};
}  // namespace mnt

// Where the command's root is assembled before it becomes the root: a
// folder every system has, covered by a file system of the command's own in
// its own mount namespace (nothing of the real one changes).
constexpr const char* ROOT_BASE = "/tmp";

// Writes `text` to an existing file; 0 or an errno value. System calls only.
int write_small_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t wrote = ::write(fd, text.data(), text.size());
  int err = wrote == static_cast<ssize_t>(text.size()) ? 0 : (wrote < 0 ? errno : EIO);
  ::close(fd);
  return err;
}

std::string id_map(unsigned id) { return std::to_string(id) + " " + std::to_string(id) + " 1\n"; }

// The namespaces of every command: its own users (so that an ordinary user
// may make the rest), mounts, processes and SysV IPC; the network's own too
// when the network is off.
int namespace_flags(bool network) {
  return CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | (network ? 0 : CLONE_NEWNET);
}

// Enters new namespaces as the calling process's own user; 0 or an errno.
int enter_user_namespace(int flags, const std::string& uid_map, const std::string& gid_map) {
  if (::unshare(flags) != 0) return errno;
  // The backend is not dumpable, so its /proc files (the maps among them)
  // belong to root; for the few calls that write the maps they are the
  // process's own. A confined command can never reach this process either
  // way (Landlock keeps its ptrace inside the sandbox).
  if (::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
  int err = write_small_file("/proc/self/setgroups", "deny");
  if (err == ENOENT) err = 0;
  if (err == 0) err = write_small_file("/proc/self/uid_map", uid_map);
  if (err == 0) err = write_small_file("/proc/self/gid_map", gid_map);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (err != 0) return err;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return 0;
}

}  // namespace

bool sandbox_parts::probe_namespaces() {
  const std::string uid_map = id_map(::geteuid()), gid_map = id_map(::getegid());
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    // What a command's warden does, on a scratch scale: every step it needs
    // the kernel to allow.
    if (enter_user_namespace(namespace_flags(false), uid_map, gid_map) != 0) ::_exit(1);
    long tree = ::syscall(mnt::SYS_OPEN_TREE, AT_FDCWD, "/proc", mnt::TREE_CLONE | O_CLOEXEC | mnt::RECURSIVE);
    if (tree < 0) ::_exit(2);
    mnt::Attr attr{mnt::ATTR_RDONLY | mnt::ATTR_NOSUID, 0, 0, 0};
    if (::syscall(mnt::SYS_MOUNT_SETATTR, tree, "", mnt::EMPTY_PATH | mnt::RECURSIVE, &attr, sizeof attr) != 0)
      ::_exit(3);
    if (::mount("tmpfs", ROOT_BASE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) ::_exit(4);
    if (::mkdir("/tmp/proc", 0755) != 0) ::_exit(5);
    if (::syscall(mnt::SYS_MOVE_MOUNT, tree, "", AT_FDCWD, "/tmp/proc", mnt::MOVE_F_EMPTY_PATH) != 0) ::_exit(6);
    ::_exit(0);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

// The parent folders of `path` (absolute, normal) under the base, outermost
// first: "/tmp/home", "/tmp/home/me", ... for /home/me/project.
std::vector<std::string> parents_under_base(const fs::path& path) {
  std::vector<std::string> out;
  fs::path current = ROOT_BASE;
  fs::path parent = path.parent_path();
  for (const fs::path& part : parent.relative_path()) {
    current /= part;
    out.push_back(current.string());
  }
  return out;
}

std::string under_base(const fs::path& path) { return (fs::path(ROOT_BASE) / path.relative_path()).string(); }

std::size_t depth(const fs::path& path) {
  return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

}  // namespace

// The command's root holds what the ruleset grants, and nothing else: the
// system's folders (links among them stay links), /proc and the parts of
// /sys read-only, the devices (read-only mounts: writing to a device still
// works, changing its file does not), the writable folders, and an empty
// read-only folder over every hidden folder that lies inside one of them.
void CommandSandbox::plan_root(const SandboxRules& rules, const std::vector<fs::path>& hidden) {
  std::vector<MountStep> binds, links;
  std::vector<fs::path> bound;  // real paths bound read-only, for the hidden ones
  auto bind = [&](const fs::path& real, bool writable, bool device, bool file) {
    MountStep step{MountStep::Kind::Bind, real.string(), under_base(real), writable, device, file,
                   parents_under_base(real)};
    binds.push_back(std::move(step));
    if (!writable) bound.push_back(real);
  };
  auto covered = [&](const fs::path& real) {
    for (const fs::path& b : bound)
      if (path_is_within(real, b)) return true;
    return false;
  };
  for (const fs::path& folder : rules.runnable) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (ec) continue;
    fs::path absolute = folder.lexically_normal();
    if (fs::is_symlink(absolute, ec)) {
      std::error_code read_ec;
      fs::path text = fs::read_symlink(absolute, read_ec);
      if (!read_ec)
        links.push_back({MountStep::Kind::Link, text.string(), under_base(absolute), false, false, false,
                         parents_under_base(absolute)});
    }
    if (!covered(real)) bind(real, false, false, false);
  }
  for (const char* folder : READ_FOLDERS) {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && !covered(folder)) bind(folder, false, false, false);
  }
  for (const char* device : DEVICES) {
    std::error_code ec;
    if (fs::exists(device, ec)) bind(device, false, true, true);
  }
  for (const auto& [name, text] : DEVICE_LINKS) {
    fs::path at = fs::path("/dev") / name;
    links.push_back({MountStep::Kind::Link, text, under_base(at), false, false, false, parents_under_base(at)});
  }
  if (rules.network) {
    std::error_code ec;
    fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
    if (!ec && !covered(resolv)) bind(resolv, false, false, true);
  }
  for (const fs::path& folder : rules.writable) bind(fs::canonical(folder), true, false, false);
  // Outer mounts first: a folder bound inside another comes after it.
  std::stable_sort(binds.begin(), binds.end(),
                   [](const MountStep& a, const MountStep& b) { return depth(a.source) < depth(b.source); });
  steps_ = std::move(binds);
  for (const fs::path& h : hidden) {
    std::error_code ec;
    if (covered(h) && fs::is_directory(h, ec))
      steps_.push_back({MountStep::Kind::Cover, {}, under_base(h), false, false, false, {}});
  }
  for (MountStep& link : links) steps_.push_back(std::move(link));
  trees_.assign(steps_.size(), -1);
  uid_map_ = id_map(::geteuid());
  gid_map_ = id_map(::getegid());
}

namespace {

// Makes `path` as a folder unless something is there already.
int make_folder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return 0;
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  return 0;
}

}  // namespace

int CommandSandbox::enter_namespaces(const void* self) {
  // In the warden, between fork and exec: system calls only.
  const auto* box = static_cast<const CommandSandbox*>(self);
  int err = enter_user_namespace(namespace_flags(!box->network_namespace_), box->uid_map_, box->gid_map_);
  if (err != 0) return err;
  // Copies of what the root will hold, taken before the base is covered (the
  // project or the temporary folder may lie under it).
  for (std::size_t i = 0; i < box->steps_.size(); ++i) {
    const MountStep& step = box->steps_[i];
    if (step.kind != MountStep::Kind::Bind) continue;
    long tree = ::syscall(mnt::SYS_OPEN_TREE, AT_FDCWD, step.source.c_str(),
                          mnt::TREE_CLONE | O_CLOEXEC | (step.file ? 0U : mnt::RECURSIVE));
    if (tree < 0) return errno;
    box->trees_[i] = static_cast<int>(tree);
    std::uint64_t set = mnt::ATTR_NOSUID;
    if (!step.writable) set |= mnt::ATTR_RDONLY;
    if (!step.device) set |= mnt::ATTR_NODEV;
    mnt::Attr attr{set, 0, 0, 0};
    if (::syscall(mnt::SYS_MOUNT_SETATTR, tree, "", mnt::EMPTY_PATH | (step.file ? 0U : mnt::RECURSIVE), &attr,
                  sizeof attr) != 0)
      return errno;
  }
  if (::mount("tmpfs", ROOT_BASE, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) return errno;
  for (std::size_t i = 0; i < box->steps_.size(); ++i) {
    const MountStep& step = box->steps_[i];
    for (const std::string& parent : step.parents)
      if ((err = make_folder(parent)) != 0) return err;
    switch (step.kind) {
      case MountStep::Kind::Bind: {
        if (step.file) {
          int fd = ::open(step.target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
          if (fd < 0 && errno != EEXIST && errno != EROFS) return errno;
          if (fd >= 0) ::close(fd);
        } else if ((err = make_folder(step.target)) != 0) {
          return err;
        }
        if (::syscall(mnt::SYS_MOVE_MOUNT, box->trees_[i], "", AT_FDCWD, step.target.c_str(),
                      mnt::MOVE_F_EMPTY_PATH) != 0)
          return errno;
        ::close(box->trees_[i]);
        break;
      }
      case MountStep::Kind::Cover:
        if (::mount("tmpfs", step.target.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                    "mode=0755,size=4k") != 0)
          return errno;
        break;
      case MountStep::Kind::Link:
        if (::symlink(step.source.c_str(), step.target.c_str()) != 0 && errno != EEXIST) return errno;
        break;
    }
  }
  // The assembled folder becomes the root; the old root goes.
  if (::chdir(ROOT_BASE) != 0) return errno;
  if (::syscall(SYS_pivot_root, ".", ".") != 0) return errno;
  if (::umount2(".", MNT_DETACH) != 0) return errno;
  if (::chdir("/") != 0) return errno;
  mnt::Attr read_only{mnt::ATTR_RDONLY, 0, 0, 0};
  if (::syscall(mnt::SYS_MOUNT_SETATTR, AT_FDCWD, "/", 0U, &read_only, sizeof read_only) != 0) return errno;
  if (box->network_namespace_) {
    // Its own loopback, up: a test suite may serve and reach itself.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return errno;
    ifreq request{};
    std::memcpy(request.ifr_name, "lo", 3);
    request.ifr_flags = IFF_UP | IFF_RUNNING;
    int rc = ::ioctl(sock, SIOCSIFFLAGS, &request);
    int ioctl_err = errno;
    ::close(sock);
    if (rc != 0) return ioctl_err;
  }
  return 0;
}

}  // namespace halvane
