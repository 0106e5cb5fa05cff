// The desktop window shell as the rest of the program sees it: an application
// builder with a typed state store, a setup hook and a window-event listener;
// the running application with window lookup by label and its resource folder;
// and windows whose web view can evaluate a script and navigate to a URL.
// Nothing here names a toolkit: one platform file (GTK + WebKitGTK on Linux)
// implements run_window_shell(), and other platforms add theirs beside it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

namespace halvane::shell {

// One window as fixed at build time.
struct WindowConfig {
  std::string label;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

// One icon image (PNG bytes) of a given edge length in pixels.
struct IconImage {
  int size = 0;
  std::string_view png;
};

// The application's identity, its windows and its embedded frontend.
struct AppContext {
  std::string product_name;
  std::string version;
  std::string description;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string_view loading_html;  // the first page every window shows
  std::vector<IconImage> icons;
};

// Values registered once and found again by their type.
class StateStore {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  // The registered value of type T, or null.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// A window with its web view. Every method may be called from any thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  // Runs a script in the page; nullopt when it was handed to the web view,
  // else the error text.
  virtual std::optional<std::string> eval(const std::string& script) = 0;
  // Loads `url` in the web view; nullopt on success, else the error text.
  virtual std::optional<std::string> navigate(const std::string& url) = 0;
};

enum class WindowEventKind { CloseRequested, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
};

// The running application.
class App {
 public:
  virtual ~App() = default;
  StateStore& store() { return *store_; }
  template <typename T>
  std::shared_ptr<T> state() const {
    return store_->get<T>();
  }
  // The window with this label, or null when it does not exist (any more).
  virtual std::shared_ptr<Window> get_window(const std::string& label) = 0;
  // The folder that holds the program's resources, when it can be named.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

 protected:
  explicit App(std::shared_ptr<StateStore> store) : store_(std::move(store)) {}

 private:
  std::shared_ptr<StateStore> store_;
};

using SetupHook = std::function<void(App&)>;
using WindowEventListener = std::function<void(App&, Window&, const WindowEvent&)>;

// Everything the builder collected, handed to the platform's runner.
struct AppParts {
  std::shared_ptr<StateStore> store;
  SetupHook setup;
  WindowEventListener on_window_event;
};

// The folder that holds the program's resources, when it can be named; what
// App::resource_dir() gives once the application runs.
std::optional<std::filesystem::path> program_resource_dir();

// The platform's runner: creates the windows of `context`, calls the setup
// hook once and delivers window events until the last window has closed.
// nullopt when the application ran and ended, else the error text.
std::optional<std::string> run_window_shell(AppParts parts, const AppContext& context);

class AppBuilder {
 public:
  AppBuilder() : parts_{std::make_shared<StateStore>(), nullptr, nullptr} {}

  template <typename T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    parts_.store->manage<T>(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventListener listener) {
    parts_.on_window_event = std::move(listener);
    return *this;
  }
  // Runs the application until it ends; nullopt on a normal end, else the error.
  std::optional<std::string> run(const AppContext& context) {
    return run_window_shell(std::move(parts_), context);
  }

 private:
  AppParts parts_;
};

}  // namespace halvane::shell
