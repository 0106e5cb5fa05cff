// halvane-backend: fixes its folders and settings, prints its banner and
// serves the JSON API and the web interface on 127.0.0.1 until SIGINT or
// SIGTERM; then running chat turns save what they have, every thread is
// joined and main returns (exit code 0; 1 when something did not end within
// the stop's bound).
#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "agent/running_turns.h"
#include "api/routes.h"
#include "common/system.h"
#include "core/app_version.h"
#include "core/environment_secrets.h"
#include "core/router.h"
#include "core/secrets.h"
#include "core/session_token.h"
#include "core/settings.h"
#include "core/users.h"
#include "update/installer.h"
#include "workspace/projects.h"
#include "workspace/request_scope.h"
#include "workspace/stale_temp_files.h"

using namespace halvane;

namespace {

// The desktop shell's readiness pipe: HALVANE_READY_FD names the write end it
// passed down. Taken at the start (closed on exec from then on, and the
// variable gone, so the programs the agent runs see neither); -1 without one.
int take_ready_fd() {
  const char* text = std::getenv("HALVANE_READY_FD");
  if (!text) return -1;
  char* end = nullptr;
  long fd = std::strtol(text, &end, 10);
  bool valid = *text && !*end && fd > 2 && fd < INT_MAX && ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0;
  ::unsetenv("HALVANE_READY_FD");
  return valid ? static_cast<int>(fd) : -1;
}

int ready_fd = -1;

// Tells the shell the server listens: one line, then the pipe is closed.
void say_ready() {
  if (ready_fd < 0) return;
  static const char kReady[] = "ready\n";
  ssize_t written;
  do {
    written = ::write(ready_fd, kReady, sizeof kReady - 1);
  } while (written < 0 && errno == EINTR);
  ::close(ready_fd);
  ready_fd = -1;
}

// Run once the server listens: the word to the desktop shell that it may
// open the interface, then what need not hold up the first answer: the
// open project's entry in the recent list, then the leftovers of writes a
// crash cut short (a walk of the data folder and of every user's project,
// long on a large project). Neither touches what a request of this process
// writes: its temporary files carry this process's id and are kept.
void after_listening() {
  say_ready();
  write_remembered_project();
  try {
    remove_stale_temp_files_at_start();
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: cannot remove leftover temporary files: " << e.what() << std::endl;
  }
}

#ifdef HALVANE_PLANT_LEAK_HOOK
// Allocated on a thread that then ends, so that no stack still names it.
void plant_leak() {
  std::thread([] {
    char* volatile block = new char[4096];
    block[0] = 1;
  }).join();
}
#endif

}  // namespace

int main() {
  // Before any secret is read: the process's environment (API keys, the SSH
  // password) and memory are closed to the user's other processes, a
  // command the agent runs among them. /proc/<pid>/environ, mem and fd, and
  // attaching a debugger, need privileges then; no core file is written.
  // A program this process starts is an ordinary process again after its
  // exec, and the kill, wait and pipes of the desktop shell work as before.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    std::cerr << "halvane-backend: cannot close the process to other programs: " << errno_text(errno) << std::endl;
    return 1;
  }
  // A log reader that goes away must not end the backend: writes then fail
  // with EPIPE instead of raising SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  ready_fd = take_ready_fd();
  // The keys, the SSH password and the session token leave the environment
  // before anything else runs: the settings read them from here, the
  // programs this process starts never get them, and its
  // /proc/<pid>/environ (the start's block) holds zeros in their place.
  EnvLookup env = with_taken_values(take_secret_environment(), process_env(EnvValues::any_bytes));
  // Answers of a few MiB (a file's text, its JSON) are built on every such
  // request: kept in the heap rather than mapped fresh each time, they cost
  // no page faults; 8 MiB of free heap is kept before any is given back.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  // Two arenas serve two cores' worth of request threads; one per thread
  // (up to eight per core) would each keep its own free memory after a burst.
  mallopt(M_ARENA_MAX, 2);
  Router router;
  std::string host;
  std::int64_t port = 8787;
  // A token the desktop shell made and handed down is never printed (the
  // shell copies the output into log files); one made here is, in the
  // address to open.
  bool token_given = false;
  fs::path token_file;
  try {
    auto given_token = env(SESSION_TOKEN_VARIABLE);
    token_given = given_token && !given_token->empty();
    install_session_token(choose_session_token(given_token));
    Folders dirs = compute_folders(env, executable_dir(), current_platform());
    migrate_legacy_app_state(dirs);
    Json secrets = load_runtime_secrets(dirs);
    install_settings(read_settings(env, secrets, dirs));
    install_app_version(read_app_version(env, dirs));

    const std::string& user = settings().default_user_id;
    if (!fs::exists(user_state_file(user))) set_user_workspace(settings().cwd_workspace, user);
    // A download a crash cut short (a folder of a few files: cheap enough to
    // do before the first answer, and no download of this process runs yet).
    remove_stale_update_downloads();

    host = env("MORVA_LITE_HOST").value_or("");
    if (host.empty()) host = "127.0.0.1";
    if (auto value = env("MORVA_LITE_PORT")) port = parse_number("MORVA_LITE_PORT", value, 8787);
    if (port < 0 || port > 65535) throw SettingsError("Port out of range: " + std::to_string(port));
    router = build_routes();
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: " << e.what() << std::endl;
    return 1;
  }
  // For the user's own scripts; a command the agent runs cannot read the
  // data folder. The server works without it.
  try {
    token_file = session_token_file(settings().dirs.app_state_dir);
    write_session_token_file(token_file, session_token());
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: cannot write the session token file: " << e.what() << std::endl;
    token_file.clear();
  }

  // The open project goes first in the recent list; the write (and its disk
  // flush) waits until the server listens. The recent list is a convenience:
  // if the write fails, the server runs all the same.
  RequestScope start(settings().default_user_id);
  auto workspace = start.saved_workspace();
  if (workspace) remember_project_later(start, *workspace);
  std::string ui = "http://" + host + ":" + std::to_string(port);
  std::cout << "Halvane server\n"
            << "  UI:        " << (token_given ? ui : ui + "/#token=" + session_token()) << "\n"
            << "  Workspace: " << (workspace ? workspace->string() : std::string("none")) << "\n"
            << "  Ollama:    " << model_server_url() << "\n"
            << "  Model:     " << settings().default_model << "\n"
            << "  Commands:  " << (settings().allow_commands ? "enabled" : "disabled") << "\n"
            << "  Access:    " << (start.full_access() ? "full PC" : "project sandbox") << "\n"
            << "  Token:     " << (token_file.empty() ? std::string("not written") : token_file.string())
            << " (X-Halvane-Token for requests that raise access or change settings)\n"
            << "\n"
            << std::flush;
  try {
    serve_forever(
        host, static_cast<unsigned short>(port), [&router](Handler& h) { dispatch_request(router, h); },
        ServerLimits::from_settings(), after_listening,
        [&router](const std::string& method, const std::string& path) { return router.quick(method, path); },
        [&token_file](StopDeadline deadline) {
          if (!token_file.empty()) remove_session_token_file(token_file, session_token());
          // Each running chat turn saves what it has, marked "interrupted".
          request_shutdown();
          if (await_no_running_turns(deadline)) return true;
          std::cerr << "halvane-backend: a chat turn has not ended in time" << std::endl;
          return false;
        });
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: cannot serve on " << host << ":" << port << ": " << e.what() << std::endl;
    return 1;
  }
#ifdef HALVANE_PLANT_LEAK_HOOK
  // AddressSanitizer test builds only: a block lost at the stop, for the test
  // that shows LeakSanitizer runs when the backend stops.
  if (std::getenv("HALVANE_TEST_PLANT_LEAK")) plant_leak();
#endif
  return 0;
}
