#include "workspace/command_sandbox.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "common/system.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "workspace/command_filter.h"
#include "workspace/command_namespaces.h"
#include "workspace/metadata_warden.h"
#include "workspace/project_paths.h"

namespace halvane {

using namespace sandbox_parts;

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

std::atomic<bool> g_namespaces_allowed{true};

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
  seccomp_program_ = &command_filter(namespaces_, rules.network);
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
  response.error = -change_file_for(box->writable_roots_, request, fd);
  ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
  return fd;
}

}  // namespace halvane
