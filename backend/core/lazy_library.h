// A shared library opened on its first use rather than linked, so that a
// start of the backend does not load it: its functions are looked up once
// into a table of function pointers. A failure is reported and tried again
// on the next use. Every table ever loaded stays for the life of the
// process (a caller may still hold one after the library's name was set
// anew), like the library itself.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane {

// Looks up `name` in `library` into `out`; std::runtime_error "no function
// <name>" when it has none.
template <typename Fn>
void resolve_function(void* library, const char* name, Fn& out) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) throw std::runtime_error(std::string("no function ") + name);
  out = reinterpret_cast<Fn>(symbol);
}

template <typename Api>
class LazyLibrary {
 public:
  explicit LazyLibrary(std::string name) : name_(std::move(name)) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The table, filled on first use by `fill(library, api)` (which throws
  // std::exception when the library will not do). When the library cannot
  // be opened or filled, throws what `fail(name, reason)` returns.
  template <typename Fill, typename Fail>
  const Api& get(Fill fill, Fail fail) {
    if (const Api* api = loaded_.load(std::memory_order_acquire)) return *api;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const Api* api = loaded_.load(std::memory_order_acquire)) return *api;
    std::string failure;
    void* library = ::dlopen(name_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* text = ::dlerror();
      failure = text ? text : "unknown failure";
    } else {
      try {
        auto api = std::make_unique<Api>();
        fill(library, *api);
        const Api* kept = api.get();
        tables_.push_back(std::move(api));
        loaded_.store(kept, std::memory_order_release);
        return *kept;
      } catch (const std::exception& e) {
        failure = e.what();
        ::dlclose(library);
      }
    }
    throw fail(name_, failure);
  }

  // The library to open from the next use on (for tests and settings).
  void set_name(std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = std::move(name);
    loaded_.store(nullptr, std::memory_order_release);
  }

 private:
  std::mutex mutex_;
  std::string name_;  // guarded by mutex_
  std::atomic<const Api*> loaded_{nullptr};
  std::vector<std::unique_ptr<Api>> tables_;  // guarded by mutex_; never freed
};

}  // namespace halvane
