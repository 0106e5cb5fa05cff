// Model text that may carry tool calls (whole JSON, ``` fences, <tool_call>
// blocks), and tool arguments as the model sends them.
// Asserts: extract_text_tool_calls never throws and gives a list of registry
// tools with "text_call_" ids and object arguments, none repeated;
// normalize_tool_arguments always gives an object, for the input as a JSON
// value and as a string.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/tool_protocol.h"
#include "fuzz_support.h"

using namespace halvane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::install_scratch_settings();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  Json calls = extract_text_tool_calls(text);
  fuzz::check(calls.is_array(), "tool calls are a list", text);
  std::set<std::string> seen;
  for (const Json& call : calls) {
    fuzz::check(call.is_object() && call.contains("function") && call["function"].is_object(), "call shape", text);
    const Json& function = call["function"];
    fuzz::check(function.contains("name") && function["name"].is_string(), "call has a name", text);
    fuzz::check(find_tool(function["name"].get<std::string>()) != nullptr, "only registry tools", text);
    fuzz::check(call.contains("id") && call["id"].is_string() &&
                    call["id"].get<std::string>().rfind("text_call_", 0) == 0,
                "text_call_ id", text);
    fuzz::check(seen.insert(call["id"].get<std::string>()).second, "ids are distinct", text);
    if (function.contains("arguments")) {
      const Json& args = function["arguments"];
      Json normal = normalize_tool_arguments(args);
      fuzz::check(normal.is_object(), "call arguments normalize to an object", text);
    }
  }
  json_dumps(calls);

  Json as_text = normalize_tool_arguments(Json(std::string(text)));
  fuzz::check(as_text.is_object(), "normalize_tool_arguments(string) is an object", text);
  Json parsed = json_parse_or_discarded(text);
  if (!parsed.is_discarded()) {
    Json normal = normalize_tool_arguments(parsed);
    fuzz::check(normal.is_object(), "normalize_tool_arguments(value) is an object", text);
    if (parsed.is_object()) fuzz::check(normal == parsed, "an object is kept as is", text);
  }
  return 0;
}
