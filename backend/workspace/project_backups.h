// The project's backups: every file the sandbox overwrites, moves away or
// reverts is first copied into a folder of its own,
// ".morva-lite/backups/<stamp>/<path in the project>" (files from outside the
// project under "external/<absolute path>"), reached from the project root
// without following any link. Plus the pieces the sandbox's writers share:
// temporary names, the guard that removes an unused temporary file, and the
// error for a failed file operation.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace halvane {

namespace fs = std::filesystem;

// Copies the open file `src` (status `st`, at `real`) into a new stamp
// folder of the backups of the project at `root` ("<stamp>-2", "-3", ...
// when that second's folder exists); returns the copy's display path. The
// copy appears whole or not at all.
std::string make_backup(int src, const struct stat& st, const fs::path& real, const fs::path& root);

// The stem of a temporary file beside `name`: "." and the name, cut to 96
// bytes at a character boundary.
std::string temp_stem(const std::string& name);

// Removes a temporary file in the folder `dir` unless it was renamed into
// place (`armed` cleared). Keeps the folder's descriptor, which must outlive it.
struct TempGuard {
  int dir;
  std::string name;
  bool armed = true;
  ~TempGuard() {
    if (armed) ::unlinkat(dir, name.c_str(), 0);
  }
};

// std::system_error "<what> '<path>'" for an errno.
[[noreturn]] void throw_path_error(int err, const std::string& what, const fs::path& path);

}  // namespace halvane
