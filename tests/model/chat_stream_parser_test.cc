// The streamed answer's reader on its own, fed lines directly: how the
// pieces of one read go out as events, every chunk shape it reads without
// building it, and the tool calls merged from their fragments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model_client.h"
#include "model/model_events.h"
#include "support/scripted_ollama.h"

namespace halvane {
namespace {

using test::EventLog;
using test::ScriptedOllama;

// The client itself, fed lines as one read or several: the pieces of one
// read go out as one event of their kind, in order, and a tool call's first
// fragment first gives out the text before it.
TEST(ChatStreamParserTest, PiecesOfOneReadGoOutTogetherInOrder) {
  auto chunk = [](const Json& delta) { return "data: " + json_dumps(ScriptedOllama::stream_chunk(delta)); };
  EventLog log;
  EmitFn emit = log.fn();
  ChatStreamParser parser(emit, true);
  for (const char* piece : {"Один", " два", " три"}) parser.line(chunk({{"content", piece}}));
  EXPECT_TRUE(log.events.empty());  // held until the read is over or the kind changes
  parser.line(chunk({{"reasoning", "мысль"}}));
  parser.line(chunk({{"content", " четыре"}}));
  parser.end_of_read();
  parser.line(chunk({{"content", " пять"}}));
  parser.end_of_read();
  parser.line(chunk({{"content", " шесть"}}));
  parser.line(chunk({{"tool_calls", Json::array({{{"index", 0}, {"id", "c1"}, {"type", "function"},
                                                  {"function", {{"name", "list_files"}, {"arguments", "{}"}}}}})}}));
  parser.line(chunk({{"content", " семь"}}));
  parser.finish();
  EXPECT_EQ(log.events, (std::vector<std::pair<std::string, Json>>{
                            {"token", Json{{"content", "Один два три"}, {"pieces", 3}}},
                            {"reasoning", Json{{"content", "мысль"}}},
                            {"token", Json{{"content", " четыре"}}},
                            {"token", Json{{"content", " пять"}}},
                            {"token", Json{{"content", " шесть"}}},
                            {"tool_delta", Json::object()},
                            {"token", Json{{"content", " семь"}}}}));
  EXPECT_EQ(parser.text(), "Один два три четыре пять шесть семь");
  EXPECT_EQ(parser.reasoning(), "мысль");
  EXPECT_EQ(parser.tool_calls().calls().size(), 1u);
}

// The usual chunks are read without building them; every shape must give
// what the whole parse gives.
TEST(ChatStreamParserTest, ChunkShapesGiveTheSameText) {
  struct Case {
    std::string data;
    std::string text, reasoning;
  };
  const std::vector<Case> cases = {
      {R"({"id":"c","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":"ab"},"finish_reason":null}]})", "ab", ""},
      {R"({"choices":[{"delta":{"content":"\"q\" \\ \n \u0416 \ud83d\ude00 \/"}}],"model":"m"})", "\"q\" \\ \n Ж 😀 /", ""},
      {R"({"choices":[{"finish_reason":null,"delta":{"content":"x","reasoning":"r"},"index":0}]})", "x", "r"},
      {R"({"choices":[{"delta":{"reasoning_content":"rc","content":null}}]})", "", "rc"},
      {R"({"choices":[{"delta":{"content":null}}]})", "", ""},
      {R"({"choices":[{"delta":{"content":42}}]})", "", ""},
      {R"({"choices":[{"delta":{"content":["a"]}}]})", "", ""},
      {R"({"choices":[]})", "", ""},
      {R"({"choices":[1]})", "", ""},
      {R"({"choices":{"delta":{"content":"no"}}})", "", ""},
      {R"({"choices":[{"delta":"no"}]})", "", ""},
      {R"({"choices":[{"message":{"content":"no"}}]})", "", ""},
      {R"([{"choices":[{"delta":{"content":"no"}}]}])", "", ""},
      {R"({"choices":[{"delta":{"content":"unterminated}}]})", "", ""},
      {R"({"extra":{"deep":[[[{"k":"v"}]]]},"choices":[{"delta":{"content":"c","other":{"x":[1,2]}}}]})", "c", ""},
  };
  for (const Case& c : cases) {
    EventLog log;
    EmitFn emit = log.fn();
    ChatStreamParser parser(emit, true);
    EXPECT_TRUE(parser.line("data: " + c.data));
    parser.finish();
    EXPECT_EQ(parser.text(), c.text) << c.data;
    EXPECT_EQ(parser.reasoning(), c.reasoning) << c.data;
  }
}

TEST(ToolCallAccumulatorTest, MergesOrdersAndDropsNamelessCalls) {
  ToolCallAccumulator acc;
  acc.add({{"index", 1}, {"function", {{"name", "read_"}, {"arguments", "{\"pa"}}}});
  acc.add({{"index", 0}, {"id", "call_zero"}, {"function", {{"name", "list_files"}, {"arguments", "{}"}}}});
  acc.add({{"index", 1}, {"id", "call_late"}, {"function", {{"name", "file"}, {"arguments", "th\": 1}"}}}});
  acc.add({{"index", 2}, {"function", {{"arguments", "{}"}}}});  // never named
  acc.add({{"index", 0}, {"id", ""}, {"function", {{"name", ""}}}});  // empty id keeps the first
  Json calls = acc.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["id"], "call_zero");
  EXPECT_EQ(calls[0]["function"]["name"], "list_files");
  EXPECT_EQ(calls[1]["id"], "call_late");
  EXPECT_EQ(calls[1]["function"]["name"], "read_file");
  EXPECT_EQ(calls[1]["function"]["arguments"], "{\"path\": 1}");
  EXPECT_EQ(calls[1]["type"], "function");
}

TEST(ToolCallAccumulatorTest, MissingIdAndIndexGetDefaults) {
  ToolCallAccumulator acc;
  acc.add({{"function", {{"name", "web_search"}, {"arguments", "{}"}}}});
  Json calls = acc.calls();
  ASSERT_EQ(calls.size(), 1u);
  std::string id = calls[0]["id"];
  ASSERT_EQ(id.size(), 13u);
  EXPECT_EQ(id.substr(0, 5), "call_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
}

}  // namespace
}  // namespace halvane
