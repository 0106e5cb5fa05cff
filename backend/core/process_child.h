// The child side of the fork path of the process runner (core/process.h):
// the plan the runner makes before the fork, and what the forked child does
// with it: its streams, signal handling and process group, the warden that
// contains the program and everything it starts (ProcessOptions::contain,
// with a PID namespace of its own when asked), and the exec. Only
// process.cc uses it.
#pragma once

#include <sys/types.h>

#include "core/process.h"

namespace halvane {

// Everything the child of the fork path needs, made before the fork.
struct ForkPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: the backend's
  int streams[3];   // -1: the backend's
  bool new_session;
  ChildHook hook;
  int report_fd;  // the child writes its errno here when the start fails
  // A warden between the backend and the program (ProcessOptions::contain).
  bool contain;
  ChildHook enter;
  bool pid_namespace;
  WardenDuty duty;
  pid_t backend;  // the warden ends when the backend does
};

// Runs in the forked child with every signal blocked (the parent blocks
// them around the fork, so no handler of the backend runs there): sets the
// child up as `p` says and runs the program, under a warden when asked.
// Async-signal-safe calls only. When the start fails, the child writes its
// errno to p.report_fd and exits 127.
[[noreturn]] void exec_child(const ForkPlan& p);

}  // namespace halvane
