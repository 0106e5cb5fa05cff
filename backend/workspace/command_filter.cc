#include "workspace/command_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "workspace/metadata_warden.h"

namespace halvane {

namespace {

// Builds a classic BPF program, one statement or jump at a time.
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
      b.notify_each(warden_metadata_calls());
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

}  // namespace

const sock_fprog& command_filter(bool namespaces, bool network) {
  const FilterKind kind{namespaces, network};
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

}  // namespace halvane
