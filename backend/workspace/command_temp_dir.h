// A private temporary folder for one command the agent runs: made new in the
// system's temporary folder (mkdtemp, mode 0700) and removed with everything
// in it when the object goes, whatever the command left there (folders it
// made unreadable, links to files elsewhere, which are removed and never
// followed, trees too deep for a recursion). Keeps its path and an open
// descriptor of the folder.
#pragma once

#include <filesystem>

#include "common/unique_fd.h"

namespace halvane {

namespace fs = std::filesystem;

class CommandTempDir {
 public:
  // Throws AppError 500 when the folder cannot be made.
  CommandTempDir();
  // Removes the folder; what cannot be removed is reported on standard error.
  ~CommandTempDir();
  CommandTempDir(const CommandTempDir&) = delete;
  CommandTempDir& operator=(const CommandTempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  UniqueFd folder_;
};

// Removes everything inside the open folder `dirfd` without following links;
// false when something stayed (after a bounded number of passes).
bool empty_folder(int dirfd);

}  // namespace halvane
