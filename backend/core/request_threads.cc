#include "core/request_threads.h"

#include <malloc.h>

#include <iostream>
#include <system_error>

namespace halvane {

RequestThreads::~RequestThreads() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [this] { return running_.empty(); });
  lock.unlock();
  join_finished();
}

void RequestThreads::run(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task = nullptr;  // what it holds goes outside the lock
    return;
  }
  tasks_.push_back(std::move(task));
  if (idle_ >= tasks_.size() || running_.size() >= max_threads_) {
    wake_.notify_one();
    return;
  }
  try {
    // The new thread takes the lock first thing: it finds itself listed.
    std::thread thread([this] { work(); });
    std::thread::id id = thread.get_id();
    running_.emplace(id, std::move(thread));
  } catch (const std::system_error& e) {
    // The task waits for a thread that is running or idle now.
    std::cerr << "halvane-backend: cannot start a request thread: " << e.what() << std::endl;
    wake_.notify_one();
  }
}

bool RequestThreads::stop(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
    if (!ended_.wait_until(lock, deadline, [this] { return running_.empty(); })) return false;
  }
  join_finished();
  return true;
}

void RequestThreads::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait_for(lock, idle_time_, [this] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) {
      // Idle for long enough, or the server stops: this thread ends. It
      // joins the threads that ended before it and leaves itself to be
      // joined by the next one (or by stop()), so ended threads never pile up.
      std::list<std::thread> earlier;
      earlier.swap(finished_);
      auto self = running_.find(std::this_thread::get_id());
      finished_.push_back(std::move(self->second));
      running_.erase(self);
      // The last thread to go always trims: its and its peers' caches were
      // freed after the trim that came when their last task ended.
      bool trim = !stopping_ && busy_ == 0 && (running_.empty() || quiet());
      ended_.notify_all();
      lock.unlock();
      for (std::thread& t : earlier) t.join();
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
    if (--busy_ == 0 && tasks_.empty() && !stopping_ && quiet()) {
      lock.unlock();
      ::malloc_trim(0);  // outside the lock: new tasks need not wait for it
      lock.lock();
    }
  }
}

void RequestThreads::join_finished() {
  std::list<std::thread> done;
  {
    std::lock_guard lock(mutex_);
    done.swap(finished_);
  }
  for (std::thread& t : done) t.join();
}

bool RequestThreads::quiet() {
  auto now = std::chrono::steady_clock::now();
  if (now - last_trim_ < std::chrono::seconds(1)) return false;
  last_trim_ = now;
  return true;
}

}  // namespace halvane
