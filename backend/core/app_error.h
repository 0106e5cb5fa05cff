// AppError: the backend's one error type for expected failures (a message shown
// to the user unchanged and an HTTP status). ClientDisconnected: the streaming
// client went away; it ends the request without any further write.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvane {

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

// The AppError a client deserves for a failure of the file system that its
// own path caused (a name component too long, a name the file system
// refuses); nullopt for any other failure. The system's message would name
// the whole absolute path; this one names none.
inline std::optional<AppError> path_client_error(const std::system_error& e) {
  if (e.code() == std::errc::filename_too_long) return AppError("File name is too long", 400);
  if (e.code() == std::errc::illegal_byte_sequence) return AppError("File name is not valid on this file system", 400);
  return std::nullopt;
}

class ClientDisconnected : public std::exception {
 public:
  const char* what() const noexcept override { return "client disconnected"; }
};

}  // namespace halvane
