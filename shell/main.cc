// Halvane: the desktop program. Starts the local backend, opens one window on
// its loading page meanwhile, shows the backend's interface once it is ready
// (or an error page with the backend's log tails), and stops the backend when
// the window closes.
#include <pthread.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "shell/app_context.h"
#include "shell/backend_state.h"
#include "shell/supervisor.h"
#include "shell/window_shell.h"

using namespace halvane::shell;

namespace {

constexpr std::size_t kContextStackBytes = 8388608;

// Runs fn on a thread with the given stack size and waits for it; false when
// the thread cannot be started.
bool run_with_stack(std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace

int main() {
  // The backend starts first, so that it gets ready while the toolkit and the
  // web view start. It is started from this thread, which runs the toolkit
  // and lives as long as the program: the backend is tied to the thread that
  // started it. A failure is shown once the window is there.
  auto state = std::make_shared<BackendState>();
  auto launched = std::make_shared<LaunchResult>(launch_backend(*state, process_start_environment(program_resource_dir())));

  AppBuilder builder;
  builder.manage(state);
  builder.setup([launched](App& app) {
    if (auto failure = finish_start(app, std::move(*launched))) show_start_error(app, *failure);
  });
  builder.on_window_event([](App& app, Window&, const WindowEvent& event) {
    if (event.kind != WindowEventKind::CloseRequested) return;
    if (auto state = app.state<BackendState>()) stop_backend(*state);
  });

  std::optional<AppContext> context;
  std::string context_error = "the context thread could not be started";
  run_with_stack(kContextStackBytes, [&] {
    try {
      context = build_app_context();
    } catch (const std::exception& e) {
      context_error = e.what();
    }
  });
  if (!context) {
    stop_backend(*state);
    std::fprintf(stderr, "Halvane: cannot build the application context: %s\n", context_error.c_str());
    return 101;
  }

  if (auto error = builder.run(*context)) {
    stop_backend(*state);
    std::fprintf(stderr, "failed to run Halvane: %s\n", error->c_str());
    return 101;
  }
  return 0;
}
