// The namespaces of a command without full access (workspace/command_sandbox.h):
// whether the kernel lets this process make them, and what the sandbox's
// root is built from. CommandSandbox's plan of that root and the warden's
// entry into the namespaces (its enter hook) are defined in
// command_namespaces.cc. Only the sandbox's own files use it.
#pragma once

#include <utility>

namespace halvane::sandbox_parts {

// Read only: /proc for a process's own files (/proc/self: its descriptors,
// maps, status, limits) and the machine's (cpuinfo, meminfo, mounts); the
// files of other processes that matter (environ, mem, fd, cwd) also need
// ptrace rights, which Landlock gives only over the command's own
// processes. Of /sys only what runtimes ask to size themselves: the CPUs
// online (glibc's get_nprocs) and the control group limits (Go, Java, .NET).
inline constexpr const char* READ_FOLDERS[] = {"/proc", "/sys/devices/system/cpu", "/sys/fs/cgroup"};
inline constexpr const char* DEVICES[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom", "/dev/tty"};
// The links of /dev that shells and tools expect, in a root of the
// command's own.
inline constexpr std::pair<const char*, const char*> DEVICE_LINKS[] = {
    {"fd", "/proc/self/fd"}, {"stdin", "/proc/self/fd/0"}, {"stdout", "/proc/self/fd/1"}, {"stderr", "/proc/self/fd/2"}};

// Tries, once per call, in a child that does nothing else, every step a
// command's warden needs the kernel to allow; true when all succeed.
bool probe_namespaces();

}  // namespace halvane::sandbox_parts
