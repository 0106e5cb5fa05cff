/*
 * Builds HTTP requests for an Ollama-compatible model server and turns the answers into JSON, chat
 * replies or AppError. Every request starts in ollama_http_request, which takes the live key and,
 * unless told otherwise, the live base URL. From there it is a JSON exchange with one retry after
 * recovery, a streamed chat read line by line into a ChatStreamParser with several restarts, or a
 * short attempt without recovery. Answers read whole pass through json_answer, so status, encoding
 * and parse failures are worded alike. The mutable state kept here is the context-length cache,
 * guarded by its own mutex.
 */
#include "model/model_client.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "common/hex.h"
#include "model/chat_stream_parser.h"
#include "model/endpoint_recovery.h"
#include "core/app_error.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

// Fifteen minutes, for whole and streamed chat steps alike.
constexpr double CHAT_TIMEOUT_SECONDS = 900;
// How long a server that is only being tried may take for each answer.
constexpr double PROBE_SECONDS = 5;
// A streamed step may be restarted this often after successful recoveries.
constexpr int MAX_STREAM_RESTARTS = 3;
constexpr const char* STREAM_UNREACHABLE_HINT =
    ". Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log.";

// The address is read when the message is made unless `base` is given; a server that is only being
// tried has to be named by its own address, not the live one.
std::string unreachable_message(const std::string& error_text, const std::string& base = model_server_url()) {
  return "Ollama endpoint is not reachable at " + base + ": " + error_text;
}

// A payload decides both the method and the body: without one this is a GET with has_body left
// alone. The key headers are always the live key's, even when `base` is another server.
HttpRequest ollama_http_request(std::string_view route, const std::optional<Json>& payload, double timeout,
                                const std::string& base = model_server_url()) {
  HttpRequest request;
  request.url = base + std::string(route);
  request.method = payload ? "POST" : "GET";
  if (payload) {
    request.body = json_dumps(*payload);
    request.has_body = true;
  }
  request.headers.emplace_back("Content-Type", "application/json");
  add_ollama_headers(request.headers);
  request.timeout_seconds = timeout;
  request.follow_redirects = true;
  // Redirects are followed, so the headers that carry the key are named here as bound to the
  // origin; a header added to MODEL_KEY_HEADERS is covered without a change in this loop.
  for (const char* name : MODEL_KEY_HEADERS) request.origin_only_headers.emplace_back(name);
  return request;
}

bool is_success(int status) { return status >= 200 && status < 300; }

// The first 300 bytes of a body, printable: ASCII as is, everything else escaped.
std::string escaped_prefix(std::string_view body) {
  std::string out;
  // The bytes are read as unsigned so that those from 0x80 up compare as large values and fall to
  // the hex branch. The limit counts input bytes: 300 unprintable ones become 1200 characters.
  for (unsigned char c : body.substr(0, 300)) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      append_hex_byte(out, c);
    }
  }
  return out;
}

// Thrown from inside the line callback to leave http_send early once the parser wants no more
// lines. It carries nothing and is caught in run_stream, where it counts as a normal end.
struct StopReading {};

// One streamed exchange; HttpConnectError passes out untouched for recovery.
// The streamed chat request, its body already written out: the JSON it was
// made from is gone before the answer is awaited (with many chats at once,
// a copy of each conversation and tool list would stay for the whole answer).
HttpRequest stream_request(const Json& messages, const std::string& model, double temperature, const Json& tools) {
  // Checked again for each attempt, since the live key can change between a failed attempt and its
  // restart.
  require_model_api_key();
  return ollama_http_request("/v1/chat/completions", chat_request_body(messages, model, temperature, tools, true),
                             CHAT_TIMEOUT_SECONDS);
}

// Feeds the response body through the line splitter into the parser. The splitter and the parser
// are captured by reference, which holds because the request is a local of this call and http_send
// returns before they go away.
void run_stream(HttpRequest request, ChatStreamParser& parser, std::function<void()> on_wait) {
  request.on_wait = std::move(on_wait);
  LineSplitter lines([&parser](std::string_view line) {
    if (!parser.line(line)) throw StopReading{};
  });
  // The pieces read at once go out together; on a failure in the middle of
  // a read, those before it still go out (the turn keeps what it was given).
  request.on_data = [&lines, &parser](std::string_view piece) {
    try {
      lines.feed(piece);
    } catch (...) {
      parser.end_of_read();
      throw;
    }
    parser.end_of_read();
  };
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const StopReading&) {
    // The parser has seen all it wants, so the status check and the unfinished last line are
    // skipped; no response was assigned in this case.
    return;
  }
  if (!is_success(response.status)) raise_ollama_http_error(response.status, response.body);
  try {
    // The last line may come without a line break, so the splitter is asked for what it still
    // holds, and only after the status is known to be a success.
    lines.finish();
  } catch (const StopReading&) {
  } catch (...) {
    parser.end_of_read();  // the pieces before a bad last line still go out
    throw;
  }
}

// Runs a stream until it ends, with a new parser for each attempt so that no half-read state is
// carried over. Only HttpConnectError leads to a restart; anything else passes to the caller.
// Attempts count from 0, so the run with attempt 3 is the last: at most four runs and three
// recoveries, and the fourth connect failure throws without asking for another recovery.
template <typename Make, typename Run>
auto with_stream_recovery(Make make_parser, Run run) {
  for (int attempt = 0;; ++attempt) {
    auto parser = make_parser();
    try {
      run(*parser);
      return parser;
    } catch (const HttpConnectError& e) {
      if (attempt >= MAX_STREAM_RESTARTS || !try_recover_ollama_endpoint()) {
        throw AppError(unreachable_message(e.what()) + STREAM_UNREACHABLE_HINT, 502);
      }
    }
  }
}

}  // namespace

std::string ollama_url(std::string_view route) { return model_server_url() + std::string(route); }

bool model_endpoint_requires_api_key() { return model_endpoint_requires_api_key(model_server_url()); }

bool model_endpoint_requires_api_key(std::string_view base) {
  std::string host = parse_url(base).host;
  return !(host.empty() || host == "localhost" || host == "::1" || host == "127.0.0.1");
}

void require_model_api_key() {
  if (model_endpoint_requires_api_key() && trim(model_api_key()).empty()) {
    throw AppError(INVALID_API_KEY_MESSAGE, 401);
  }
}

void add_ollama_headers(HttpHeaders& headers) {
  std::string key = model_api_key();
  if (key.empty()) return;
  headers.emplace_back(MODEL_KEY_HEADERS[0], key);
  headers.emplace_back(MODEL_KEY_HEADERS[1], key);
  headers.emplace_back(MODEL_KEY_HEADERS[2], "Bearer " + key);
}

std::string redact_model_key(std::string text) {
  std::string key = model_api_key();
  // The key is searched for as stored and also trimmed, because a peer may echo it without the
  // blanks around it.
  for (const std::string& secret : {key, trim(key)}) {
    if (secret.empty()) continue;
    // The search goes on behind the three asterisks just written. With a key of "*" it would
    // otherwise find its own replacement again and never end.
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
      text.replace(at, secret.size(), "***");
  }
  return text;
}

void raise_ollama_http_error(int status, std::string_view body) {
  // A 403 is reported as 401 too, so callers have a single status that means the key must be
  // changed.
  if (status == 401 || status == 403) throw AppError(INVALID_API_KEY_MESSAGE, 401);
  throw AppError("Ollama HTTP " + std::to_string(status) + ": " + redact_model_key(utf8_repair(body)), 502);
}

namespace {

// The JSON of a model server's answer; its failures as AppError.
Json json_answer(const HttpResponse& response) {
  if (!is_success(response.status)) raise_ollama_http_error(response.status, response.body);
  if (response.body.empty()) return Json::object();
  std::string text = utf8_repair(response.body);
  if (std::string deep = json_depth_error(text); !deep.empty())
    throw AppError("Ollama returned JSON nested too deeply: " + deep, 502);
  // With exceptions turned off, a parse failure gives a discarded value, which the next line
  // tests.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_discarded()) {
    // The original body is shown, not the repaired text, so bad bytes stay visible as hex.
    // Redaction comes before the cut to 300 bytes; the other way round, a key lying across the cut
    // would leave its first part in the message.
    throw AppError("Ollama returned invalid JSON: " + escaped_prefix(redact_model_key(response.body)), 502);
  }
  return parsed;
}

}  // namespace

// Only a failure to connect is recovered and retried, and just once; other transport errors and
// whatever `on_wait` throws leave at once. The same request object is sent both times, so the
// retry keeps the address and key read at the start.
Json ollama_request_json(std::string_view route, const std::optional<Json>& payload, double timeout_seconds,
                         const std::function<void()>& on_wait) {
  require_model_api_key();
  HttpRequest request = ollama_http_request(route, payload, timeout_seconds);
  request.on_wait = on_wait;
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const HttpConnectError& e) {
    if (!try_recover_ollama_endpoint()) {
      // The hint follows from whether a tunnel could be started at all: if so, the log is worth
      // reading; if not, the user has to start something by hand.
      std::string hint = can_auto_start_tunnel()
                             ? " Auto-reconnect was attempted; check logs/local-morva-auto-tunnel.err.log."
                             : " Start Ollama or the SSH tunnel, then retry.";
      throw AppError(unreachable_message(e.what()) + "." + hint, 502);
    }
    try {
      response = http_send(request);
    } catch (const HttpConnectError& again) {
      throw AppError(unreachable_message(again.what()), 502);
    }
  }
  return json_answer(response);
}

Json chat_request_body(const Json& messages, const std::string& model, double temperature, const Json& tools,
                       bool stream) {
  Json body = Json::object();
  body["model"] = model;
  body["messages"] = messages;
  // Null leaves out both fields. An empty array is not null and would still be sent, with
  // "tool_choice" beside it.
  if (!tools.is_null()) {
    body["tools"] = tools;
    body["tool_choice"] = "auto";
  }
  body["temperature"] = temperature;
  body["stream"] = stream;
  return body;
}

namespace {

// choices[0].message of a whole answer as a reply.
ModelReply whole_reply(const Json& answer, bool with_tools) {
  // Tolerant of odd shapes: a choice or message that is not an object gives an empty reply, and
  // missing choices are an error only when tools were offered.
  ModelReply out;
  auto choices = answer.is_object() ? answer.find("choices") : answer.end();
  // The tests run left to right, so `choices` is dereferenced only once it is known to point at a
  // member.
  if (!answer.is_object() || choices == answer.end() || !choices->is_array() || choices->empty()) {
    if (with_tools) throw AppError("Ollama returned no choices: " + redact_model_key(json_dumps(answer)), 502);
    return out;
  }
  const Json& choice = (*choices)[0];
  Json msg = choice.is_object() ? choice.value("message", Json::object()) : Json::object();
  if (!msg.is_object()) return out;
  ThinkParts parts = split_think(msg.contains("content") ? json_text(msg["content"]) : "");
  out.text = std::move(parts.answer);
  out.reasoning = std::move(parts.reasoning);
  // Reasoning can come in the text, in its own field or in both; the field's text is appended to
  // what the tags held.
  if (msg.contains("reasoning") && msg["reasoning"].is_string()) out.reasoning += msg["reasoning"].get<std::string>();
  if (with_tools && msg.contains("tool_calls") && msg["tool_calls"].is_array()) out.tool_calls = msg["tool_calls"];
  return out;
}

// Passes each call on to the free functions and holds no state, so one shared instance can serve
// every caller.
class ModelServer final : public ChatModel {
 public:
  ModelReply reply(const ModelStep& step, ReplyListener& listener) override {
    return ollama_chat_reply(step, listener);
  }
  std::optional<std::int64_t> context_length(const std::string& model) override {
    return model_context_length(model);
  }
};

}  // namespace

ModelReply ollama_chat_reply(const ModelStep& step, ReplyListener& listener) {
  bool with_tools = !step.tools.is_null();
  auto waiting = [&listener] { listener.waiting(); };
  if (!step.stream) {
    Json answer = ollama_request_json(
        "/v1/chat/completions", chat_request_body(step.messages, step.model, step.temperature, step.tools, false),
        CHAT_TIMEOUT_SECONDS, waiting);
    return whole_reply(answer, with_tools);
  }
  // Checked before any parser is made, so a missing key fails before the listener is involved.
  require_model_api_key();
  auto parser = with_stream_recovery(
      [&listener, with_tools] { return std::make_unique<ChatStreamParser>(listener, with_tools); },
      [&](ChatStreamParser& p) {
        // Built anew in each attempt because run_stream takes the request over; a restart
        // therefore also picks up a changed address or key.
        HttpRequest request = stream_request(step.messages, step.model, step.temperature, step.tools);
        run_stream(std::move(request), p, waiting);
      });
  // Has to come before the text is taken, since the parser can still hold back an unfinished
  // piece.
  parser->finish();
  ModelReply out;
  out.text = std::move(parser->text());
  out.reasoning = std::move(parser->reasoning());
  if (with_tools) out.tool_calls = parser->tool_calls().calls();
  return out;
}

ChatModel& model_server() {
  static ModelServer server;
  return server;
}

std::set<std::string> ollama_model_names() {
  Json answer = ollama_request_json("/api/tags", std::nullopt, 15);
  std::set<std::string> names;
  if (!answer.is_object()) return names;
  auto models = answer.find("models");
  if (models == answer.end() || !models->is_array()) return names;
  for (const Json& item : *models) {
    if (!item.is_object()) continue;
    std::string name;
    for (const char* key : {"name", "model"}) {
      auto it = item.find(key);
      // An empty or null "name" is not truthy, so the search moves on to "model".
      if (it != item.end() && json_truthy(*it)) {
        name = json_text(*it);
        break;
      }
    }
    names.insert(name);
  }
  return names;
}

bool ensure_ollama_model(const std::string& model) {
  // Names are compared whole, so `model` must be written just as the server lists it, tag
  // included.
  if (ollama_model_names().count(model)) return false;
  Json payload = Json::object();
  payload["name"] = model;
  payload["stream"] = false;
  // The request stays open for the whole download, hence a limit of 86400 seconds, one day.
  ollama_request_json("/api/pull", payload, 86400);
  return true;
}

namespace {

// [{name, size, modified_at}] of an "/api/tags" answer.
Json listed_models(const Json& answer) {
  Json models = Json::array();
  if (answer.is_object()) {
    auto list = answer.find("models");
    if (list != answer.end() && list->is_array()) {
      for (const Json& item : *list) {
        if (!item.is_object()) continue;
        Json entry = Json::object();
        // A field the server left out becomes null, so each entry has the same three keys.
        for (const char* key : {"name", "size", "modified_at"}) entry[key] = item.contains(key) ? item.at(key) : Json();
        models.push_back(std::move(entry));
      }
    }
  }
  return models;
}

// One GET of a server that is only being tried: no endpoint recovery, every
// failure an AppError with the texts the model server's other calls use.
Json probe_json(const std::string& base, std::string_view route) {
  HttpResponse response;
  try {
    response = http_send(ollama_http_request(route, std::nullopt, PROBE_SECONDS, base));
  } catch (const HttpConnectError& e) {
    throw AppError(unreachable_message(e.what(), base), 502);
  } catch (const HttpTransportError& e) {
    // A failure after connecting, such as a timeout, is told apart by status 504, where an
    // unreachable server gives 502.
    throw AppError(unreachable_message(e.what(), base), 504);
  }
  return json_answer(response);
}

}  // namespace

Json get_models() {
  Json out = Json::object();
  out["models"] = listed_models(ollama_request_json("/api/tags", std::nullopt, 10));
  out["default_model"] = settings().default_model;
  return out;
}

namespace {

// "num_ctx  8192" among the lines of a model's parameters.
std::optional<std::int64_t> num_ctx_of(const std::string& parameters) {
  // Only a "num_ctx" that begins a line counts. In "top_k 40\nnum_ctx 8192" it is found at 9,
  // behind the line break at 8; `at` moves to 16, the blank is skipped and the digits give 8192.
  std::size_t at = 0;
  while ((at = parameters.find("num_ctx", at)) != std::string::npos) {
    bool line_start = at == 0 || parameters[at - 1] == '\n';
    at += 7;
    if (!line_start) continue;
    std::size_t i = at;
    while (i < parameters.size() && (parameters[i] == ' ' || parameters[i] == '\t')) ++i;
    std::int64_t n = 0;
    std::size_t digits = 0;
    // Stopping after twelve digits keeps the sum far inside 64 bits.
    while (i < parameters.size() && parameters[i] >= '0' && parameters[i] <= '9' && digits < 12)
      n = n * 10 + (parameters[i++] - '0'), ++digits;
    if (digits > 0 && n > 0) return n;
  }
  return std::nullopt;
}

std::optional<std::int64_t> context_length_of(const Json& shown) {
  if (!shown.is_object()) return std::nullopt;
  auto parameters = shown.find("parameters");
  if (parameters != shown.end() && parameters->is_string())
    if (auto n = num_ctx_of(parameters->get<std::string>())) return n;
  auto info = shown.find("model_info");
  if (info == shown.end() || !info->is_object()) return std::nullopt;
  for (auto it = info->begin(); it != info->end(); ++it) {
    const std::string& key = it.key();
    // ".context_length" is 15 characters long, so the size test demands a family name in front of
    // it.
    if (key.size() > 15 && key.ends_with(".context_length") && it->is_number_integer() && it->get<std::int64_t>() > 0)
      return it->get<std::int64_t>();
  }
  return std::nullopt;
}

// Guards the map below. It is never held during a request, so a slow server does not block lookups
// of other models.
std::mutex CONTEXT_LENGTHS_LOCK;
std::map<std::string, std::optional<std::int64_t>> CONTEXT_LENGTHS;  // by server and model

}  // namespace

std::optional<std::int64_t> model_context_length(const std::string& model) {
  // The line break keeps the two parts apart, so different pairs of server and model do not run
  // together into one key.
  std::string key = model_server_url() + "\n" + model;
  {
    std::lock_guard<std::mutex> lock(CONTEXT_LENGTHS_LOCK);
    if (auto it = CONTEXT_LENGTHS.find(key); it != CONTEXT_LENGTHS.end()) return it->second;
  }
  std::optional<std::int64_t> found;
  try {
    require_model_api_key();
    // Sent directly, without endpoint recovery: the figure is optional and not worth starting a
    // tunnel for.
    found = context_length_of(json_answer(
        http_send(ollama_http_request("/api/show", Json::object({{"model", model}, {"name", model}}), PROBE_SECONDS))));
  } catch (const std::exception&) {
    // a server that cannot say: the answer goes on without the figure
  }
  std::lock_guard<std::mutex> lock(CONTEXT_LENGTHS_LOCK);
  // A plain bound on growth: once 257 entries are held the whole map is dropped, and models are
  // asked about again as needed, failed ones included.
  if (CONTEXT_LENGTHS.size() > 256) CONTEXT_LENGTHS.clear();
  CONTEXT_LENGTHS[key] = found;
  return found;
}

Json probe_model_server(const std::string& base) {
  bool needs_key = model_endpoint_requires_api_key(base);
  bool has_key = !trim(model_api_key()).empty();
  Json out = Json::object();
  out["endpoint"] = base;
  out["requires_model_api_key"] = needs_key;
  out["model_api_key_configured"] = has_key;
  // Filled in before the attempt so that a failed answer has the same keys. If the version arrives
  // and the model list then fails, the version stays in the result.
  out["version"] = nullptr;
  out["models"] = Json::array();
  try {
    // Without a needed key the server is not contacted at all.
    if (needs_key && !has_key) throw AppError(INVALID_API_KEY_MESSAGE, 401);
    Json version = probe_json(base, "/api/version");
    if (version.is_object() && version.contains("version")) out["version"] = version["version"];
    out["models"] = listed_models(probe_json(base, "/api/tags"));
    out["ok"] = true;
  } catch (const AppError& e) {
    out["ok"] = false;
    out["error"] = e.what();
    out["status"] = e.status();
  }
  return out;
}

}  // namespace halvane
