/*
 * Turns a model's request for a tool into a registry tool run and into the JSON that reports it.
 * run_tool_call takes one structured call, normalises its arguments, executes the tool, and builds
 * both the step record and the tool message from the same outcome. Calls written inside answer
 * text are first lifted out by extract_text_tool_calls into that same call shape, so they can
 * follow the same path. An error thrown by a tool function becomes an outcome with ok false
 * instead of leaving execute_tool. No state is kept here between calls.
 */
#include "agent/tool_protocol.h"

#include <chrono>
#include <cmath>
#include <set>
#include <vector>

#include "agent/tools/registry.h"
#include "core/app_error.h"
#include "core/text.h"

namespace halvane {

namespace {

// How much of a tool's result its card keeps for the page.
constexpr std::size_t STEP_RESULT_CHARS = 16000;

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Insides of ```[json] ... ``` blocks, in order, without overlaps.
void fenced_blocks(std::string_view text, std::string_view lower, std::vector<std::string>& out) {
  // pos moves past each closing fence, so the fence that ends one block is not taken as the start
  // of the next. An opening fence without a partner ends the scan.
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = text.find("```", pos);
    if (open == std::string_view::npos) return;
    std::size_t inner = open + 3;
    // Offsets found in text are used in lower as well, so the two must have equal length. inner is
    // at most that length, which keeps substr from throwing.
    if (lower.substr(inner, 4) == "json") inner += 4;
    while (inner < text.size() && is_space(static_cast<unsigned char>(text[inner]))) ++inner;
    std::size_t close = text.find("```", inner);
    if (close == std::string_view::npos) return;
    out.push_back(trim(text.substr(inner, close - inner)));
    pos = close + 3;
  }
}

// Insides of <tool_call> ... </tool_call> blocks in any letter case.
void tagged_blocks(std::string_view text, std::string_view lower, std::vector<std::string>& out) {
  static constexpr std::string_view OPEN = "<tool_call>";
  static constexpr std::string_view CLOSE = "</tool_call>";
  std::size_t pos = 0;
  for (;;) {
    std::size_t open = lower.find(OPEN, pos);
    // Tags are searched in lower but the inside is cut from text, so names and argument values
    // keep their letter case.
    if (open == std::string_view::npos) return;
    std::size_t inner = open + OPEN.size();
    std::size_t close = lower.find(CLOSE, inner);
    if (close == std::string_view::npos) return;
    out.push_back(trim(text.substr(inner, close - inner)));
    pos = close + CLOSE.size();
  }
}

// The pointer leads into the given object and is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The JSON text of a value with the keys of every object sorted.
std::string sorted_key_text(const Json& value) { return nlohmann::json::parse(json_dumps(value)).dump(); }

// Adds at most one call. For example {"tool": "read_file", "args": {"path": "a"}} becomes a
// function call named read_file whose arguments are JSON text. Items that are not objects or name
// no registry tool are passed over silently, since ordinary answers can contain JSON too.
void add_text_call(const Json& item, std::set<std::string>& seen, Json& calls) {
  if (!item.is_object()) return;
  Json name;
  // The first key with a truthy value wins, so a null "name" still lets "tool" or "function"
  // supply it.
  for (const char* key : {"name", "tool", "function"}) {
    const Json* v = member(item, key);
    if (v && json_truthy(*v)) {
      name = *v;
      break;
    }
  }
  Json arguments = Json::object();
  // Presence decides here, not truth: a null "arguments" still hides "args".
  if (const Json* v = member(item, "arguments")) {
    arguments = *v;
  } else if (const Json* w = member(item, "args")) {
    arguments = *w;
  }
  if (name.is_object()) {
    // The OpenAI shape: {"function": {"name": ..., "arguments": ...}}.
    const Json* inner_args = member(name, "arguments");
    if (inner_args && json_truthy(*inner_args)) arguments = *inner_args;
    const Json* inner_name = member(name, "name");
    // inner_name points into name, so its value is copied out before name is overwritten.
    Json next = inner_name ? *inner_name : Json();
    name = std::move(next);
  }
  if (!name.is_string() || !find_tool(name.get<std::string>())) return;
  Json normalized = normalize_tool_arguments(arguments);
  Json key_object = Json::object();
  key_object["name"] = name;
  key_object["arguments"] = normalized;
  // The key is built from normalised arguments, so an object and a string holding the same object
  // count as one call.
  if (!seen.insert(sorted_key_text(key_object)).second) return;
  Json function = Json::object();
  function["name"] = name;
  // Arguments go out as text; normalize_tool_arguments parses them back when run_tool_call
  // receives the call.
  function["arguments"] = json_dumps_spaced(normalized);
  Json call = Json::object();
  call["id"] = "text_call_" + random_hex(5);
  call["type"] = "function";
  call["function"] = std::move(function);
  calls.push_back(std::move(call));
}

// Two decimals, so 1.237 becomes 1.24.
double round2(double value) { return std::round(value * 100.0) / 100.0; }

}  // namespace

Json normalize_tool_arguments(const Json& raw) {
  if (raw.is_object()) return raw;
  if (raw.is_string()) {
    const std::string& text = raw.get_ref<const std::string&>();
    if (text.empty()) return Json::object();
    Json parsed = json_parse_or_discarded(text);
    // Valid JSON of another kind, such as "[1, 2]", falls through to the empty object just like
    // broken JSON.
    if (!parsed.is_discarded() && parsed.is_object()) return parsed;
  }
  return Json::object();
}

Json extract_text_tool_calls(std::string_view text) {
  Json calls = Json::array();
  if (text.empty()) return calls;
  std::string lower = ascii_lower(text);
  std::vector<std::string> candidates;
  // When prose surrounds the JSON, this candidate fails to parse and is skipped, leaving the
  // fenced and tagged blocks to supply the calls.
  candidates.push_back(trim(text));
  fenced_blocks(text, lower, candidates);
  tagged_blocks(text, lower, candidates);

  // Shared by all candidates, so a call repeated in a fence and in a tag is returned once, at its
  // first place.
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    Json parsed = json_parse_or_discarded(candidate);
    if (parsed.is_discarded()) continue;
    if (parsed.is_array()) {
      for (const Json& item : parsed) add_text_call(item, seen, calls);
    } else {
      add_text_call(parsed, seen, calls);
    }
  }
  return calls;
}

Json execute_tool(const ToolContext& ctx, const Json& name, const Json& args) {
  auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return round2(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  std::string shown_name = json_text(name);
  // Stays 500 for errors that carry no status of their own.
  int status = 500;
  std::string error;
  try {
    const ToolSpec* tool = name.is_string() ? find_tool(name.get<std::string>()) : nullptr;
    // Thrown inside the try so that an unknown tool takes the same failure path as an error from
    // the tool itself.
    if (!tool) throw AppError("Unknown tool: " + shown_name, 400);
    Json result = tool->run(ctx, args);
    Json outcome = Json::object();
    outcome["ok"] = true;
    outcome["tool"] = name;
    outcome["args"] = args;
    outcome["elapsed_seconds"] = elapsed();
    // Remains null when the result is an object without a "summary".
    Json summary;
    if (!result.is_object()) {
      summary = shown_name + " completed";
    } else if (auto it = result.find("summary"); it != result.end()) {
      summary = *it;
    }
    // Moved only after the summary has been copied out, because the iterator above points into
    // result.
    outcome["result"] = std::move(result);
    outcome["summary"] = std::move(summary);
    return outcome;
  } catch (const AppError& e) {
    status = e.status();
    error = e.what();
  } catch (const std::system_error& e) {
    // A file system error that maps to a client error takes that error's status and text;
    // otherwise the 500 and the system's own message stand.
    std::optional<AppError> client = path_client_error(e);
    status = client ? client->status() : status;
    error = client ? client->what() : e.what();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  Json outcome = Json::object();
  outcome["ok"] = false;
  outcome["tool"] = name;
  outcome["args"] = args;
  outcome["status"] = status;
  outcome["elapsed_seconds"] = elapsed();
  outcome["error"] = error;
  outcome["summary"] = shown_name + " failed: " + error;
  return outcome;
}

Json step_record(const Json& name, const Json& args, const Json& outcome) {
  Json step = Json::object();
  step["tool"] = name;
  step["args"] = args;
  // An outcome without "ok" is recorded as failed.
  step["ok"] = outcome.contains("ok") ? outcome.at("ok") : Json(false);
  step["summary"] = outcome.contains("summary") ? outcome.at("summary") : Json();
  return step;
}

ModelMessage tool_message(const ToolCall& call, const Json& name, const Json& outcome) {
  std::string id;
  if (call.is_object()) {
    if (auto it = call.find("id"); it != call.end() && json_truthy(*it)) id = json_text(*it);
  }
  // Covers a call that is no object and an id that is absent or falsy, so the message has an id in
  // each case.
  if (id.empty()) id = "call_" + random_hex(4);
  ModelMessage message = Json::object();
  message["role"] = "tool";
  message["tool_call_id"] = id;
  message["name"] = name;
  // The cut is made on the serialised text, so a long outcome may no longer parse as JSON.
  message["content"] = truncate(json_dumps_spaced(outcome));
  return message;
}

// A malformed call still yields a full record: without a function object the name is null, the
// arguments are {}, and execute_tool reports status 400.
ToolCallRun run_tool_call(const ToolContext& ctx, const ToolCall& call) {
  ToolCallRun run;
  Json function = Json::object();
  if (call.is_object()) {
    if (auto it = call.find("function"); it != call.end() && it->is_object()) function = *it;
  }
  run.name = function.contains("name") ? function.at("name") : Json();
  run.args = normalize_tool_arguments(function.contains("arguments") ? function.at("arguments") : Json());
  run.outcome = execute_tool(ctx, run.name, run.args);
  run.step = step_record(run.name, run.args, run.outcome);
  run.message = tool_message(call, run.name, run.outcome);
  // The page says what the step did in its own words, from the facts of
  // the result (the model reads the English summary).
  const ToolSpec* tool = run.name.is_string() ? find_tool(run.name.get<std::string>()) : nullptr;
  // Points into run.outcome, which must not change before the facts are made. Failed outcomes have
  // no "result" and so get no facts.
  auto result = run.outcome.find("result");
  if (tool && tool->facts && run.outcome.value("ok", false) && result != run.outcome.end() && result->is_object())
    run.step["facts"] = tool->facts(*result);
  // The card of the step can be opened to what the model was given, up to
  // a size a page shows without effort.
  run.step["result"] = truncate(run.message["content"].get<std::string>(), STEP_RESULT_CHARS);
  return run;
}

}  // namespace halvane
