// The fixture of the file tools' tests: settings in a temporary folder and
// one request whose project is a fresh temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/registry.h"
#include "support/settings_fixture.h"
#include "support/temp_dir.h"
#include "workspace/request_scope.h"

namespace halvane::test {

inline std::vector<std::string> paths_of(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["path"]);
  return out;
}

class FileTools : public ::testing::Test {
 protected:
  void SetUp() override { rq.override_workspace(tmp.path()); }
  SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  TempDir tmp;
};

}  // namespace halvane::test
