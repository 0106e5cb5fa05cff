/*
 * Checks how a model's tool calls are read, run and answered. Calls written into plain answer text
 * are extracted into the same shape as structured ones, with their arguments as JSON text. Running
 * a call turns that text into an object, executes the tool and wraps success or failure in an
 * outcome, from which the step record and the tool message are built. The tools run for real
 * against a temporary project, so rows of a table can depend on files that earlier rows wrote.
 */
#include "agent/tool_protocol.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "workspace/shell_commands.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::keys_of;

using test::SettingsFixture;

// name and parsed arguments of each extracted call
std::vector<std::pair<std::string, Json>> calls_in(std::string_view text) {
  // The arguments of an extracted call are a JSON string, so they are parsed here and the tables
  // can state them as values. Text that is not valid JSON would throw and fail the test.
  std::vector<std::pair<std::string, Json>> out;
  for (const Json& call : extract_text_tool_calls(text)) {
    out.emplace_back(call["function"]["name"].get<std::string>(),
                     Json::parse(call["function"]["arguments"].get<std::string>()));
  }
  return out;
}

using Calls = std::vector<std::pair<std::string, Json>>;

// An object passes through, and so does a string that parses to one. Everything else in the table,
// including broken JSON and valid JSON of another type, gives an empty object instead of an error.
TEST(NormalizeToolArguments, OnlyObjectsSurvive) {
  struct Case {
    Json raw;
    Json expected;
  } cases[] = {
      {nullptr, Json::object()},
      {"", Json::object()},
      {{{"path", "a"}}, {{"path", "a"}}},
      {R"({"path": "b", "depth": 1})", {{"path", "b"}, {"depth", 1}}},
      {"[1, 2]", Json::object()},
      {"{broken", Json::object()},
      {"\"text\"", Json::object()},
      {42, Json::object()},
      {Json::array({1}), Json::object()},
      {true, Json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tool_arguments(c.raw), c.expected) << c.raw.dump();
}

TEST(ExtractTextToolCalls, RecognisedShapes) {
  // The expected calls stand in order of appearance with repeats merged. A call without arguments
  // equals one with an empty object, which is why the fenced pair of list_files calls below counts
  // once.
  struct Case {
    std::string text;
    Calls expected;
  } cases[] = {
      {"", {}},
      {"Просто ответ без вызовов.", {}},
      {R"({"name": "read_file", "arguments": {"path": "main.py"}})", {{"read_file", {{"path", "main.py"}}}}},
      // A fenced list of two different calls, and of the same call twice.
      {"Сделаю так:\n```json\n[{\"name\": \"list_files\", \"arguments\": {}},\n {\"name\": \"read_file\", "
       "\"arguments\": {\"path\": \"a\"}}]\n```",
       {{"list_files", Json::object()}, {"read_file", {{"path", "a"}}}}},
      {"```JSON\n[{\"name\": \"list_files\"}, {\"name\": \"list_files\", \"arguments\": {}}]```",
       {{"list_files", Json::object()}}},
      // Tags in any letter case, across lines.
      {"<TOOL_CALL>\n{\"name\": \"run_command\", \"arguments\": {\"command\": \"ls\"}}\n</tool_call>",
       {{"run_command", {{"command", "ls"}}}}},
      {"<Tool_Call>{\"tool\": \"web_search\", \"args\": {\"query\": \"погода\"}}</Tool_Call> и ещё "
       "<tool_call>{\"name\": \"list_files\"}</tool_call>",
       {{"web_search", {{"query", "погода"}}}, {"list_files", Json::object()}}},
      // The name may sit in "tool" or "function"; an empty one does not count.
      {R"({"function": "list_files", "arguments": {"depth": 2}})", {{"list_files", {{"depth", 2}}}}},
      {R"({"name": "", "tool": "list_files"})", {{"list_files", Json::object()}}},
      // Outside the registry: ignored.
      {R"({"name": "delete_everything", "arguments": {}})", {}},
      // Arguments as JSON text, as a number.
      {R"({"name": "read_file", "arguments": "{\"path\": \"x\"}"})", {{"read_file", {{"path", "x"}}}}},
      {R"({"name": "read_file", "arguments": 5})", {{"read_file", Json::object()}}},
      // Key order does not make a new call.
      {"```\n{\"name\": \"read_file\", \"arguments\": {\"path\": \"a\", \"max_lines\": 5}}\n```\n```\n{\"name\": "
       "\"read_file\", \"arguments\": {\"max_lines\": 5, \"path\": \"a\"}}\n```",
       {{"read_file", {{"path", "a"}, {"max_lines", 5}}}}},
      // A bare call that is also fenced and tagged counts once.
      {"  {\"name\": \"list_files\", \"arguments\": {\"depth\": 1}}  ", {{"list_files", {{"depth", 1}}}}},
      // The OpenAI shape.
      {R"({"type": "function", "function": {"name": "search_files", "arguments": "{\"query\": \"TODO\"}"}})",
       {{"search_files", {{"query", "TODO"}}}}},
      {R"({"function": {"name": "search_files"}, "arguments": {"query": "kept"}})",
       {{"search_files", {{"query", "kept"}}}}},
      // Not JSON inside the fence, an unclosed fence, an unclosed tag.
      {"```json\nnot json\n``` and ```json {\"name\": \"list_files\"}", {}},
      {"<tool_call>{\"name\": \"list_files\"}", {}},
      {"```python\nprint(1)\n```", {}},
  };
  // The answer text is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(calls_in(c.text), c.expected) << c.text;
}

TEST(ExtractTextToolCalls, CallShapeAndIds) {
  Json calls = extract_text_tool_calls(R"({"name": "write_file", "arguments": {"path": "a.txt", "content": "Привет"}})");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(keys_of(calls[0]), (std::vector<std::string>{"id", "type", "function"}));
  std::string id = calls[0]["id"];
  // Twenty characters are the 10 of "text_call_" plus 10 hex digits. The test stops here on
  // another length, as the checks below cut the id at offset 10.
  ASSERT_EQ(id.size(), 20u);
  EXPECT_EQ(id.substr(0, 10), "text_call_");
  // Searching from offset 10 for a character outside the lowercase hex digits must find nothing.
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 10), std::string::npos);
  EXPECT_EQ(calls[0]["type"], "function");
  // The arguments stay a string, with a space after colons and commas and with Cyrillic letters
  // unescaped.
  EXPECT_EQ(calls[0]["function"]["arguments"], R"({"path": "a.txt", "content": "Привет"})");
  Json again = extract_text_tool_calls(R"({"name": "list_files"})");
  // Ids differ between separate extractions too, not just within one answer; a tool message refers
  // to its call by this id.
  EXPECT_NE(again[0]["id"], calls[0]["id"]);
}

TEST(ExtractTextToolCalls, HugeAnswersAreScannedWhole) {
  std::string text;
  // Each round adds 40 characters with a closed fence and a closed tag, neither holding JSON.
  // After 800,000 characters of these comes the one real call, followed by two million more
  // letters, so a scan that gave up after some size or number of candidates would miss it.
  for (int i = 0; i < 20000; ++i) text += "``` code ``` <tool_call> x </tool_call> ";
  text += "<tool_call>{\"name\": \"list_files\"}</tool_call>";
  text += std::string(2'000'000, 'a');
  EXPECT_EQ(calls_in(text), (Calls{{"list_files", Json::object()}}));
}

// The members are built in the order they are declared: ctx holds on to rq and must come after it,
// and the settings fixture comes first so that it outlives both.
class ExecuteTool : public ::testing::Test {
 protected:
  ExecuteTool() {
    project = fixture.tmp() / "project";
    fs::create_directories(project);
    rq.override_workspace(project);
    // With this off and no full access, run_command is refused with 403 before the command starts.
    fixture.mutable_settings().allow_commands = true;
  }
  SettingsFixture fixture;
  RequestScope rq;
  ToolContext ctx{rq};
  fs::path project;
};

TEST_F(ExecuteTool, SuccessOutcomeCarriesTheResultAndItsSummary) {
  Json outcome = execute_tool(ctx, "run_command", {{"command", "echo hi"}});
  // The vectors compare in order, so this fixes the order of the keys as well as their names.
  EXPECT_EQ(keys_of(outcome),
            (std::vector<std::string>{"ok", "tool", "args", "elapsed_seconds", "result", "summary"}));
  EXPECT_EQ(outcome["ok"], true);
  EXPECT_EQ(outcome["tool"], "run_command");
  EXPECT_EQ(outcome["args"], (Json{{"command", "echo hi"}}));
  EXPECT_EQ(outcome["result"]["stdout"], "hi\n");
  // The summary is lifted out of the tool's own result and must not be worded a second time.
  EXPECT_EQ(outcome["summary"], outcome["result"]["summary"]);
  EXPECT_TRUE(outcome["elapsed_seconds"].is_number());
}

// A failure comes back as an outcome and not as an exception, with status and error in place of
// the result. Unknown tools and unusable paths give 400, a missing search key 503, and missing or
// unexpected arguments 500.
TEST_F(ExecuteTool, FailuresBecomeOutcomes) {
  struct Case {
    Json name;
    Json args;
    int status;
    std::string error;
  } cases[] = {
      {"nope", Json::object(), 400, "Unknown tool: nope"},
      {nullptr, Json::object(), 400, "Unknown tool: "},
      {"web_search", {{"query", "x"}}, 503, "Ключ поиска в интернете не настроен."},
      {"read_file", Json::object(), 500, "read_file() missing required argument: 'path'"},
      {"list_files", {{"colour", "red"}}, 500, "list_files() got an unexpected keyword argument 'colour'"},
      // Paths the system cannot take are the caller's error, told without
      // the project's absolute path.
      {"read_file", {{"path", std::string(300, 'n')}}, 400, "File name is too long"},
      {"write_file", {{"path", std::string(300, 'n') + "/a.txt"}, {"content", "x"}}, 400, "File name is too long"},
      {"write_file", {{"path", std::string("a\0b", 3)}, {"content", "x"}}, 400, "Path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    Json outcome = execute_tool(ctx, c.name, c.args);
    EXPECT_EQ(keys_of(outcome),
              (std::vector<std::string>{"ok", "tool", "args", "status", "elapsed_seconds", "error", "summary"}));
    EXPECT_EQ(outcome["ok"], false);
    // The name and arguments are echoed as they were given, a null name included.
    EXPECT_EQ(outcome["tool"], c.name);
    EXPECT_EQ(outcome["args"], c.args);
    EXPECT_EQ(outcome["status"], c.status);
    EXPECT_EQ(outcome["error"], c.error);
    EXPECT_EQ(outcome["summary"], json_text(c.name) + " failed: " + c.error);
  }
}

TEST_F(ExecuteTool, ToolMessageAndStepRecord) {
  ToolCall call = {{"id", "call_abc"},
                   {"type", "function"},
                   {"function", {{"name", "run_command"}, {"arguments", R"({"command": "echo да"})"}}}};
  ToolCallRun run = run_tool_call(ctx, call);
  EXPECT_EQ(run.args, (Json{{"command", "echo да"}}));
  // Comparing the dumped text also fixes the order of the keys. The summary and the seconds are
  // taken from the run itself, since the elapsed time differs each time.
  EXPECT_EQ(json_dumps(run.step), json_dumps(Json{{"tool", "run_command"},
                                                  {"args", {{"command", "echo да"}}},
                                                  {"ok", true},
                                                  {"summary", run.outcome["summary"]},
                                                  {"facts",
                                                   {{"kind", "ran"},
                                                    {"exit_code", 0},
                                                    {"seconds", format_seconds(run.outcome["result"]["elapsed_seconds"])}}},
                                                  {"result", run.message["content"]}}));
  EXPECT_EQ(keys_of(run.message), (std::vector<std::string>{"role", "tool_call_id", "name", "content"}));
  EXPECT_EQ(run.message["role"], "tool");
  EXPECT_EQ(run.message["tool_call_id"], "call_abc");
  EXPECT_EQ(run.message["name"], "run_command");
  // The model gets the whole outcome as text, and the step's "result" above holds this same
  // string.
  EXPECT_EQ(run.message["content"], json_dumps_spaced(run.outcome));
  std::string content = run.message["content"];
  EXPECT_NE(content.find("\"ok\": true, \"tool\": \"run_command\""), std::string::npos);
  EXPECT_NE(content.find("да"), std::string::npos);
  // The newline printed by echo stays escaped inside the JSON, so the message is a single line.
  EXPECT_EQ(content.find('\n'), std::string::npos);
}

// What the page says of a step comes from its facts, one kind per tool; a
// failed step has none (the page shows its error).
TEST_F(ExecuteTool, EachToolsStepCarriesTheFactsOfItsResult) {
  test::write_text(project / "a.txt", "one\ntwo\nthree\n");
  auto call = [](const char* name, const Json& args) {
    // Arguments are dumped to text, the form in which run_tool_call receives them from a model.
    return Json{{"id", "c"}, {"type", "function"}, {"function", {{"name", name}, {"arguments", json_dumps(args)}}}};
  };
  struct Case {
    const char* name;
    // The 12 bytes of the write row are six Cyrillic letters of two bytes each, so the fact counts
    // bytes and not characters. A command that ends with code 3 still has facts, because running
    // it did not fail.
    Json args, facts;
  } cases[] = {
      {"list_files", {{"path", "."}}, {{"kind", "listed"}, {"path", "."}, {"entries", 1}}},
      {"read_file", {{"path", "a.txt"}, {"start_line", 2}}, {{"kind", "read"}, {"path", "a.txt"}, {"from", 2}, {"to", 3}}},
      {"search_files", {{"query", "t"}}, {{"kind", "searched"}, {"query", "t"}, {"matches", 2}}},
      {"write_file", {{"path", "b.txt"}, {"content", "привет"}}, {{"kind", "wrote"}, {"path", "b.txt"}, {"bytes", 12}}},
      {"patch_file", {{"path", "b.txt"}, {"find", "привет"}, {"replace", "пока"}}, {{"kind", "patched"}, {"path", "b.txt"}}},
      {"run_command", {{"command", "exit 3"}}, {{"kind", "ran"}, {"exit_code", 3}}},
      {"read_file", {{"path", "missing.txt"}}, Json()},
  };
  for (const Case& c : cases) {
    ToolCallRun run = run_tool_call(ctx, call(c.name, c.args));
    // A step without facts gives null here, which is what the row with the missing file expects.
    Json facts = run.step.value("facts", Json());
    // The duration changes from run to run, so it is removed before comparing.
    if (facts.is_object() && std::string(c.name) == "run_command") facts.erase("seconds");
    EXPECT_EQ(facts, c.facts) << c.name << " " << run.step.dump();
  }
}

TEST_F(ExecuteTool, CallWithoutIdOrValidArgumentsStillGetsAnswered) {
  // The broken argument text becomes an empty object, and read_file then fails with 500 for want
  // of its path. The call also has no id, so one is made up for the reply.
  ToolCall call = {{"type", "function"}, {"function", {{"name", "read_file"}, {"arguments", "{not json"}}}};
  ToolCallRun run = run_tool_call(ctx, call);
  EXPECT_EQ(run.args, Json::object());
  EXPECT_EQ(run.step["ok"], false);
  EXPECT_EQ(run.outcome["status"], 500);
  std::string id = run.message["tool_call_id"];
  // Thirteen characters are the 5 of "call_" plus 8 hex digits.
  ASSERT_EQ(id.size(), 13u);
  EXPECT_EQ(id.substr(0, 5), "call_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);

  // Even an empty call gets a full answer: the null name is an unknown tool with status 400, and
  // the message carries the null on.
  ToolCallRun nameless = run_tool_call(ctx, Json::object());
  EXPECT_TRUE(nameless.name.is_null());
  EXPECT_EQ(nameless.outcome["status"], 400);
  EXPECT_TRUE(nameless.message["name"].is_null());
}

TEST_F(ExecuteTool, LongOutcomesAreCutInTheToolMessage) {
  // Dumped, this outcome has 100,027 characters: 25 before the run of x, 100,000 of them and 2
  // after. The message keeps the first 90,000 and says that 10,027 were cut, so the limit does not
  // include the marker, and the cut text is no longer complete JSON.
  Json outcome = {{"ok", true}, {"summary", std::string(100000, 'x')}};
  ModelMessage message = tool_message({{"id", "c"}}, "read_file", outcome);
  std::string full = json_dumps_spaced(outcome);
  std::string expected = full.substr(0, 90000) + "\n\n[truncated " + std::to_string(full.size() - 90000) + " chars]";
  EXPECT_EQ(message["content"], expected);
}

}  // namespace
}  // namespace halvane
