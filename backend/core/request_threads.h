// The threads the HTTP server runs requests on: started on demand up to a
// limit, reused, and ended after they have been idle for a while. Tasks
// beyond the limit wait in order. Its threads use the object itself, so it
// must outlive them: the server keeps it until the process ends.
//
// When the last running task ends, or an idle thread ends, and no task
// runs, the memory freed since is given back to the system (at most once a
// second): after a burst of requests the process returns to near its size
// at rest instead of keeping the peak in its allocator's arenas.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace halvane {

class RequestThreads {
 public:
  RequestThreads(std::size_t max_threads, std::chrono::seconds idle_time)
      : max_threads_(max_threads), idle_time_(idle_time) {}
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `task` on an idle thread, a new one, or the first that becomes
  // free. Tasks handle their own failures.
  void run(std::function<void()> task);

 private:
  void work();
  bool quiet();  // with mutex_ held, nothing running: true when it is time to trim


  const std::size_t max_threads_;
  const std::chrono::seconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace halvane
