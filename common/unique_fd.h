// A file descriptor owned by one object and closed when that object goes
// away: the backend's files, folders and pipes, and the shell's pipes to the
// backend it starts. Holds only the number.
#pragma once

namespace halvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it (-1 when there was none).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a pipe with both ends closed on exec; false (errno set) when the
// system refuses.
bool open_pipe(UniqueFd& read_end, UniqueFd& write_end);

}  // namespace halvane
