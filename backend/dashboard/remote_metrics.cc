#include "dashboard/remote_metrics.h"

#include <cmath>
#include <cstdio>

#include "model/model_client.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/process.h"
#include "core/text.h"

namespace halvane {

namespace {

// The awk program as awk receives it; in the script every "$" and '"' of it
// carries a backslash, since the script sits inside double quotes of the
// remote shell.
constexpr const char* MEMINFO_AWK =
    R"(/MemTotal:/ {t=$2*1024} /MemAvailable:/ {a=$2*1024} END {print t "," t-a "," a})";

std::string escape_for_double_quotes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '$' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string build_script() {
  const std::vector<std::string> steps = {
      "echo __GPU__",
      "nvidia-smi --query-gpu=index,name,utilization.gpu,utilization.memory,memory.used,memory.total,"
      "temperature.gpu,power.draw.instant,power.draw.average,power.draw,power.limit,clocks.current.graphics,"
      "clocks.max.graphics,pstate --format=csv,noheader,nounits 2>/dev/null || true",
      "echo __POWER__",
      "nvidia-smi -q -d POWER 2>/dev/null || true",
      "echo __LOAD__",
      "cat /proc/loadavg 2>/dev/null || true",
      "echo __CORES__",
      "nproc 2>/dev/null || true",
      "echo __MEM__",
      "awk \"" + escape_for_double_quotes(MEMINFO_AWK) + "\" /proc/meminfo 2>/dev/null || true",
      "echo __DISK__",
      "df -B1 -P 2>/dev/null | tail -n +2 || true",
      "echo __TEMP__",
      "sensors 2>/dev/null | head -80 || true",
  };
  std::string script = "sh -lc '";
  for (std::size_t i = 0; i < steps.size(); ++i) script += (i ? "; " : "") + steps[i];
  return script + "'";
}

std::string seconds_text(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  return buf;
}

// Most bytes kept of the client's output: far above what the script prints,
// so a misbehaving host cannot fill the backend's memory.
constexpr std::size_t OUTPUT_LIMIT_BYTES = 16 * 1024 * 1024;

// Text of an optional answer member: none for a missing or false value.
std::optional<std::string> member_text(const Json& object, const char* key) {
  if (!object.contains(key) || !json_truthy(object.at(key))) return std::nullopt;
  std::string text = json_text(object.at(key));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

const std::string& remote_metrics_script() {
  static const std::string script = build_script();
  return script;
}

std::optional<fs::path> ssh_client_program(Platform platform) {
  if (platform == Platform::Windows) return fs::path(settings().windir) / "System32" / "OpenSSH" / "ssh.exe";
  return find_program("ssh");
}

std::vector<std::string> ssh_client_arguments(const Settings& s) {
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"};
  if (s.remote_ssh_use_config) {
    args.push_back(s.remote_ssh_host);
  } else {
    args.push_back("-p");
    args.push_back(std::to_string(s.remote_ssh_port));
    args.push_back(s.remote_ssh_user + "@" + s.remote_ssh_host);
  }
  args.push_back(remote_metrics_script());
  return args;
}

CommandOutput run_remote_metrics_command(double timeout_seconds) {
  std::optional<fs::path> client = ssh_client_program();
  if (!client) return {"", "SSH client not found: no \"ssh\" program on the search path"};
  ProcessOptions options;
  options.argv.push_back(client->string());
  for (auto& arg : ssh_client_arguments(settings())) options.argv.push_back(std::move(arg));
  // The client must not read the backend's own standard input.
  options.stdin_null = true;
  options.capture_limit_bytes = OUTPUT_LIMIT_BYTES;
  ProcessResult result;
  try {
    result = run_process(options, timeout_seconds);
  } catch (const ProcessStartError&) {
    // The runner's message names only the program; say it in our own words
    // all the same, so no argument can ever reach the answer.
    return {"", "SSH client cannot be started: " + client->string()};
  }
  if (result.timed_out) {
    return {"", "SSH client did not finish within " + seconds_text(timeout_seconds) + " seconds"};
  }
  CommandOutput out;
  out.output = utf8_repair(result.stdout_text);
  if (result.exit_code != 0) out.error = trim(utf8_repair(result.stderr_text));
  return out;
}

CollectedOutput fetch_relay_remote_metrics(double timeout_seconds) {
  CollectedOutput failed;
  failed.host = parse_url(model_server_url()).host;
  if (failed.host.empty()) failed.host = "server";

  if (trim(model_api_key()).empty()) {
    failed.error = RELAY_KEY_MISSING_MESSAGE;
    return failed;
  }
  HttpRequest request;
  request.url = ollama_url("/api/remote-metrics");
  request.timeout_seconds = timeout_seconds;
  add_ollama_headers(request.headers);
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const std::exception& e) {
    failed.error = std::string("Relay metrics unavailable: ") + e.what();
    return failed;
  }
  // Redirects are not followed (they would carry the key elsewhere): any
  // answer outside 2xx is the relay's error.
  if (response.status < 200 || response.status > 299) {
    failed.error = "Relay metrics HTTP " + std::to_string(response.status) + ": " + utf8_repair(response.body);
    return failed;
  }
  Json payload;
  try {
    payload = json_parse(utf8_repair(response.body));
  } catch (const std::exception& e) {
    failed.error = std::string("Relay metrics unavailable: ") + e.what();
    return failed;
  }
  if (!payload.is_object()) {
    failed.error = "Relay metrics returned invalid payload";
    return failed;
  }
  CollectedOutput out;
  out.output = member_text(payload, "output").value_or("");
  out.error = member_text(payload, "error");
  out.host = member_text(payload, "host").value_or(Settings{}.remote_ssh_host);
  return out;
}

CollectedOutput collect_remote_metrics_output() {
  if (model_endpoint_requires_api_key()) return fetch_relay_remote_metrics();
  CommandOutput result = run_remote_metrics_command();
  return {std::move(result.output), std::move(result.error), settings().remote_ssh_host};
}

}  // namespace halvane
