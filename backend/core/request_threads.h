// The threads the HTTP server runs requests on: started on demand up to a
// limit, reused, and ended after they have been idle for a while. Tasks
// beyond the limit wait in order. Its threads use the object itself, so it
// must outlive them: the server stops it (stop() below) before it goes.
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
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace halvane {

class RequestThreads {
 public:
  RequestThreads(std::size_t max_threads, std::chrono::seconds idle_time)
      : max_threads_(max_threads), idle_time_(idle_time) {}
  // Waits for the threads as stop() does, without a bound.
  ~RequestThreads();
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;

  // Runs `task` on an idle thread, a new one, or the first that becomes
  // free. Tasks handle their own failures. Once stop() was called a task is
  // dropped without running (destroyed on the calling thread).
  void run(std::function<void()> task);

  // Takes no more tasks; the tasks already queued still run. Idle threads
  // end at once, busy ones after their last task. Waits until every thread
  // has ended and joins it, or until `deadline`: true when all have ended.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  void work();
  bool quiet();  // with mutex_ held, nothing running: true when it is time to trim
  void join_finished();  // joins the threads that have ended on their own (mutex_ not held)

  const std::size_t max_threads_;
  const std::chrono::seconds idle_time_;
  std::mutex mutex_;
  std::condition_variable wake_;   // a task arrived, or the stop
  std::condition_variable ended_;  // a thread ended
  std::deque<std::function<void()>> tasks_;
  std::map<std::thread::id, std::thread> running_;  // every thread that has not ended
  std::list<std::thread> finished_;                  // ended, still to be joined
  bool stopping_ = false;
  std::size_t idle_ = 0;
  std::size_t busy_ = 0;
  std::chrono::steady_clock::time_point last_trim_{};
};

}  // namespace halvane
