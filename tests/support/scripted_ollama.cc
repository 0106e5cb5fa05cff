/*
 * Answers the backend's model requests from queues a test fills, and from built-in defaults when
 * they are empty. Each request arrives in handle() on its connection's own thread: a reply queued
 * for that method and path goes first, then the route's default, where chat completions take the
 * next entry of the chat queue. A ChatTurn becomes a stream of chunks or one JSON body, while a
 * raw ScriptedReply goes out as queued. Test threads and connection threads share the queues,
 * model list and settings under state_mutex_, which no method may hold while calling another that
 * locks it.
 */
#include "support/scripted_ollama.h"

#include <atomic>
#include <ctime>

namespace halvane::test {

namespace {

// Uses the scripted id when there is one, else makes one. The shared counter changes the seed at
// each use, so building the same turn twice gives its unnamed calls new ids; a test that compares
// ids should set them itself.
std::string call_id(const ScriptedToolCall& call, std::size_t index) {
  if (!call.id.empty()) return call.id;
  static const char* alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned> counter{0};
  unsigned seed = counter.fetch_add(1) * 2654435761u + static_cast<unsigned>(index) * 40503u + 12345u;
  std::string id = "call_";
  for (int i = 0; i < 8; ++i) {
    // Unsigned arithmetic wraps, and the character comes from the upper bits because the low bits
    // of such a generator repeat quickly. With counter and index 0 the seed goes from 12345 to
    // 3554416254; shifted by 16 that is 54236, and modulo 36 it is 20, so the id starts "call_u".
    seed = seed * 1103515245u + 12345u;
    id += alnum[(seed >> 16) % 36];
  }
  return id;
}

Json model_entry(const std::string& name) {
  return {{"name", name},
          {"model", name},
          {"modified_at", "2026-11-02T10:15:00.000000+00:00"},
          {"size", 4683087332LL},
          {"digest", "a0c3b1d2e4f5"},
          {"details", {{"format", "gguf"}, {"family", "qwen2"}, {"parameter_size", "7.6B"}}}};
}

}  // namespace

ScriptedOllama::ScriptedOllama(int port, std::string address)
    : ScriptedServer([this](const RecordedRequest& r) { return handle(r); }, port, std::move(address), false) {
  // The base was told not to start itself: its accept thread could otherwise call handle() before
  // the mutex and queues of this class exist.
  start();
}

// Joins the server threads while the members handle() uses are still alive; the base destructor
// runs only after they are gone.
ScriptedOllama::~ScriptedOllama() { stop(); }

void ScriptedOllama::push_chat(ChatTurn turn) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  chats_.push_back(Queued{true, std::move(turn), {}});
}

void ScriptedOllama::clear_chats() {
  std::lock_guard<std::mutex> lock(state_mutex_);
  chats_.clear();
}

void ScriptedOllama::push_chat_reply(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // Raw replies share the queue with turns, so both kinds go out in the order they were pushed.
  // They ignore the request's "stream" flag.
  chats_.push_back(Queued{false, {}, std::move(reply)});
}

void ScriptedOllama::push_reply(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The key looks like "POST /api/pull". It is compared with the request's path without its query,
  // so a path given with "?" would not match.
  replies_[method + " " + path].push_back(std::move(reply));
}

void ScriptedOllama::set_models(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  models_ = std::move(names);
}

std::vector<std::string> ScriptedOllama::models() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return models_;
}

void ScriptedOllama::set_vision_answer(std::string text) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  vision_answer_ = std::move(text);
}

void ScriptedOllama::set_remote_metrics(Json body) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  remote_metrics_ = std::move(body);
  has_remote_metrics_ = true;
}

// The blank line ends the event; without it a reader would join this chunk to the next one.
std::string ScriptedOllama::sse_line(const Json& chunk) { return "data: " + json_dumps(chunk) + "\n\n"; }

Json ScriptedOllama::stream_chunk(const Json& delta, const Json& finish_reason) {
  Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish_reason}};
  return {{"id", "chatcmpl-512"},
          {"object", "chat.completion.chunk"},
          {"created", 1765800000},
          {"model", "qwen2.5-coder:7b"},
          {"system_fingerprint", "fp_ollama"},
          {"choices", Json::array({choice})}};
}

// Emits text chunks first, then the tool calls, then an empty chunk that carries the finish
// reason. A turn with no pieces and no calls still yields that last chunk.
std::vector<std::string> ScriptedOllama::stream_body(const ChatTurn& turn) {
  std::vector<std::string> out;
  for (const auto& piece : turn.pieces)
    out.push_back(sse_line(stream_chunk({{"role", "assistant"}, {"content", piece}})));
  for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
    const auto& call = turn.tool_calls[i];
    std::string id = call_id(call, i);
    if (!turn.fragment_tool_calls) {
      Json fragment = {{"id", id},
                       {"index", i},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}};
      out.push_back(sse_line(
          stream_chunk({{"role", "assistant"}, {"content", ""}, {"tool_calls", Json::array({fragment})}})));
      continue;
    }
    // Only this first fragment carries the id and the name; the later ones are tied to it by
    // "index" alone.
    Json first = {{"index", i}, {"id", id}, {"type", "function"}, {"function", {{"name", call.name}, {"arguments", ""}}}};
    out.push_back(sse_line(stream_chunk({{"role", "assistant"}, {"tool_calls", Json::array({first})}})));
    // Ten characters of arguments give a step of 3 and chunks of 3, 3, 3 and 1. For one or two
    // characters the division gives 0, and the minimum of 1 keeps the loop below moving. Empty
    // arguments add no chunk after the first.
    std::size_t step = std::max<std::size_t>(1, call.arguments.size() / 3);
    for (std::size_t pos = 0; pos < call.arguments.size(); pos += step) {
      Json more = {{"index", i}, {"function", {{"arguments", call.arguments.substr(pos, step)}}}};
      out.push_back(sse_line(stream_chunk({{"tool_calls", Json::array({more})}})));
    }
  }
  out.push_back(sse_line(stream_chunk({{"role", "assistant"}, {"content", ""}},
                                      turn.tool_calls.empty() ? "stop" : "tool_calls")));
  if (turn.end_with_done) out.push_back("data: [DONE]\n\n");
  return out;
}

Json ScriptedOllama::whole_answer(const ChatTurn& turn) {
  std::string text;
  for (const auto& piece : turn.pieces) text += piece;
  Json message = {{"role", "assistant"}, {"content", text}};
  if (!turn.tool_calls.empty()) {
    Json calls = Json::array();
    for (std::size_t i = 0; i < turn.tool_calls.size(); ++i) {
      const auto& call = turn.tool_calls[i];
      calls.push_back({{"id", call_id(call, i)},
                       {"type", "function"},
                       {"function", {{"name", call.name}, {"arguments", call.arguments}}}});
    }
    message["tool_calls"] = calls;
  }
  Json choice = {{"index", 0},
                 {"message", message},
                 {"finish_reason", turn.tool_calls.empty() ? "stop" : "tool_calls"}};
  return {{"id", "chatcmpl-512"},
          {"object", "chat.completion"},
          {"created", 1765800000},
          {"model", "qwen2.5-coder:7b"},
          {"system_fingerprint", "fp_ollama"},
          {"choices", Json::array({choice})},
          {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 24}, {"total_tokens", 144}}}};
}

// Each request uses up one queued answer, whether or not the client reads it to the end. The lock
// covers only the taking, so concurrent requests get different entries and bodies are built
// outside it.
ScriptedReply ScriptedOllama::chat(const RecordedRequest& request) {
  Queued next;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!chats_.empty()) {
      next = std::move(chats_.front());
      chats_.pop_front();
    } else {
      next.turn.pieces = {"ok"};
    }
  }
  if (!next.is_turn) return next.reply;
  // With exceptions off, a malformed body parses to a discarded value, which is not an object, so
  // the request gets the whole answer.
  Json body = Json::parse(request.body, nullptr, false);
  bool stream = body.is_object() && body.value("stream", false);
  if (!stream) return ScriptedReply::json(whole_answer(next.turn));
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.pieces = stream_body(next.turn);
  reply.piece_delay_ms = next.turn.piece_delay_ms;
  return reply;
}

ScriptedReply ScriptedOllama::handle(const RecordedRequest& request) {
  {
    // The block ends the lock before the routes below run: chat() and models() lock the same
    // mutex, and std::mutex cannot be locked twice by one thread. A queue that has been used up
    // stays in the map and falls through to the defaults.
    std::lock_guard<std::mutex> lock(state_mutex_);
    auto it = replies_.find(request.method + " " + request.path);
    if (it != replies_.end() && !it->second.empty()) {
      ScriptedReply reply = std::move(it->second.front());
      it->second.pop_front();
      return reply;
    }
  }
  const std::string& p = request.path;
  if (request.method == "POST" && p == "/v1/chat/completions") return chat(request);
  if (request.method == "GET" && p == "/api/version") return ScriptedReply::json({{"version", "0.6.2"}});
  if (request.method == "GET" && (p == "/api/tags" || p == "/api/ps")) {
    Json list = Json::array();
    // models() returns a copy, so a pull on another connection cannot disturb this loop.
    for (const auto& name : models()) {
      Json entry = model_entry(name);
      // Every listed model is reported as loaded, with an expiry and video memory size in place of
      // the modification time.
      if (p == "/api/ps") {
        entry.erase("modified_at");
        entry["expires_at"] = "2026-12-15T16:00:00.000000+00:00";
        entry["size_vram"] = 4683087332LL;
      }
      list.push_back(entry);
    }
    return ScriptedReply::json({{"models", list}});
  }
  if (request.method == "POST" && p == "/api/pull") {
    Json body = Json::parse(request.body, nullptr, false);
    std::string name = body.is_object() ? body.value("name", std::string()) : std::string();
    if (name.empty()) return ScriptedReply::error(400, "model is required");
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Names are not compared with the list, so a model pulled twice is listed twice.
    models_.push_back(name);
    return ScriptedReply::json({{"status", "success"}});
  }
  if (request.method == "POST" && p == "/api/chat") {
    Json body = Json::parse(request.body, nullptr, false);
    std::lock_guard<std::mutex> lock(state_mutex_);
    // The vision text goes out with two leading spaces and a trailing newline; a client that wants
    // the bare text has to trim it.
    return ScriptedReply::json({{"model", body.is_object() ? body.value("model", std::string()) : std::string()},
                                {"created_at", "2026-12-15T13:00:00.000000Z"},
                                {"message", {{"role", "assistant"}, {"content", "  " + vision_answer_ + "\n"}}},
                                {"done_reason", "stop"},
                                {"done", true}});
  }
  if (request.method == "GET" && p == "/api/remote-metrics") {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Until a test sets a body, the request falls through to the 404 below.
    if (has_remote_metrics_) return ScriptedReply::json(remote_metrics_);
  }
  return ScriptedReply::text(404, "404 page not found");
}

}  // namespace halvane::test
