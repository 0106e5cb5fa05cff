/*
 * Checks that a tool's descriptor in the registry decides when the tool is offered, what the model
 * and the page are told about it, and which approval it asks for. The tests switch workspace, full
 * access and the command setting on one request, then compare the schemas, the catalogue and the
 * system prompt with the descriptors. The last test swaps in a registry with one more tool and
 * follows a call to it from the offer to the recorded step.
 */
#include "agent/tools/registry.h"

#include <gtest/gtest.h>

#include "agent/approval_settings.h"
#include "agent/prompts.h"
#include "agent/tool_protocol.h"
#include "core/settings.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::set_full_access;

using test::SettingsFixture;

// Keeps the order of the schemas, which the tests compare with the registry's order.
std::vector<std::string> names_of(const Json& tools) {
  std::vector<std::string> out;
  for (const Json& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

// Starts each test with no workspace, although a project folder exists on disk to be switched on.
// The settings fixture is declared before the request, so it is built first and destroyed last.
class ToolCatalogue : public ::testing::Test {
 protected:
  ToolCatalogue() {
    project = fixture.tmp() / "project";
    fs::create_directories(project);
    rq.override_workspace(std::nullopt);
  }
  SettingsFixture fixture;
  RequestScope rq;
  fs::path project;
};

// When each kind of offer is made: the rule table the registry follows.
bool offered_under(ToolOffer offer, bool project, bool commands) {
  switch (offer) {
    case ToolOffer::always: return true;
    case ToolOffer::with_project: return project;
    case ToolOffer::with_commands: return commands;
  }
  // Reached only by a value outside the three enumerators; such an offer counts as not made.
  return false;
}

// Full access stands in for both a project and the command setting. With a workspace alone, the
// tools offered always or with a project are expected; with full access alone, all of them.
TEST_F(ToolCatalogue, ListFollowsWorkspaceAccessAndCommandSetting) {
  struct Case {
    bool workspace, full, commands;
  } cases[] = {{false, false, false}, {false, false, true}, {true, false, false}, {true, false, true}, {false, true, false}};
  for (const auto& c : cases) {
    rq.override_workspace(c.workspace ? std::optional<fs::path>(project) : std::nullopt);
    set_full_access(rq, c.full);
    fixture.mutable_settings().allow_commands = c.commands;
    // Built by walking the registry, so the order of the offer is checked as well as its content.
    std::vector<std::string> expected;
    for (const ToolSpec* t : tool_registry().tools())
      if (offered_under(t->offer, c.workspace || c.full, c.commands || c.full)) expected.push_back(t->name);
    EXPECT_EQ(names_of(tool_schemas(rq)), expected)
        << "workspace " << c.workspace << " full " << c.full << " commands " << c.commands;
  }
  // Without a project or commands only web search is offered; with full access everything.
  rq.override_workspace(std::nullopt);
  // No workspace is set here, so full access alone must open the whole registry.
  set_full_access(rq, true);
  EXPECT_EQ(tool_schemas(rq).size(), tool_registry().tools().size());
}

TEST_F(ToolCatalogue, EntriesHaveTheExactShape) {
  set_full_access(rq, true);
  std::map<std::string, Json> tool;
  // Keyed by name, so the checks below don't depend on the order of the registry.
  for (const Json& t : tool_schemas(rq)) tool[t["function"]["name"]] = t;
  // Compared as text: a change in wording, key order or parameter order fails here, even when the
  // JSON would mean the same.
  EXPECT_EQ(json_dumps(tool["web_search"]),
            R"({"type":"function","function":{"name":"web_search","description":"Search the internet through the )"
            R"(configured search provider for current or external information. Use this for news, fresh facts, )"
            R"(library/product info, docs discovery, or anything outside the local project. Return links in the )"
            R"(final answer when you use it.","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
            R"("num_results":{"type":"integer","description":"1 to 20 results."},"gl":{"type":"string",)"
            R"("description":"Google country code, for example us, ru, de."},"hl":{"type":"string","description":)"
            R"("Interface language, for example ru or en."}},"required":["query"]}}})");
  EXPECT_EQ(json_dumps(tool["list_files"]["function"]["parameters"]),
            R"({"type":"object","properties":{"path":{"type":"string","description":"Relative path inside the )"
            R"(workspace."},"depth":{"type":"integer","description":"Directory recursion depth from 0 to 6."},)"
            R"("include_hidden":{"type":"boolean","description":"Include dotfiles and dotfolders."}},"required":[]})");
  EXPECT_EQ(tool["analyze_image"]["function"]["description"],
            "Analyze a local image file with an Ollama vision model. Use when the user asks about a screenshot, "
            "photo, diagram, UI mockup, chart, or image file in the project. If GPU memory is insufficient, the "
            "server retries on CPU.");
  // Array comparison respects order, so the required names must stand in this sequence.
  EXPECT_EQ(tool["write_file"]["function"]["parameters"]["required"], (Json{"path", "content"}));
  EXPECT_EQ(tool["patch_file"]["function"]["parameters"]["required"], (Json{"path", "find", "replace"}));
  EXPECT_EQ(tool["patch_file"]["function"]["parameters"]["properties"]["count"]["description"],
            "Number of replacements. Use -1 for all.");
  EXPECT_EQ(json_dumps(tool["run_command"]["function"]),
            R"({"name":"run_command","description":"Run a shell command in the workspace. Use only when needed for )"
            R"(verification or explicit user requests.","parameters":{"type":"object","properties":{"command":)"
            R"({"type":"string"},"timeout_seconds":{"type":"integer"},"cwd":{"type":"string","description":)"
            R"("Working directory. Full access may use paths outside the project."}},"required":["command"]}})");
}

// Every fact the program keeps about a tool comes from its descriptor: the
// approval category, the catalogue the page reads (label, writing flag), and
// its line in the system prompt, there exactly when the tool is offered.
TEST_F(ToolCatalogue, EveryToolsFactsComeFromItsDescriptor) {
  // A model name set just for this test, to show that the prompt takes it from the settings passed
  // in.
  AgentSettings facts;
  facts.vision_model = "vision-test:1b";
  Json catalog = tool_catalog();
  // The loop below reads both lists with one index, so a difference in size has to stop the test
  // here.
  ASSERT_EQ(catalog.size(), tool_registry().tools().size());
  struct Access {
    bool workspace, full;
  } accesses[] = {{false, false}, {true, false}, {false, true}};
  for (std::size_t i = 0; i < tool_registry().tools().size(); ++i) {
    const ToolSpec& t = *tool_registry().tools()[i];
    SCOPED_TRACE(t.name);
    // Compares addresses: the lookup must return the registered descriptor itself, not a copy.
    EXPECT_EQ(find_tool(t.name), &t);
    const char* category = approval_category(t.name);
    // Either pointer may be null for a tool that needs no approval, and a std::string can't be
    // built from null, so both turn into an empty text first.
    EXPECT_EQ(category ? std::string(category) : "", t.approval ? std::string(t.approval) : "");
    // In the catalogue, a tool without approval carries a JSON null, not an empty text or a
    // missing key.
    Json expected = {{"name", t.name}, {"label", t.label}, {"writes", t.writes},
                     {"approval", t.approval ? Json(t.approval) : Json()}};
    EXPECT_EQ(catalog[i], expected);
    EXPECT_FALSE(std::string(t.label).empty());
    // A tool that changes files asks as a write.
    if (t.writes) {
      EXPECT_EQ(std::string(t.approval ? t.approval : ""), "writes");
    }
    std::string line = t.prompt;
    // The placeholder is 14 characters long, braces included. A prompt line without it is used as
    // it stands.
    if (auto at = line.find("{vision_model}"); at != std::string::npos) line.replace(at, 14, facts.vision_model);
    for (const Access& a : accesses) {
      rq.override_workspace(a.workspace ? std::optional<fs::path>(project) : std::nullopt);
      set_full_access(rq, a.full);
      // The command setting is not switched on in this test, so full access is the one thing
      // expected to bring in the command tools.
      bool offered = offered_under(t.offer, a.workspace || a.full, a.full);
      std::string prompt = system_prompt(rq, facts);
      // The added line break makes the match run to the end of the line, so a longer line with the
      // same beginning doesn't count.
      EXPECT_EQ(prompt.find(line + "\n") != std::string::npos, offered) << "workspace " << a.workspace << " full " << a.full;
    }
  }
}

// A tool added by a test: its own descriptor and one registry line make it
// offered, dispatched, asked about, listed for the page and summed up.
Json echo_schema() { return function_schema("echo_text", "Repeat the text.", {{"text", "string", nullptr}}, {"text"}); }
// A call without text gets an empty one instead of an exception.
Json echo_run(const ToolContext&, const Json& args) {
  return Json::object({{"echo", args.value("text", "")}, {"summary", "Echoed"}});
}
// Counts bytes, not letters, which matters for the Cyrillic text used below.
Json echo_facts(const Json& result) {
  return Json::object({{"kind", "echoed"}, {"chars", result["echo"].get<std::string>().size()}});
}
// The fields are filled by position, so a new or moved field in ToolSpec must be followed here.
// The approval is "commands" while the writing flag is false: asking for approval doesn't require
// that a tool writes.
const ToolSpec ECHO_TOOL = {"echo_text", ToolOffer::always, echo_schema, echo_run, "commands", false, "Эхо",
                            "- echo_text повторяет текст.", echo_facts};

TEST_F(ToolCatalogue, ATestsOwnToolIsOneDescriptorAndOneRegistryLine) {
  // A copy of the list, so adding to it leaves the program's own registry as it was.
  std::vector<const ToolSpec*> tools = tool_registry().tools();
  tools.push_back(&ECHO_TOOL);
  ToolRegistry with_echo(tools);
  // From here to the end of the test, lookups go to the registry with the extra tool. The scope is
  // declared after that registry and so ends before it is destroyed.
  ScopedToolRegistry scope(with_echo);

  // Offered although no workspace is set, and last because it was added last.
  EXPECT_EQ(names_of(tool_schemas(rq)).back(), "echo_text");
  EXPECT_EQ(tool_catalog().back(), (Json{{"name", "echo_text"}, {"label", "Эхо"}, {"writes", false}, {"approval", "commands"}}));
  EXPECT_STREQ(approval_category("echo_text"), "commands");
  EXPECT_NE(system_prompt(rq).find("- echo_text повторяет текст.\n"), std::string::npos);

  // The arguments are a text holding JSON, not a nested object, so the run has to parse them
  // before echo_run sees them.
  Json call = {{"id", "c1"}, {"type", "function"}, {"function", {{"name", "echo_text"}, {"arguments", R"({"text": "привет"})"}}}};
  ToolCallRun run = run_tool_call(ToolContext{rq}, call);
  EXPECT_EQ(run.step["ok"], true);
  EXPECT_EQ(run.step["summary"], "Echoed");
  // Six Cyrillic letters take two bytes each in UTF-8, which gives 12.
  EXPECT_EQ(run.step["facts"], (Json{{"kind", "echoed"}, {"chars", 12}}));
  EXPECT_EQ(run.message["content"].get<std::string>().find("facts"), std::string::npos) << "the model reads the summary";
  // A call the model writes out as plain JSON text is recognised for the added tool too.
  EXPECT_EQ(extract_text_tool_calls(R"({"name": "echo_text", "arguments": {"text": "x"}})").size(), 1u);
}

}  // namespace
}  // namespace halvane
