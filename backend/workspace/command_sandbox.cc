#include "workspace/command_sandbox.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "common/system.h"
#include "core/app_error.h"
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

// The seccomp filter: creating a Unix socket (Landlock cannot yet refuse
// connecting to one that has a path) and io_uring (whose requests would
// create sockets past this filter) are refused with EACCES; socketpair
// stays. 32-bit programs on a 64-bit system are held to the same rules;
// system calls of any other architecture are refused.
class FilterBuilder {
 public:
  void load_arch() { stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)); }
  void load_nr() { stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)); }
  void and_nr(std::uint32_t mask) { stmt(BPF_ALU | BPF_AND | BPF_K, mask); }
  // With the system call number loaded: refuses socket(AF_UNIX, ...).
  void refuse_unix_socket(std::uint32_t nr) {
    jump(BPF_JEQ, nr, 0, 4);
    load_first_argument();
    jump(BPF_JEQ, AF_UNIX, 0, 1);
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

#if defined(__x86_64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr std::uint32_t NATIVE_NR_MASK = ~0x40000000U;  // x32 system calls carry this bit
constexpr std::uint32_t COMPAT_ARCH = AUDIT_ARCH_I386;
constexpr std::uint32_t COMPAT_SOCKET = 359;
constexpr std::uint32_t COMPAT_SOCKETCALL = 102;
#elif defined(__aarch64__)
constexpr std::uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr std::uint32_t NATIVE_NR_MASK = ~0U;
constexpr std::uint32_t COMPAT_ARCH = AUDIT_ARCH_ARM;
constexpr std::uint32_t COMPAT_SOCKET = 281;
constexpr std::uint32_t COMPAT_SOCKETCALL = 0;  // none
#else
#error "the command sandbox knows the system calls of x86-64 and AArch64 only"
#endif
// The io_uring calls have these numbers on every architecture.
constexpr std::uint32_t IO_URING_FIRST = 425, IO_URING_LAST = 427;

std::vector<sock_filter> build_filter() {
  // Each block's size is measured on a scratch builder first, for the jump
  // over it.
  auto native_block = [](FilterBuilder& b) {
    b.load_nr();
    if (NATIVE_NR_MASK != ~0U) b.and_nr(NATIVE_NR_MASK);
    b.refuse_unix_socket(__NR_socket);
    b.refuse_range(IO_URING_FIRST, IO_URING_LAST);
    b.allow();
  };
  auto compat_block = [](FilterBuilder& b) {
    b.load_nr();
    b.refuse_unix_socket(COMPAT_SOCKET);
    if (COMPAT_SOCKETCALL != 0) b.refuse_socketcall_socket(COMPAT_SOCKETCALL);
    b.refuse_range(IO_URING_FIRST, IO_URING_LAST);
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

const sock_fprog& seccomp_program() {
  static const std::vector<sock_filter> filter = build_filter();
  static const sock_fprog program{static_cast<unsigned short>(filter.size()),
                                  const_cast<sock_filter*>(filter.data())};
  return program;
}

}  // namespace

std::vector<fs::path> system_folders() { return {std::begin(SYSTEM_FOLDERS), std::end(SYSTEM_FOLDERS)}; }

int landlock_abi() {
  static const int kernel_abi = ask_kernel_abi();
  int limit = g_abi_limit.load();
  return limit < 0 ? kernel_abi : std::min(kernel_abi, limit);
}

void set_landlock_abi_limit(int highest) { g_abi_limit.store(highest); }

CommandSandbox::CommandSandbox(const SandboxRules& rules) {
  abi_ = landlock_abi();
  if (abi_ == 0) throw AppError(LANDLOCK_MISSING_MESSAGE, 403);
  seccomp_program_ = &seccomp_program();  // built here: the child only loads it

  ll::RulesetAttr attr{};
  attr.handled_access_fs = fs_rights_of(abi_);
  network_restricted_ = !rules.network && abi_ >= 4;
  // Handled with no rule: every TCP connect and bind is refused.
  if (network_restricted_) attr.handled_access_net = ll::NET_BIND_TCP | ll::NET_CONNECT_TCP;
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
}

int CommandSandbox::confine_child(const void* self) {
  // Between fork and exec: system calls only.
  const auto* sandbox = static_cast<const CommandSandbox*>(self);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_landlock_restrict_self, sandbox->ruleset_.get(), 0) != 0) return errno;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, sandbox->seccomp_program_) != 0) return errno;
  return 0;
}

}  // namespace halvane
