#include "workspace/command_sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <utime.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <optional>
#include <string>
#include <system_error>

#include "common/system.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "workspace/project_paths.h"

namespace halvane {

const char* const LANDLOCK_MISSING_MESSAGE =
    "Ядро не поддерживает Landlock (нужно ядро Linux 5.13 или новее с включённым Landlock), поэтому команды без "
    "полного доступа выполнить нельзя: включите «Полный доступ к компьютеру» в настройках или обновите ядро.";

namespace {

// The kernel's Landlock interface (include/uapi/linux/landlock.h), written
// out here: the system's headers may be older than the kernel the backend
// runs on.
namespace ll {
constexpr std::uint32_t CREATE_RULESET_VERSION = 1U << 0;
constexpr int RULE_PATH_BENEATH = 1;

constexpr std::uint64_t FS_EXECUTE = 1ULL << 0;
constexpr std::uint64_t FS_WRITE_FILE = 1ULL << 1;
constexpr std::uint64_t FS_READ_FILE = 1ULL << 2;
constexpr std::uint64_t FS_READ_DIR = 1ULL << 3;
constexpr std::uint64_t FS_REMOVE_DIR = 1ULL << 4;
constexpr std::uint64_t FS_REMOVE_FILE = 1ULL << 5;
constexpr std::uint64_t FS_MAKE_CHAR = 1ULL << 6;
constexpr std::uint64_t FS_MAKE_DIR = 1ULL << 7;
constexpr std::uint64_t FS_MAKE_REG = 1ULL << 8;
constexpr std::uint64_t FS_MAKE_SOCK = 1ULL << 9;
constexpr std::uint64_t FS_MAKE_FIFO = 1ULL << 10;
constexpr std::uint64_t FS_MAKE_BLOCK = 1ULL << 11;
constexpr std::uint64_t FS_MAKE_SYM = 1ULL << 12;
constexpr std::uint64_t FS_REFER = 1ULL << 13;     // ABI 2
constexpr std::uint64_t FS_TRUNCATE = 1ULL << 14;  // ABI 3
constexpr std::uint64_t FS_IOCTL_DEV = 1ULL << 15; // ABI 5

constexpr std::uint64_t NET_BIND_TCP = 1ULL << 0;     // ABI 4
constexpr std::uint64_t NET_CONNECT_TCP = 1ULL << 1;  // ABI 4

constexpr std::uint64_t SCOPE_ABSTRACT_UNIX_SOCKET = 1ULL << 0;  // ABI 6
constexpr std::uint64_t SCOPE_SIGNAL = 1ULL << 1;                // ABI 6

struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

struct PathBeneathAttr {
  std::uint64_t allowed_access;
  std::int32_t parent_fd;
} __attribute__((packed));
}  // namespace ll

// Rights that a rule on a file (not a folder) may carry.
constexpr std::uint64_t FILE_RIGHTS =
    ll::FS_EXECUTE | ll::FS_WRITE_FILE | ll::FS_READ_FILE | ll::FS_TRUNCATE | ll::FS_IOCTL_DEV;
constexpr std::uint64_t READ_RIGHTS = ll::FS_READ_FILE | ll::FS_READ_DIR;
constexpr std::uint64_t RUN_RIGHTS = READ_RIGHTS | ll::FS_EXECUTE;
// Devices are read and written; no device ioctl (a terminal's TIOCSTI would
// push input into the user's shell).
constexpr std::uint64_t DEVICE_RIGHTS = ll::FS_READ_FILE | ll::FS_WRITE_FILE;

// Every file-system right of an ABI, as the kernel documentation shows:
// rights an older ABI does not know are left out.
std::uint64_t fs_rights_of(int abi) {
  std::uint64_t all = (ll::FS_IOCTL_DEV << 1) - 1;
  if (abi < 2) all &= ~ll::FS_REFER;
  if (abi < 3) all &= ~ll::FS_TRUNCATE;
  if (abi < 5) all &= ~ll::FS_IOCTL_DEV;
  return all;
}

std::atomic<int> g_abi_limit{-1};

int ask_kernel_abi() {
  long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0, ll::CREATE_RULESET_VERSION);
  // ENOSYS: not in the kernel; EOPNOTSUPP: left out at boot; anything else
  // (a seccomp filter's EPERM) counts as missing too.
  return abi > 0 ? static_cast<int>(abi) : 0;
}

// The folders of the system a command reads and runs programs from. /bin,
// /sbin and /lib* are links into /usr on most systems; a rule is made on
// what they lead to.
const char* const SYSTEM_FOLDERS[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt"};
// Entries of one folder granted one by one around a hidden folder, at most;
// past that no sandbox is made (the hidden folder is never granted whole).
constexpr std::size_t MAX_ENTRIES_AROUND = 4096;
// Read only: /proc for a process's own files (/proc/self: its descriptors,
// maps, status, limits) and the machine's (cpuinfo, meminfo, mounts); the
// files of other processes that matter (environ, mem, fd, cwd) also need
// ptrace rights, which Landlock gives only over the command's own
// processes. Of /sys only what runtimes ask to size themselves: the CPUs
// online (glibc's get_nprocs) and the control group limits (Go, Java, .NET).
const char* const READ_FOLDERS[] = {"/proc", "/sys/devices/system/cpu", "/sys/fs/cgroup"};
const char* const DEVICES[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};
// The links of /dev that shells and tools expect, in a root of the
// command's own.
const std::pair<const char*, const char*> DEVICE_LINKS[] = {
    {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};

[[noreturn]] void sandbox_failed(const std::string& what, int err) {
  throw AppError("Не удалось подготовить песочницу для команды (" + what + ": " + errno_text(err) +
                     "), поэтому команда не запущена. Повторите попытку или включите «Полный доступ к компьютеру» "
                     "в настройках.",
                 500);
}

// Adds a rule giving `rights` (those the ruleset handles) beneath `path`.
// A missing path is left out when it is optional; any other failure throws.
void add_rule(int ruleset, const fs::path& path, std::uint64_t rights, std::uint64_t handled, bool optional) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    if (optional) return;
    sandbox_failed("открыть " + path.string(), errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) sandbox_failed("открыть " + path.string(), errno);
  if (!S_ISDIR(st.st_mode)) rights &= FILE_RIGHTS;
  ll::PathBeneathAttr rule{rights & handled, fd.get()};
  if (rule.allowed_access == 0) return;
  if (::syscall(__NR_landlock_add_rule, ruleset, ll::RULE_PATH_BENEATH, &rule, 0) != 0) {
    if (optional) return;
    sandbox_failed("правило для " + path.string(), errno);
  }
}

// Adds `rights` beneath `folder` but not beneath any of `hidden` (real
// paths) that lie inside it: the folder's other entries get a rule each,
// down the way to the hidden ones. Links among those entries get no rule;
// what they lead to is granted or not on its own.
void add_rule_around(int ruleset, const fs::path& folder, std::uint64_t rights, std::uint64_t handled,
                     const std::vector<fs::path>& hidden) {
  bool holds_hidden = false;
  for (const fs::path& h : hidden) {
    if (h == folder) return;
    holds_hidden = holds_hidden || path_is_within(h, folder);
  }
  if (!holds_hidden) {
    add_rule(ruleset, folder, rights, handled, true);
    return;
  }
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (entries.size() == MAX_ENTRIES_AROUND) {
      throw AppError("Не удалось подготовить песочницу для команды: в папке " + folder.string() +
                         " больше " + std::to_string(MAX_ENTRIES_AROUND) +
                         " записей рядом с папкой Halvane, поэтому команда не запущена. Установите Halvane в другую "
                         "папку или включите «Полный доступ к компьютеру» в настройках.",
                     500);
    }
    entries.push_back(it->path());
  }
  if (ec) sandbox_failed("прочитать " + folder.string(), ec.value());
  for (const fs::path& entry : entries) {
    std::error_code link_ec;
    if (fs::is_symlink(entry, link_ec)) continue;
    add_rule_around(ruleset, entry, rights, handled, hidden);
  }
}

// The seccomp filter. Always refused: creating a Unix socket (Landlock
// cannot yet refuse connecting to one that has a path), io_uring (whose
// requests would create sockets past this filter) and the kernel's keyrings
// (the user's keys live there). Sockets only of the families the network
// allows. Without namespaces, also what they would have made private or
// invisible: SysV IPC and POSIX message queues (shared with the user's other
// programs), inotify and fanotify (a watch needs no Landlock right), chown
// and extended attributes. Refusals answer EACCES ("Permission denied").
// 32-bit programs on a 64-bit system are held to the same rules; system
// calls of any other architecture are refused.
class FilterBuilder {
 public:
  void load_arch() { stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_nr() { stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  void and_nr(std::uint32_t mask) { stmt(BPF_ALU | BPF_AND | BPF_K, mask); }
  // With the system call number loaded: socket(family, ...) is allowed for
  // the given families only.
  void socket_families(std::uint32_t nr, const std::vector<std::uint32_t>& allowed) {
    const std::size_t n = allowed.size();
    jump(BPF_JEQ, nr, 0, static_cast<std::uint8_t>(n + 3));
    load_first_argument();
    for (std::size_t i = 0; i < n; ++i) jump(BPF_JEQ, allowed[i], static_cast<std::uint8_t>(n - i), 0);
    refuse(EACCES);
    allow();
  }
  // With the system call number loaded: refuses socketcall(SYS_SOCKET, ...),
  // whose family lies in memory a filter cannot read.
  void refuse_socketcall_socket(std::uint32_t nr) {
    jump(BPF_JEQ, nr, 0, 4);
    load_first_argument();
    jump(BPF_JEQ, 1 /* SYS_SOCKET */, 0, 1);
    refuse(EACCES);
    allow();
  }
  // With the system call number loaded: refuses first..last.
  void refuse_range(std::uint32_t first, std::uint32_t last) {
    jump(BPF_JGE, first, 0, 2);
    jump(BPF_JGT, last, 1, 0);
    refuse(EACCES);
  }
  // With the system call number loaded: refuses each of `numbers`.
  // With the system call number loaded: hands each of `numbers` to the
  // filter's listener (the warden).
  void notify_each(const std::vector<std::uint32_t>& numbers) {
    for (std::uint32_t nr : numbers) {
      jump(BPF_JEQ, nr, 0, 1);
      stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);
    }
  }
  void refuse_each(const std::vector<std::uint32_t>& numbers) {
    for (std::uint32_t nr : numbers) {
      jump(BPF_JEQ, nr, 0, 1);
      refuse(EACCES);
    }
  }
  // Skips the next `count` instructions unless the loaded value is `value`.
  void only_for(std::uint32_t value, std::size_t count) {
    jump(BPF_JEQ, value, 0, static_cast<std::uint8_t>(count));
  }
  void allow() { stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }
  void refuse(int err) { stmt(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)); }
  std::size_t size() const { return program_.size(); }
  std::vector<sock_filter> take() { return std::move(program_); }

 private:
  void load_first_argument() {
    // The low 32 bits: the kernel takes the family as an int.
    std::uint32_t offset = offsetof(seccomp_data, args[0]);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    offset += 4;
#endif
    stmt(BPF_LD | BPF_W | BPF_ABS, offset);
  }
  void stmt(std::uint16_t code, std::uint32_t k) { program_.push_back({code, 0, 0, k}); }
  void jump(std::uint16_t op, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    program_.push_back({static_cast<std::uint16_t>(BPF_JMP | op | BPF_K), jt, jf, k});
  }
  std::vector<sock_filter> program_;
};

// The calls of the native architecture refused without namespaces.
const std::vector<std::uint32_t>& native_private_calls() {
  static const std::vector<std::uint32_t> calls = {
#ifdef __NR_shmget
      __NR_shmget, __NR_shmat, __NR_shmctl, __NR_shmdt, __NR_semget, __NR_semop, __NR_semctl, __NR_semtimedop,
      __NR_msgget, __NR_msgsnd, __NR_msgrcv, __NR_msgctl,
#endif
      __NR_mq_open, __NR_mq_unlink, __NR_mq_timedsend, __NR_mq_timedreceive, __NR_mq_notify, __NR_mq_getsetattr,
#ifdef __NR_inotify_init
      __NR_inotify_init,
#endif
      __NR_inotify_init1, __NR_inotify_add_watch, __NR_fanotify_init, __NR_fanotify_mark,
#ifdef __NR_chown
      __NR_chown, __NR_lchown,
#endif
      __NR_fchown, __NR_fchownat,
      __NR_setxattr, __NR_lsetxattr, __NR_fsetxattr, __NR_removexattr, __NR_lremovexattr, __NR_fremovexattr,
      463 /* setxattrat */, 466 /* removexattrat */,
  };
  return calls;
}

// The calls of the native architecture that change a file's mode or times:
// without namespaces the warden makes them for the command, inside its
// writable folders only.
constexpr std::uint32_t NR_FCHMODAT2 = 452;  // the same on every architecture
const std::vector<std::uint32_t>& native_metadata_calls() {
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

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr std::uint32_t NATIVE_NR_MASK = ~0x40000000U;  // x32 system calls carry this bit
constexpr std::uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr std::uint32_t COMPAT_SOCKET = 359;
constexpr std::uint32_t COMPAT_SOCKETCALL = 102;
// i386: add_key, request_key, keyctl.
const std::vector<std::uint32_t> COMPAT_KEYRING_CALLS = {286, 287, 288};
// i386: ipc, the SysV calls, message queues, inotify, fanotify, chown,
// extended attributes.
const std::vector<std::uint32_t> COMPAT_PRIVATE_CALLS = {
    117, 393, 394, 395, 396, 397, 398, 399, 400, 401, 402, 420, 277, 278, 279, 280, 281, 282, 418, 419,
    291, 292, 332, 338, 339, 16, 95, 182, 198, 207, 212, 298, 226, 227, 228, 235, 236, 237, 463, 466,
    // chmod, fchmod, fchmodat, fchmodat2, utime, utimes, futimesat,
    // utimensat (32- and 64-bit times): 32-bit programs get no warden.
    15, 94, 306, 452, 30, 271, 299, 320, 412};
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t NATIVE_NR_MASK = ~0U;
constexpr std::uint32_t COMPAT_ARCH = AUDIT_ARCH_ARM;
constexpr std::uint32_t COMPAT_SOCKET = 281;
constexpr std::uint32_t COMPAT_SOCKETCALL = 0;  // none
const std::vector<std::uint32_t> COMPAT_KEYRING_CALLS = {309, 310, 311};
const std::vector<std::uint32_t> COMPAT_PRIVATE_CALLS;  // 32-bit programs are refused whole without namespaces
#else
#error "the command sandbox knows the system calls of x86-64 and AArch64 only"
#endif
// The io_uring calls have these numbers on every architecture.
constexpr std::uint32_t IO_URING_FIRST = 425, IO_URING_LAST = 427;

// What the filter is made for.
struct FilterKind {
  bool namespaces;
  bool network;
};

std::vector<sock_filter> build_filter(FilterKind kind) {
  // The socket families a command may create: with the network on, or in a
  // network of its own, the Internet and netlink (name resolution asks the
  // interfaces); with the network off and no namespace, none.
  std::vector<std::uint32_t> families;
  if (kind.network || kind.namespaces) families = {AF_INET, AF_INET6, AF_NETLINK};
  const bool compat_whole = !kind.namespaces && COMPAT_PRIVATE_CALLS.empty();
  // Each block's size is measured on a scratch builder first, for the jump
  // over it.
  auto native_block = [&](FilterBuilder& b) {
    b.load_nr();
    if (NATIVE_NR_MASK != ~0U) b.and_nr(NATIVE_NR_MASK);
    b.socket_families(__NR_socket, families);
    b.refuse_range(IO_URING_FIRST, IO_URING_LAST);
    b.refuse_each({__NR_add_key, __NR_request_key, __NR_keyctl});
    if (!kind.namespaces) {
      b.refuse_each(native_private_calls());
      b.notify_each(native_metadata_calls());
    }
    b.allow();
  };
  auto compat_block = [&](FilterBuilder& b) {
    b.load_nr();
    if (compat_whole) {
      b.refuse(EACCES);
      return;
    }
    b.socket_families(COMPAT_SOCKET, families);
    if (COMPAT_SOCKETCALL != 0) b.refuse_socketcall_socket(COMPAT_SOCKETCALL);
    b.refuse_range(IO_URING_FIRST, IO_URING_LAST);
    b.refuse_each(COMPAT_KEYRING_CALLS);
    if (!kind.namespaces) b.refuse_each(COMPAT_PRIVATE_CALLS);
    b.allow();
  };
  FilterBuilder native_size, compat_size;
  native_block(native_size);
  compat_block(compat_size);
  FilterBuilder b;
  b.load_arch();
  b.only_for(NATIVE_ARCH, native_size.size());
  native_block(b);
  b.only_for(COMPAT_ARCH, compat_size.size());
  compat_block(b);
  b.refuse(ENOSYS);
  return b.take();
}

// One program per kind, made once and kept for the backend's life.
const sock_fprog& seccomp_program(FilterKind kind) {
  struct Program {
    std::vector<sock_filter> filter;
    sock_fprog fprog;
    explicit Program(FilterKind k) : filter(build_filter(k)) {
      fprog = {static_cast<unsigned short>(filter.size()), filter.data()};
    }
  };
  static const Program programs[2][2] = {{Program({false, false}), Program({false, true})},
                                         {Program({true, false}), Program({true, true})}};
  return programs[kind.namespaces][kind.network].fprog;
}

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

std::atomic<bool> g_namespaces_allowed{true};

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

bool probe_namespaces() {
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

std::vector<fs::path> system_folders() { return {std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS)}; }

int landlock_abi() {
  static const int kernel_abi = ask_kernel_abi();
  int limit = g_abi_limit.load();
  return limit < 0 ? kernel_abi : std::min(kernel_abi, limit);
}

void set_landlock_abi_limit(int highest) { g_abi_limit.store(highest); }

bool command_namespaces_available() {
  if (!g_namespaces_allowed.load() || !settings().command_namespaces) return false;
  static const bool kernel_allows = probe_namespaces();
  return kernel_allows;
}

void set_command_namespaces_allowed(bool allowed) { g_namespaces_allowed.store(allowed); }

Isolation command_isolation() {
  Isolation out;
  out.landlock_abi = landlock_abi();
  out.namespaces = out.landlock_abi > 0 && command_namespaces_available();
  out.network = out.namespaces ? "namespace" : "seccomp";
  out.processes = out.namespaces ? "pid_namespace" : "subreaper";
  return out;
}

CommandSandbox::CommandSandbox(const SandboxRules& rules) {
  abi_ = landlock_abi();
  if (abi_ == 0) throw AppError(LANDLOCK_MISSING_MESSAGE, 403);
  namespaces_ = command_namespaces_available();
  network_namespace_ = namespaces_ && !rules.network;
  // Built here: the child only loads it.
  seccomp_program_ = &seccomp_program({namespaces_, rules.network});
  // With the network off it is closed either way: a network of its own, or
  // no socket family at all.
  network_restricted_ = !rules.network;

  ll::RulesetAttr attr{};
  attr.handled_access_fs = fs_rights_of(abi_);
  // Handled with no rule: every TCP connect and bind is refused. In a
  // network of its own the command may serve and reach its own loopback
  // (a test suite's server), and nothing else exists there.
  if (!rules.network && !network_namespace_ && abi_ >= 4)
    attr.handled_access_net = ll::NET_BIND_TCP | ll::NET_CONNECT_TCP;
  if (abi_ >= 6) attr.scoped = ll::SCOPE_ABSTRACT_UNIX_SOCKET | ll::SCOPE_SIGNAL;
  long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (fd < 0) sandbox_failed("набор правил Landlock", errno);
  ruleset_.reset(static_cast<int>(fd));

  const std::uint64_t handled = attr.handled_access_fs;
  // Real paths: /bin may be a link to /usr/bin, and a hidden folder is
  // compared with what the folders lead to.
  std::vector<fs::path> hidden;
  for (const fs::path& h : rules.hidden) {
    if (h.empty()) continue;
    if (std::optional<fs::path> real = resolve_real_path(h)) hidden.push_back(*real);
  }
  for (const fs::path& folder : rules.runnable) {
    std::error_code ec;
    fs::path real = fs::canonical(folder, ec);
    if (!ec) add_rule_around(ruleset_.get(), real, RUN_RIGHTS, handled, hidden);
  }
  for (const char* folder : READ_FOLDERS) add_rule(ruleset_.get(), folder, READ_RIGHTS, handled, true);
  for (const char* device : DEVICES) add_rule(ruleset_.get(), device, DEVICE_RIGHTS, handled, true);
  if (rules.network) {
    // Name resolution reads /etc/resolv.conf, often a link out of /etc
    // (/run/systemd/resolve/stub-resolv.conf): that one file too.
    std::error_code ec;
    fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
    if (!ec) add_rule(ruleset_.get(), resolv, ll::FS_READ_FILE, handled, true);
  }
  for (const fs::path& folder : rules.writable) add_rule(ruleset_.get(), folder, handled, handled, false);
  if (namespaces_) {
    plan_root(rules, hidden);
  } else {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
      sandbox_failed("канал к процессу-надзирателю", errno);
    duty_socket_[0].reset(pair[0]);
    duty_socket_[1].reset(pair[1]);
    for (const fs::path& folder : rules.writable) writable_roots_.push_back(fs::canonical(folder).string());
  }
}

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

// Hands descriptor `fd` over a Unix socket; 0 or an errno. System calls only.
int send_descriptor(int socket, int fd) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  return ::sendmsg(socket, &message, MSG_NOSIGNAL) == 1 ? 0 : errno;
}

// The descriptor that came over a Unix socket, or -1.
int receive_descriptor(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = space;
  message.msg_controllen = sizeof space;
  if (::recvmsg(socket, &message, MSG_CMSG_CLOEXEC) <= 0) return -1;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS || header->cmsg_len != CMSG_LEN(sizeof(int))) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return fd;
}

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

}  // namespace

// Makes for the command the change of mode or times its call asked for, when
// the file lies inside a writable folder; the answer is 0 or the errno the
// call gets. The warden works on its own copy of the path and on the file it
// opened and checked, so nothing the command changes meanwhile can move the
// change elsewhere. System calls only.
int CommandSandbox::change_file_for(const CommandSandbox& box, const seccomp_notif& request, int listener) {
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
  char where[64];
  if (fd_only || name[0] == '\0') {
    if (dirfd == AT_FDCWD) proc_path(where, static_cast<long>(request.pid), "cwd");
    else proc_path(where, static_cast<long>(request.pid), "fd", dirfd);
    held.fds[0] = ::open(where, O_PATH | O_CLOEXEC);
    if (held.fds[0] < 0) return errno == ENOENT ? EBADF : errno;
  } else {
    int base = AT_FDCWD;
    if (name[0] != '/') {
      if (dirfd == AT_FDCWD) proc_path(where, static_cast<long>(request.pid), "cwd");
      else proc_path(where, static_cast<long>(request.pid), "fd", dirfd);
      held.fds[1] = ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (held.fds[1] < 0) return errno == ENOENT ? EBADF : errno;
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
  if (!inside_roots(real, box.writable_roots_)) return EACCES;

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

int CommandSandbox::confine_child(const void* self) {
  // Between fork and exec: system calls only.
  const auto* sandbox = static_cast<const CommandSandbox*>(self);
  // No capability, whatever the backend runs as: none kept, none regained
  // by running a program as root (the bits are locked). Without the right
  // to change them (an ordinary user outside namespaces) there is nothing to
  // lose: the bounding set and the bits stay as they are.
  ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                 SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED);
  for (int cap = 0; cap <= 63; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_landlock_restrict_self, sandbox->ruleset_.get(), 0) != 0) return errno;
  if (sandbox->namespaces_) {
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, sandbox->seccomp_program_) != 0) return errno;
    return 0;
  }
  // Without namespaces the filter has a listener, handed to the warden.
  long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER,
                            sandbox->seccomp_program_);
  if (listener < 0) return errno;
  int err = send_descriptor(sandbox->duty_socket_[1].get(), static_cast<int>(listener));
  ::close(static_cast<int>(listener));
  ::close(sandbox->duty_socket_[0].get());
  ::close(sandbox->duty_socket_[1].get());
  return err;
}

int CommandSandbox::open_duty(const void* self) {
  // In the warden, once the command's process is forked: system calls only.
  const auto* box = static_cast<const CommandSandbox*>(self);
  ::close(box->duty_socket_[1].get());
  // The warden acts for the command, with no more rights than it: no
  // capability, even when the backend runs as root.
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2]{};
  ::syscall(SYS_capset, &header, none);
  return box->duty_socket_[0].get();
}

int CommandSandbox::serve_duty(const void* self, int fd) {
  const auto* box = static_cast<const CommandSandbox*>(self);
  if (fd == box->duty_socket_[0].get()) {
    // The command's process hands over the filter's listener, or ends first.
    int listener = receive_descriptor(fd);
    ::close(fd);
    return listener;
  }
  seccomp_notif request;
  std::memset(&request, 0, sizeof request);
  if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
    // A caller killed meanwhile is no reason to stop; a listener with no
    // process left is.
    return errno == ENOENT || errno == EINTR ? fd : -1;
  }
  seccomp_notif_resp response;
  std::memset(&response, 0, sizeof response);
  response.id = request.id;
  response.error = -change_file_for(*box, request, fd);
  ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
  return fd;
}

}  // namespace halvane
