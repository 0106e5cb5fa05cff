#include "core/request_threads.h"

#include <malloc.h>

#include <iostream>
#include <system_error>
#include <thread>

namespace halvane {

void RequestThreads::run(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || threads_ >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    std::thread([this] { work(); }).detach();
    ++threads_;
  } catch (const std::system_error& e) {
    // The task waits for a thread that is running or idle now.
    std::cerr << "halvane-backend: cannot start a request thread: " << e.what() << std::endl;
    wake_.notify_one();
  }
}

void RequestThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool have = wake_.wait_for(lock, idle_time_, [this] { return !tasks_.empty(); });
    --idle_;
    if (!have) {
      --threads_;
      // The last thread to go always trims: its and its peers' caches were
      // freed after the trim that came when their last task ended.
      bool trim = busy_ == 0 && tasks_.empty() && (threads_ == 0 || quiet());
      lock.unlock();
      if (trim) ::malloc_trim(0);
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++busy_;
    lock.unlock();
    task();  // tasks handle their own failures
    task = nullptr;
    lock.lock();
    if (--busy_ == 0 && tasks_.empty() && quiet()) {
      lock.unlock();
      ::malloc_trim(0);  // outside the lock: new tasks need not wait for it
      lock.lock();
    }
  }
}

bool RequestThreads::quiet() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ < std::chrono::seconds(1)) return false;
  last_trim_ = now;
  return true;
}

}  // namespace halvane
