// The sandbox of the commands the agent runs without full access. Three
// layers, each holding on its own:
//
// - Namespaces, where the kernel lets an ordinary user make them (a user
//   namespace with mount, PID, IPC and, with the network off, network
//   namespaces): the command sees a root of its own that holds only the
//   system's folders and /proc read-only, a few devices, the project and its
//   own temporary folder (read and write); nothing else exists for it, so it
//   can neither read nor stat, watch, chmod, chown, touch or set attributes
//   on anything else, and nothing of the system's folders can be changed.
//   It has its own SysV IPC and keyrings, its own loopback (nothing outside
//   is reachable with the network off), and it is the first process of a
//   PID namespace: when it ends, every process it started ends with it.
// - Landlock (its system calls used directly), as before: read and run the
//   system's folders (/usr, /bin, /sbin, /lib*, /etc, /opt, less any folder
//   it is told to leave out), read /proc and the few parts of /sys ordinary
//   tools ask (the CPUs, the control groups), read and write the usual
//   character devices, and read, write and run the folders it is given.
//   TCP connect and bind are refused while the network is off and no network
//   namespace closes it (Landlock ABI 4); signals and abstract Unix sockets
//   outside the command are refused (ABI 6).
// - A seccomp filter: no Unix socket of its own (to reach the session bus,
//   an ssh agent or an X server), no io_uring, no keyrings; sockets only of
//   the families the network allows (none at all with the network off and
//   no network namespace); without namespaces also no SysV IPC or message
//   queues, no inotify or fanotify, no chown and no extended attributes;
//   changing a file's mode or times goes to the warden, which does it only
//   inside the project and the temporary folder.
// Whatever the backend runs as, the command keeps no capability.
//
// The plan (ruleset, filter, the root's mounts) is made in the backend; the
// children of the fork only carry it out, with system calls, between fork
// and exec. A CommandSandbox owns its ruleset descriptor and keeps no
// reference to anything else.
#pragma once

#include <filesystem>
#include <string>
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

// Whether the kernel lets this process make the namespaces of the sandbox
// (tried once, in a child that does nothing else).
bool command_namespaces_available();

// For tests: false acts as if the kernel refused namespaces; true gives back
// what the kernel offers.
void set_command_namespaces_allowed(bool allowed);

// How commands without full access are confined on this machine, as
// GET /api/access reports it: "landlock_abi", "namespaces" (true or false),
// "network" with the network switch off ("namespace": a network of their
// own; "seccomp": no socket at all), "processes" ("pid_namespace" or
// "subreaper": how every process a command starts ends with it).
struct Isolation {
  int landlock_abi = 0;
  bool namespaces = false;
  const char* network = "seccomp";
  const char* processes = "subreaper";
};
Isolation command_isolation();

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
  // The command has no way out through the network: the switch is off, and
  // a network namespace or the seccomp filter closes every socket family.
  bool network_restricted() const { return network_restricted_; }
  // The command runs in namespaces of its own (see above).
  bool namespaces() const { return namespaces_; }

  // Has `options` start their program in this sandbox, as a command without
  // full access runs: confined (hook), under a warden (contain), in the
  // namespaces (enter_hook) where there are any, the warden serving its
  // duty where there are none. The sandbox must outlive the start.
  void confine(ProcessOptions& options) const {
    options.before_exec = hook();
    options.contain = true;
    options.enter = enter_hook();
    options.pid_namespace = namespaces_;
    options.duty = warden_duty();
  }

  // For ProcessOptions::before_exec: the child confines itself with this
  // sandbox (no capability, Landlock, seccomp). The sandbox must outlive
  // the start.
  ChildHook hook() const { return {&CommandSandbox::confine_child, this}; }
  // For ProcessOptions::enter with `contain` and `pid_namespace`: the
  // warden enters the namespaces and builds the command's root. Empty
  // without namespaces (the warden is then only a subreaper).
  ChildHook enter_hook() const {
    return namespaces_ ? ChildHook{&CommandSandbox::enter_namespaces, this} : ChildHook{};
  }
  // For ProcessOptions::duty with `contain`: without namespaces the warden
  // changes the mode and times of files for the command, and only of files
  // inside its writable folders (the seccomp filter hands those calls to
  // it). Empty in namespaces, where the root itself holds the rule.
  WardenDuty warden_duty() const {
    return namespaces_ ? WardenDuty{}
                       : WardenDuty{&CommandSandbox::open_duty, &CommandSandbox::serve_duty, this};
  }

  // What the command's root is made of, in the order it is built.
  struct MountStep {
    enum class Kind { Bind, Cover, Link } kind;
    std::string source;  // Bind: the path to bind; Link: the link's text
    std::string target;  // under the new root's base, ready for the system call
    bool writable = false;
    bool device = false;
    bool file = false;  // Bind: a file, not a folder
    std::vector<std::string> parents;  // folders to make first, outermost first
  };

 private:
  static int confine_child(const void* self);
  static int enter_namespaces(const void* self);
  static int open_duty(const void* self);
  static int serve_duty(const void* self, int fd);
  void plan_root(const SandboxRules& rules, const std::vector<fs::path>& hidden);

  UniqueFd ruleset_;
  const void* seccomp_program_ = nullptr;  // a sock_fprog that lives as long as the backend
  int abi_ = 0;
  bool network_restricted_ = false;
  bool namespaces_ = false;
  bool network_namespace_ = false;
  // The namespace plan, made before the fork: every text the child needs.
  std::vector<MountStep> steps_;
  std::string uid_map_, gid_map_;
  // One descriptor per Bind step, filled in the child (its own copy).
  mutable std::vector<int> trees_;
  // Without namespaces: the pair the command's process hands the filter's
  // listener over to the warden, and the real paths of the writable
  // folders the warden may change files in.
  UniqueFd duty_socket_[2];
  std::vector<std::string> writable_roots_;
};

}  // namespace halvane
