// The shell's one shared record: the running backend and the two log files
// that receive its output, each behind a lock of its own. A lock is poisoned
// when code holding it fails with an exception; every later holder sees that
// and backs off instead of trusting a half-updated value.
// Lock order: `child` first; the two log locks are never held together.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "shell/child_process.h"

namespace halvane::shell {

template <typename T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value) under the lock and returns true; returns false without
  // running it when the lock is poisoned. An exception escaping fn poisons the
  // lock and goes on to the caller.
  template <typename F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

struct BackendState {
  Guarded<std::unique_ptr<ChildProcess>> child;
  Guarded<std::optional<std::filesystem::path>> stderr_log;
  Guarded<std::optional<std::filesystem::path>> stdout_log;
};

}  // namespace halvane::shell
