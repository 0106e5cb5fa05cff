/*
 * Carries a start from a launched backend to a window showing its interface, and ends the backend
 * again. finish_start takes what launch_backend gave, lets wait_for_server decide between ready,
 * exited and timed out, and then sends the main window to the interface address with the token.
 * The wait alternates an exit check, an HTTP probe and a pause on the readiness pipe. Failures
 * travel upward as message text, often with log tails attached, until show_start_error puts them
 * on the page. BackendState is the shared record: the child and both log paths are reached through
 * its `with` calls.
 */
#include "shell/supervisor.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/system.h"
#include "common/unique_fd.h"
#include "common/url.h"

namespace halvane::shell {

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The status code of an answer's first line when it is 200 to 499.
bool ready_status(const std::string& answer) {
  // Takes the second word of the first line: "HTTP/1.1 200 OK" gives "200". An empty answer gives
  // an empty code and so false. A 404 still counts as ready, because it shows that a server is
  // answering.
  std::string line = answer.substr(0, answer.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t i = 0;
  auto skip_space = [&] {
    while (i < line.size() && is_ascii_space(line[i])) ++i;
  };
  auto word = [&] {
    size_t start = i;
    while (i < line.size() && !is_ascii_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  skip_space();
  word();
  skip_space();
  std::string code = word();
  if (!code.empty() && code[0] == '+') code.erase(0, 1);
  // At most five digits keeps the value at 99999 or below, so the sum cannot overflow an int.
  if (code.empty() || code.size() > 5) return false;
  int value = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 200 && value <= 499;
}

}  // namespace

std::optional<std::uint16_t> Url::port_or_known_default() const {
  if (port) return port;
  return default_port(scheme);
}

std::variant<Url, std::string> parse_url(std::string_view text) {
  UrlSplit split = split_url(text);
  if (!split.error.empty()) return split.error;
  Url url;
  url.scheme = std::move(split.scheme);
  // Without an authority the path is everything after the first colon and the host stays empty,
  // which probe_once then rejects with "URL has no host".
  if (!split.has_authority) {
    url.path = std::string(text.substr(text.find(':') + 1));
    return url;  // no authority: no host
  }
  url.host = std::move(split.host);
  url.port = split.port;
  url.path = split.path.empty() ? "/" : std::move(split.path);
  return url;
}

// `error` is set when no usable answer came back. An answer with a status outside 200 to 499 gives
// ready = false without an error, so wait_for_server keeps the last error it had.
ProbeResult probe_once(const std::string& probe_url, std::chrono::milliseconds read_limit) {
  auto parsed = parse_url(probe_url);
  if (auto* err = std::get_if<std::string>(&parsed)) return {false, *err};
  const Url& url = std::get<Url>(parsed);
  if (url.host.empty()) return {false, "URL has no host"};
  auto port = url.port_or_known_default();
  if (!port) return {false, "URL has no port"};

  std::string name = url.host;
  // getaddrinfo wants an IPv6 literal bare, so "[::1]" becomes "::1" here; the Host header below
  // still uses the bracketed form.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(name.c_str(), std::to_string(*port).c_str(), &hints, &found); rc != 0)
    return {false, std::string("failed to look up address information: ") + ::gai_strerror(rc)};
  int fd = -1;
  // Reported only if the address list yields no attempt that sets another error.
  int last_errno = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int rc;
    do {
      rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) break;
    // Saved before close, which may itself change errno.
    last_errno = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return {false, errno_text(last_errno)};

  // From here on each return closes the socket through this owner.
  UniqueFd closer(fd);

  timeval tv{};
  // Splits the limit into seconds and microseconds: 2500 ms becomes 2 s and 500000 us. It applies
  // to each recv, not to the answer as a whole.
  tv.tv_sec = static_cast<time_t>(read_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return {false, errno_text(errno)};

  // "Connection: close" matters because the loop below reads until the peer closes; on a
  // connection kept open it would end in the read timeout instead.
  std::string request = "GET " + url.path + " HTTP/1.1\r\nHost: " + url.host + ":" + std::to_string(*port) +
                        "\r\nConnection: close\r\n\r\n";
  for (size_t sent = 0; sent < request.size();) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole program. send may also take only part of the request, hence the loop.
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, errno_text(errno)};
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      double seconds = static_cast<double>(read_limit.count()) / 1000.0;
      char text[96];
      std::snprintf(text, sizeof text, "read timed out after %g seconds waiting for the answer", seconds);
      return {false, text};
    }
    if (n < 0) return {false, errno_text(errno)};
    if (n == 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  // Covers the body as well as the status line, so a 200 with a body in another encoding is not
  // ready.
  if (!is_valid_utf8(answer)) return {false, "stream did not contain valid UTF-8"};
  return {ready_status(answer), std::nullopt};
}

// An unreadable log, or one that is not valid UTF-8, adds no part at all. The line views point
// into `content`, which must outlive them.
void add_log_tail(std::vector<std::string>& parts, const std::string& label, const std::filesystem::path& file) {
  auto content = read_whole_file(file);
  if (!content || !is_valid_utf8(*content)) return;
  const std::string& text = *content;

  std::vector<std::string_view> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(rest);  // text after the last line feed
      break;
    }
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    rest.remove_prefix(nl + 1);
  }
  size_t first = lines.size() > kLogTailLines ? lines.size() - kLogTailLines : 0;
  std::string part = label + ":\n";
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) part += '\n';
    part += lines[i];
  }
  parts.push_back(std::move(part));
}

std::string read_log_tail(BackendState& state) {
  std::vector<std::string> parts;
  state.stderr_log.with([&](const auto& path) {
    if (path) add_log_tail(parts, "stderr", *path);
  });
  state.stdout_log.with([&](const auto& path) {
    if (path) add_log_tail(parts, "stdout", *path);
  });
  if (parts.empty()) return "Backend logs are empty.";
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += "\n\n";
    out += parts[i];
  }
  return out;
}

namespace {

// None means nothing decisive yet, so the caller goes on waiting; Closed means the pipe has
// nothing more to tell.
enum class Signal { None, Ready, Closed };

// Waits up to `limit` for the backend's word on its readiness pipe.
Signal wait_for_signal(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (rc < 0 && errno == EINTR);
  // A timeout and a failed poll both count as no word yet.
  if (rc <= 0) return Signal::None;
  char buf[16];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  // Text other than "ready" is consumed and ignored. End of file and a read error both fall
  // through to Closed.
  if (n > 0) return std::string_view(buf, static_cast<size_t>(n)).starts_with("ready") ? Signal::Ready : Signal::None;
  return Signal::Closed;
}

}  // namespace

std::optional<std::string> wait_for_server(BackendState& state, const std::string& probe_url,
                                           const WaitLimits& limits, int ready_fd) {
  const auto started = std::chrono::steady_clock::now();
  std::string last_error;
  for (;;) {
    // Checked once per round, before the exit check and the probe, so a probe already under way is
    // not cut short.
    if (std::chrono::steady_clock::now() - started >= limits.total)
      return "Local Halvane server did not start in " + std::to_string(limits.total.count()) +
             " seconds. Last error: " + last_error + "\n\n" + read_log_tail(state);

    std::optional<std::string> exited;
    state.child.with([&](std::unique_ptr<ChildProcess>& child) {
      if (!child) return;
      std::optional<ExitStatus> status;
      try {
        status = child->try_wait();
      } catch (const std::system_error&) {
        return;  // the question could not be answered: keep waiting
      }
      if (!status) return;
      std::string code = status->code ? std::to_string(*status->code) : "unknown";
      // The log tails are read while `child` is still held.
      exited = "Local Halvane server exited before UI startup. Exit code: " + code + ".\n\n" + read_log_tail(state);
    });
    // Checked before probing, so that a backend that has ended is reported at once with its exit
    // code, not after the whole time limit.
    if (exited) return exited;

    ProbeResult probe = probe_once(probe_url, limits.read);
    if (probe.ready) return std::nullopt;
    if (probe.error) last_error = *probe.error;
    if (ready_fd < 0) {
      std::this_thread::sleep_for(limits.poll);
      continue;
    }
    // The wait on the pipe doubles as the pause between probes, and ends early when the backend
    // speaks.
    switch (wait_for_signal(ready_fd, limits.poll)) {
      case Signal::Ready:
        return std::nullopt;
      case Signal::Closed:
        // A closed pipe always polls as readable, so keeping it would make the loop spin without a
        // pause; -1 switches to the plain sleep.
        ready_fd = -1;  // a backend that does not say, or one that ends: the probe and the exit check decide
        break;
      case Signal::None:
        break;
    }
  }
}

std::string error_page_script(const std::string& message) {
  std::string encoded;
  try {
    // JSON encoding makes the message a quoted script literal, with quotes and line breaks
    // escaped. Strict mode throws on invalid UTF-8, which leads to the fixed text below.
    encoded = nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    encoded = "\"Unknown error\"";
  }
  // The markup is fixed and goes in first, creating the paragraph that querySelector then finds.
  // The message is set through textContent, so tags in log text are shown as characters, not
  // parsed.
  return "document.body.innerHTML = '"
         "<main style=\"max-width:900px;margin:12vh auto;padding:32px;font:15px Segoe UI,Arial;color:#eee;"
         "white-space:pre-wrap\"><h1 style=\"font-size:24px\">Cannot start Halvane</h1><p></p></main>"
         "'; document.querySelector('p').textContent = " +
         encoded + ";";
}

void show_start_error(App& app, const std::string& message) {
  auto window = app.get_window(kMainWindow);
  if (!window) return;
  (void)window->eval(error_page_script(message));
}

// Kill and wait have separate handlers, so a failed kill does not skip the wait or the reset. Once
// reset, a second call finds no child and does nothing.
void stop_backend(BackendState& state) {
  state.child.with([](std::unique_ptr<ChildProcess>& child) {
    if (!child) return;
    try {
      child->kill();
    } catch (const std::system_error&) {
    }
    try {
      child->wait();
    } catch (const std::system_error&) {
    }
    child.reset();
  });
}

StartEnvironment process_start_environment(const App& app) { return process_start_environment(app.resource_dir()); }

StartEnvironment process_start_environment(const std::optional<std::filesystem::path>& resource_dir) {
  StartEnvironment se;
  se.env = process_env();
  se.platform = current_platform();
  se.resource_dir = resource_dir;
  se.executable = current_executable();
  std::error_code ec;
  // If the current directory cannot be determined, working_dir stays empty.
  if (auto cwd = std::filesystem::current_path(ec); !ec) se.working_dir = cwd;
  se.shell_pid = static_cast<long>(::getpid());
  return se;
}

std::optional<std::string> start_halvane(App& app, const StartEnvironment& se, const WaitLimits& limits) {
  auto state = app.state<BackendState>();
  // Checked before launching, so no backend is started without a place to record it.
  if (!state) return std::string("Backend state is not registered");
  return finish_start(app, launch_backend(*state, se), limits);
}

// Owns `launched`, so the read end of the readiness pipe stays open for the whole wait.
std::optional<std::string> finish_start(App& app, LaunchResult launched, const WaitLimits& limits) {
  if (auto* err = std::get_if<std::string>(&launched)) return *err;
  auto state = app.state<BackendState>();
  if (!state) return std::string("Backend state is not registered");
  StartedBackend& started = std::get<StartedBackend>(launched);
  const std::string ui_url = started.ui_url;

  if (auto failure = wait_for_server(*state, ui_url + "/api/config", limits, started.ready.get())) return failure;

  auto window = app.get_window(kMainWindow);
  if (!window) return std::string("Main window was not found");
  // Parsed only as a check; the window gets the original text. The token is added just for
  // navigation, so the probe address does not carry it.
  auto parsed = parse_url(ui_url);
  if (auto* err = std::get_if<std::string>(&parsed)) return "Invalid UI URL: " + *err;
  if (auto err = window->navigate(interface_address_with_token(ui_url, started.token)))
    return "Cannot open UI: " + *err;
  return std::nullopt;
}

}  // namespace halvane::shell
