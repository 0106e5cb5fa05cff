// The seccomp filter of the commands the agent runs without full access.
// Always refused: creating a Unix socket (Landlock cannot yet refuse
// connecting to one that has a path), io_uring (whose requests would create
// sockets past the filter) and the kernel's keyrings (the user's keys live
// there). Sockets only of the families the network allows: the Internet and
// netlink with the network on or in a network of the command's own, none at
// all otherwise. Without namespaces, also what they would have made private
// or invisible: SysV IPC and POSIX message queues (shared with the user's
// other programs), inotify and fanotify (a watch needs no Landlock right),
// chown and extended attributes; and the calls that change a file's mode or
// times go to the filter's listener, the warden (workspace/metadata_warden.h).
// Refusals answer EACCES ("Permission denied"). 32-bit programs on a 64-bit
// system are held to the same rules; system calls of any other architecture
// are refused. Keeps no reference to anything.
#pragma once

#include <linux/filter.h>

namespace halvane {

// The filter for commands in namespaces of their own (or not) with the
// network on (or off): made once per kind, kept for the backend's life.
const sock_fprog& command_filter(bool namespaces, bool network);

}  // namespace halvane
