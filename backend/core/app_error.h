// AppError: the backend's one error type for expected failures (a message shown
// to the user unchanged and an HTTP status). ClientDisconnected: the streaming
// client went away; it ends the request without any further write.
#pragma once

#include <stdexcept>
#include <string>

namespace halvane {

class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& message, int status = 400)
      : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

class ClientDisconnected : public std::exception {
 public:
  const char* what() const noexcept override { return "client disconnected"; }
};

}  // namespace halvane
