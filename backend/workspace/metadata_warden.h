// What the warden of a command does for it where the command has no
// namespaces of its own: the seccomp filter hands it every call that changes
// a file's mode or times (chmod, fchmod, fchmodat, fchmodat2, utimensat,
// utimes, futimesat, utime), and it makes the change only when the file lies
// inside one of the command's writable folders. It reads the call's path and
// times from the command's memory, opens the file itself and changes the
// file it opened and checked, so nothing the command changes meanwhile can
// move the change elsewhere. Everything here runs in the warden, a copy of
// the backend made by fork: system calls only, nothing allocated. Keeps no
// reference to anything.
#pragma once

#include <linux/seccomp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvane {

// The system calls of the native architecture the warden serves.
const std::vector<std::uint32_t>& warden_metadata_calls();

// Makes the change `request` asks for, when its file lies inside one of
// `writable_roots` (real paths); answers 0 or the errno the call gets
// (EACCES outside). `listener` is the filter's, to check that the caller is
// still the one that asked.
int change_file_for(const std::vector<std::string>& writable_roots, const seccomp_notif& request, int listener);

// Hands descriptor `fd` over a Unix socket; 0 or an errno.
int send_descriptor(int socket, int fd);
// The descriptor that came over a Unix socket, or -1.
int receive_descriptor(int socket);

}  // namespace halvane
