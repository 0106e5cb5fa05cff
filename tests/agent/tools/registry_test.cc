#include "agent/tools/registry.h"

#include <gtest/gtest.h>

#include "core/settings.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::set_full_access;

using test::SettingsFixture;

std::vector<std::string> names_of(const Json& tools) {
  std::vector<std::string> out;
  for (const Json& t : tools) out.push_back(t["function"]["name"]);
  return out;
}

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

TEST_F(ToolCatalogue, ListFollowsWorkspaceAccessAndCommandSetting) {
  const std::vector<std::string> all = {"web_search", "list_files",  "analyze_image", "read_file",
                                        "search_files", "write_file", "patch_file",    "run_command"};
  struct Case {
    bool workspace, full, commands;
    std::vector<std::string> expected;
  } cases[] = {
      {false, false, false, {"web_search"}},
      {false, false, true, {"web_search", "run_command"}},
      {true, false, false, std::vector<std::string>(all.begin(), all.end() - 1)},
      {true, false, true, all},
      {false, true, false, all},
  };
  for (const auto& c : cases) {
    rq.override_workspace(c.workspace ? std::optional<fs::path>(project) : std::nullopt);
    set_full_access(rq, c.full);
    fixture.mutable_settings().allow_commands = c.commands;
    EXPECT_EQ(names_of(tool_schemas(rq)), c.expected)
        << "workspace " << c.workspace << " full " << c.full << " commands " << c.commands;
  }
}

TEST_F(ToolCatalogue, EntriesHaveTheExactShape) {
  set_full_access(rq, true);
  Json tools = tool_schemas(rq);
  ASSERT_EQ(tools.size(), 8u);
  EXPECT_EQ(json_dumps(tools[0]),
            R"({"type":"function","function":{"name":"web_search","description":"Search the internet through the )"
            R"(configured search provider for current or external information. Use this for news, fresh facts, )"
            R"(library/product info, docs discovery, or anything outside the local project. Return links in the )"
            R"(final answer when you use it.","parameters":{"type":"object","properties":{"query":{"type":"string"},)"
            R"("num_results":{"type":"integer","description":"1 to 20 results."},"gl":{"type":"string",)"
            R"("description":"Google country code, for example us, ru, de."},"hl":{"type":"string","description":)"
            R"("Interface language, for example ru or en."}},"required":["query"]}}})");
  EXPECT_EQ(json_dumps(tools[1]["function"]["parameters"]),
            R"({"type":"object","properties":{"path":{"type":"string","description":"Relative path inside the )"
            R"(workspace."},"depth":{"type":"integer","description":"Directory recursion depth from 0 to 6."},)"
            R"("include_hidden":{"type":"boolean","description":"Include dotfiles and dotfolders."}},"required":[]})");
  EXPECT_EQ(tools[2]["function"]["description"],
            "Analyze a local image file with an Ollama vision model. Use when the user asks about a screenshot, "
            "photo, diagram, UI mockup, chart, or image file in the project. If GPU memory is insufficient, the "
            "server retries on CPU.");
  EXPECT_EQ(tools[5]["function"]["parameters"]["required"], (Json{"path", "content"}));
  EXPECT_EQ(tools[6]["function"]["parameters"]["required"], (Json{"path", "find", "replace"}));
  EXPECT_EQ(tools[6]["function"]["parameters"]["properties"]["count"]["description"],
            "Number of replacements. Use -1 for all.");
  EXPECT_EQ(json_dumps(tools[7]["function"]),
            R"({"name":"run_command","description":"Run a shell command in the workspace. Use only when needed for )"
            R"(verification or explicit user requests.","parameters":{"type":"object","properties":{"command":)"
            R"({"type":"string"},"timeout_seconds":{"type":"integer"},"cwd":{"type":"string","description":)"
            R"("Working directory. Full access may use paths outside the project."}},"required":["command"]}})");
}

}  // namespace
}  // namespace halvane
