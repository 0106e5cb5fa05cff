// The sandbox of the commands the agent runs without full access, built on
// the kernel's Landlock (used directly through its system calls) and a small
// seccomp filter for what Landlock cannot refuse yet. A confined command may
// read and run the system's folders (/usr, /bin, /sbin, /lib*, /etc, /opt,
// less any folder it is told to leave out),
// read /proc and the few parts of /sys that ordinary tools ask (the CPUs,
// the control groups), read and write the usual character devices, and read,
// write and run anything in the folders it is given (the project and its own
// temporary folder); nothing else of the file system. TCP connect and bind
// are refused unless the network is allowed (where the kernel can refuse
// them: Landlock ABI 4); signals to processes outside the command and
// abstract Unix sockets outside it are refused (ABI 6); creating a Unix
// socket of its own (to reach the session bus, an ssh agent or an X server)
// and io_uring are refused by the seccomp filter.
//
// The ruleset is built in the backend with the highest ABI the kernel
// offers; the child of the fork only applies it, with system calls, between
// fork and exec. A CommandSandbox owns its ruleset descriptor and keeps no
// reference to anything else.
#pragma once

#include <filesystem>
#include <vector>

#include "common/unique_fd.h"
#include "core/process.h"

namespace halvane {

namespace fs = std::filesystem;

// The Landlock ABI version the kernel offers (1, 2, ...), or 0 when it offers
// none: Landlock missing from the kernel, left out at boot, or its system
// calls refused by a filter the backend runs under. Asked once.
int landlock_abi();

// For tests: acts as if the kernel offered at most ABI `highest`; 0 makes
// Landlock look unavailable, and a negative value gives back what the
// kernel offers.
void set_landlock_abi_limit(int highest);

// The AppError message a command without full access gets when the kernel
// offers no Landlock.
extern const char* const LANDLOCK_MISSING_MESSAGE;

// The system's folders a command reads and runs programs from, where they
// exist: /usr, /bin, /sbin, /lib, /lib32, /lib64, /libx32, /etc, /opt.
std::vector<fs::path> system_folders();

struct SandboxRules {
  // Folders the command may read, write and run programs from, with all
  // they hold: the project and the command's own temporary folder.
  std::vector<fs::path> writable;
  // TCP connect and bind allowed; false refuses them where the kernel can.
  bool network = false;
  // Folders the command may read and run programs from.
  std::vector<fs::path> runnable = system_folders();
  // Folders left out of `runnable` should they lie inside one (Halvane's
  // own folder with its halvane.desktop.json under /opt, say): the rest of
  // that folder is granted entry by entry around them.
  std::vector<fs::path> hidden;
};

class CommandSandbox {
 public:
  // Builds the ruleset. Throws AppError 403 (LANDLOCK_MISSING_MESSAGE) when
  // the kernel offers no Landlock, and AppError 500 when a writable folder
  // cannot be opened or the kernel refuses the ruleset.
  explicit CommandSandbox(const SandboxRules& rules);
  CommandSandbox(const CommandSandbox&) = delete;
  CommandSandbox& operator=(const CommandSandbox&) = delete;

  // The Landlock ABI the ruleset was built for.
  int abi() const { return abi_; }
  // TCP connect and bind are refused (the network is off and the kernel can
  // refuse them).
  bool network_restricted() const { return network_restricted_; }

  // For ProcessOptions::before_exec: the child confines itself with this
  // sandbox. The sandbox must outlive the start.
  ChildHook hook() const { return {&CommandSandbox::confine_child, this}; }

 private:
  static int confine_child(const void* self);

  UniqueFd ruleset_;
  const void* seccomp_program_ = nullptr;  // a sock_fprog that lives as long as the backend
  int abi_ = 0;
  bool network_restricted_ = false;
};

}  // namespace halvane
