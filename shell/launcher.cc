/*
 * Starts the backend process for the desktop window and tells the caller where to reach it.
 * launch_backend() is the main path: it finds the app folder, reads the configuration, picks a
 * port that passes the probe, prepares the data and log folders, builds the child's environment
 * and spawns it. Failures come back as text instead of a StartedBackend. Two detached threads then
 * copy the child's output into log files, while the child itself and the log paths are stored in
 * the shared BackendState. The helpers before it take the environment, platform and port probe as
 * arguments, so their choices depend on what they are given.
 */
#include "shell/launcher.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/ascii.h"
#include "common/hex.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace halvane::shell {

namespace {

// Zero width space (U+200B) is just past the 0x2000 to 0x200A range and is not listed, so it
// counts as content.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text holds something besides (Unicode) white space; a byte
// that is not UTF-8 counts as something.
bool has_content(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = utf8_decode(text, i);
    // The zero length is tested first: it marks a byte that did not decode, and adding it to i
    // would keep the loop on the same byte forever.
    if (!ch.length || !is_white_space(ch.code_point)) return true;
    i += ch.length;
  }
  return false;
}

// Expands only "~" alone and a leading "~/"; "~name/x" stays as written. substr(2) drops the slash
// as well, because joining a path that begins with "/" would replace the home folder instead of
// extending it.
std::filesystem::path expand_home(const std::string& path, const EnvLookup& env) {
  if (path == "~") return home_dir(env);
  if (path.rfind("~/", 0) == 0) return home_dir(env) / path.substr(2);
  return std::filesystem::path(path);
}

}  // namespace

// "*" becomes the IPv4 wildcard address. The result is the address to listen on;
// interface_address() turns it into one a browser can open.
std::string listening_host(const AppConfig& config) {
  std::string host = config.app_host.value_or(kDefaultAppHost);
  return host == "*" ? "0.0.0.0" : host;
}

// Tries a real bind and listen on the addresses the host resolves to and stops at the first that
// works. The sockets are closed before it returns, so true means the port was free at that moment,
// not that it is reserved.
bool can_listen(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  for (addrinfo* a = found; a && !ok; a = a->ai_next) {
    UniqueFd socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!socket) continue;
    // With SO_REUSEADDR, a port whose old connections are still in TIME_WAIT after a restart
    // counts as free, while one with an active listener is still refused.
    int one = 1;
    ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // bind alone is not enough: on Linux two sockets with SO_REUSEADDR may both bind a port while
    // neither listens, and the clash shows only at listen.
    ok = ::bind(socket.get(), a->ai_addr, a->ai_addrlen) == 0 && ::listen(socket.get(), 128) == 0;
  }
  ::freeaddrinfo(found);
  return ok;
}

// Returns the first port from base upwards that try_port accepts, or nothing after kPortTries
// attempts.
std::optional<std::uint16_t> choose_port(std::uint16_t base,
                                         const std::function<bool(std::uint16_t)>& try_port) {
  for (int offset = 0; offset < kPortTries; ++offset) {
    // The sum is made in int and capped, so it cannot wrap round to low ports: from base 65534,
    // offsets 0, 1 and 2 give 65534, 65535 and 65535 again.
    auto candidate = static_cast<std::uint16_t>(std::min(static_cast<int>(base) + offset, 65535));
    if (try_port(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string interface_address(const std::string& host, std::uint16_t port) {
  std::string ui_host = host == "0.0.0.0" ? "127.0.0.1" : host;
  return "http://" + ui_host + ":" + std::to_string(port);
}

// Makes a token from 32 random bytes written as hex. Throws std::system_error when the system
// gives no random bytes, so a partly filled buffer never becomes a token.
std::string new_session_token() {
  unsigned char bytes[32];
  // getrandom may deliver fewer bytes than asked for, so each round requests only what is still
  // missing; an interrupted call is repeated.
  for (std::size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::system_error(errno ? errno : EIO, std::generic_category(), "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// The token goes into the fragment, which browsers do not send to the server in the request. An
// empty token leaves the address unchanged.
std::string interface_address_with_token(const std::string& ui_url, const std::string& token) {
  return token.empty() ? ui_url : ui_url + "/#token=" + token;
}

// Only works out the path; launch_backend() creates the folder. An override that is blank is
// ignored, and one that starts with "~/" is expanded here because no shell has done it.
std::filesystem::path user_data_dir(const EnvLookup& env, Platform platform) {
  if (auto own = env("MORVA_LITE_USER_DATA_DIR"); own && has_content(*own)) return expand_home(*own, env);
  if (platform == Platform::MacOS)
    return home_dir(env) / "Library" / "Application Support" / "Halvane";
  // When neither variable is set, Windows falls through to the XDG and home folder rules below.
  if (platform == Platform::Windows) {
    for (const char* name : {"APPDATA", "LOCALAPPDATA"})
      if (auto base = env(name); base && !base->empty()) return std::filesystem::path(*base) / "Halvane";
  }
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "halvane";
  return home_dir(env) / ".local" / "share" / "halvane";
}

BackendCommand backend_command(const std::filesystem::path& app_folder) {
  return BackendCommand{backend_program_path(app_folder), {}};
}

UpdateStyle update_style(Platform platform, const std::optional<std::filesystem::path>& executable,
                         const std::filesystem::path& app_folder, const EnvLookup& env) {
  if (platform == Platform::MacOS && executable) {
    // Climbs from the program to the nearest enclosing bundle:
    // /Applications/Halvane.app/Contents/MacOS/halvane gives /Applications/Halvane.app. A relative
    // path ends the loop by becoming empty; the root is its own parent, so it needs the explicit
    // break.
    for (std::filesystem::path p = *executable; !p.empty(); p = p.parent_path()) {
      if (ascii_lower(p.filename().extension().string()) == ".app") return {"macos-app", p};
      if (p == p.parent_path()) break;
    }
  }
  if (platform == Platform::Linux) {
    // The AppImage runtime names the image file it runs from.
    if (auto image = env("APPIMAGE"); image && !image->empty()) return {"linux-appimage", *image};
  }
  // Also the answer for a macOS program outside a bundle and a Linux one not run from an AppImage.
  return {"directory", app_folder};
}

std::vector<std::pair<std::string, std::string>> backend_environment(const LaunchInputs& in,
                                                                     const EnvLookup& env) {
  const AppConfig& c = in.config;
  std::vector<std::pair<std::string, std::string>> out;
  auto set = [&](const char* name, std::string value) { out.emplace_back(name, std::move(value)); };

  set("MORVA_LITE_HOST", in.host);
  set("MORVA_LITE_PORT", std::to_string(in.port));
  set("MORVA_LITE_USER_DATA_DIR", in.user_data_dir.string());
  set("MORVA_LITE_STATE_DIR", (in.user_data_dir / "runtime").string());
  set("MORVA_LITE_VERSION_FILE", (in.app_folder / "app-version.json").string());
  set("MORVA_LITE_WORKSPACE", env("MORVA_LITE_WORKSPACE").value_or(home_dir(env).string()));
  set("MORVA_LITE_MODEL", env("MORVA_LITE_MODEL").value_or(kDefaultModel));
  set("MORVA_LITE_VISION_MODEL", c.vision_model.value_or(kDefaultVisionModel));
  set("MORVA_LITE_UPDATE_MANIFEST_URL", c.update_manifest_url.value_or(kDefaultUpdateManifestUrl));
  // WireGuard outranks a configured endpoint: with both present, the address comes from the
  // WireGuard settings.
  const bool wireguard = c.use_wireguard.value_or(false);
  // The model server: the configuration file's choice, else an exported
  // OLLAMA_BASE_URL (a user who runs their own server says so there), else
  // the built-in relay.
  std::optional<std::string> exported = env("OLLAMA_BASE_URL");
  // A blank export is dropped before either use, so the address and the source reported for it
  // agree: "  " gives the default endpoint and "default".
  if (exported && !has_content(*exported)) exported.reset();
  set("OLLAMA_BASE_URL", wireguard ? c.wireguard_endpoint.value_or(kDefaultWireguardEndpoint)
                                   : c.endpoint.value_or(exported.value_or(kDefaultEndpoint)));
  // Where that address came from, for the settings page (an address the
  // user chooses in the app is kept by the backend and wins over all three).
  set("HALVANE_ENDPOINT_SOURCE", wireguard || c.endpoint ? "desktop_config" : exported ? "environment" : "default");
  set("HALVANE_DESKTOP_RUNTIME", "wharf");
  set("HALVANE_DESKTOP_PID", std::to_string(in.shell_pid));
  set("MORVA_LITE_ALLOW_COMMANDS", env("MORVA_LITE_ALLOW_COMMANDS").value_or("0"));
  set("MORVA_LITE_FULL_ACCESS", env("MORVA_LITE_FULL_ACCESS").value_or("0"));
  set("HALVANE_UPDATE_STYLE", in.update.style);
  set("HALVANE_UPDATE_TARGET", in.update.target.string());
  // The blank check comes after the choice: a blank modelApiKey hides apiKey.
  const std::optional<std::string>& model_key = c.model_api_key ? c.model_api_key : c.api_key;
  // A blank or missing key leaves the variable out of the list rather than setting it to an empty
  // value.
  if (model_key && has_content(*model_key)) set("MORVA_LITE_MODEL_API_KEY", *model_key);
  if (c.web_search_api_key && has_content(*c.web_search_api_key))
    set("WEB_SEARCH_API_KEY", *c.web_search_api_key);
  // A missing setting counts as true, so the variable is left out only when no_tunnel is
  // explicitly false and WireGuard is off.
  if (c.no_tunnel.value_or(true) || wireguard) set("HALVANE_NO_TUNNEL", "1");
  if (c.skip_pull.value_or(true)) set("HALVANE_SKIP_PULL", "1");
  return out;
}

void empty_log_file(const std::filesystem::path& file) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  // Opening with O_TRUNC does the emptying; the descriptor closes at once. Errors are ignored, so
  // a log that cannot be emptied does not stop the start.
  UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

// Takes ownership of fd and blocks until the stream ends, so it needs a thread of its own.
void pipe_log(int fd, const std::filesystem::path& log_file) {
  UniqueFd in(fd);
  UniqueFd log(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!log) return;
  // write may accept only part of a line; the loop then continues with the rest.
  auto write_line = [out = log.get()](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(out, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a failed write loses this line; copying goes on
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
  // A line that is not UTF-8 is copied with its invalid bytes replaced, and
  // copying goes on to the end of the stream: stopping early would leave the
  // backend writing into a pipe nobody reads.
  auto copy_line = [&](std::string_view line) {
    if (utf8_valid(line))
      write_line(line);
    else
      write_line(utf8_repair(line));
  };
  // Holds the unfinished line between reads. Reading "ab\ncd" and then "e\n" copies "ab\n", keeps
  // "cd", and later copies "cde\n". Checking whole lines also keeps a character split across two
  // reads from being taken for invalid UTF-8.
  std::string pending;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      copy_line(std::string_view(pending.data() + start, nl + 1 - start));
    // Removes the copied lines in one go; without a newline start is still 0 and everything stays.
    pending.erase(0, start);
  }
  // The stream may end without a newline; the last piece is copied without adding one.
  if (!pending.empty()) copy_line(pending);
}

namespace {

// Passes fd on to pipe_log(), which closes it. The thread is detached and gets its own copy of the
// path, so it does not depend on the caller's variables.
void start_copy_thread(int fd, std::filesystem::path log) {
  try {
    std::thread(pipe_log, fd, std::move(log)).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "Halvane: cannot start a log thread: %s\n", e.what());
    std::abort();
  }
}

}  // namespace

std::variant<StartedBackend, std::string> launch_backend(BackendState& state, const StartEnvironment& se) {
  auto app_folder = find_app_folder(app_folder_candidates(se.resource_dir, se.executable, se.working_dir));
  if (!app_folder) return std::string("Bundled Halvane backend was not found.");
  AppConfig config = load_app_config(*app_folder);

  std::string host = listening_host(config);
  std::uint16_t base = config.app_port.value_or(kDefaultAppPort);
  auto port = choose_port(base, [&](std::uint16_t p) { return se.try_port(host, p); });
  if (!port) return "No free local port was found near " + std::to_string(base) + ".";
  std::string ui_url = interface_address(host, *port);

  std::filesystem::path data_dir = user_data_dir(se.env, se.platform);
  std::filesystem::path log_dir = data_dir / "logs";
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return "Cannot create log directory: " + ec.message();

  BackendCommand command = backend_command(*app_folder);
  // Made absolute so that the program is still found if the child starts in another folder.
  command.program = std::filesystem::absolute(command.program, ec);
  if (ec || !std::filesystem::is_regular_file(command.program, ec))
    return "Backend program was not found: " + backend_program_path(*app_folder).string();

  const std::filesystem::path out_log = log_dir / kStdoutLogName;
  const std::filesystem::path err_log = log_dir / kStderrLogName;
  // Both logs are emptied before the copy threads open them for appending, so they start afresh
  // with this launch.
  empty_log_file(out_log);
  empty_log_file(err_log);

  LaunchInputs inputs{config, host, *port, data_dir, *app_folder, se.shell_pid,
                      update_style(se.platform, se.executable, *app_folder, se.env)};
  SpawnSpec spec{command.program, command.args, *app_folder, backend_environment(inputs, se.env)};
  // A new secret for every start: only the window's page (and scripts that
  // read the backend's token file) can raise access or change settings.
  std::string token;
  try {
    token = new_session_token();
  } catch (const std::system_error& e) {
    return std::string("Cannot make the session token: ") + e.code().message();
  }
  spec.env.emplace_back(kSessionTokenVariable, token);
  // The readiness pipe: the backend says when it listens, so the window
  // need not find out by polling. Without it the probe still finds out.
  UniqueFd ready_read, ready_write;
  std::vector<int> keep_fds;
  // A failed pipe is not an error: the variable is simply not set. When it works, the child gets
  // the descriptor's number, which is of use only because the same descriptor is in keep_fds.
  if (open_pipe(ready_read, ready_write)) {
    spec.env.emplace_back(kReadyFdVariable, std::to_string(ready_write.get()));
    keep_fds.push_back(ready_write.get());
  }
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(spec, keep_fds);
  } catch (const std::system_error& e) {
    return "Cannot start Halvane backend through " + command.program.string() + ": " + e.code().message();
  }
  // Only the backend holds the write end now: its end closes the pipe.
  ready_write.reset();

  // Both streams must be taken before the child moves into the shared state, because the local
  // pointer is empty after that.
  start_copy_thread(child->take_stdout(), out_log);
  start_copy_thread(child->take_stderr(), err_log);

  if (!state.child.with([&](std::unique_ptr<ChildProcess>& slot) { slot = std::move(child); }))
    return std::string("Backend lock poisoned");
  if (!state.stdout_log.with([&](auto& slot) { slot = out_log; })) return std::string("Log lock poisoned");
  if (!state.stderr_log.with([&](auto& slot) { slot = err_log; })) return std::string("Log lock poisoned");
  // The address carries no token; the caller receives the two separately, along with ownership of
  // the pipe's read end.
  return StartedBackend{ui_url, std::move(ready_read), std::move(token)};
}

}  // namespace halvane::shell
