/*
 * Replaces owned descriptors, closing the old one first, and fills two owners from a new pipe.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

namespace halvane {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

bool open_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // A refusal leaves both owners' earlier descriptors untouched.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

}  // namespace halvane
