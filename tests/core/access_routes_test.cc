// GET and POST /api/access against the real backend: what the setting and
// the command switches report, and users kept apart by their header, also
// when their requests run at once.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/backend_process.h"
#include "workspace/command_sandbox.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;

using test::BackendOptions;
using test::BackendProcess;
using test::Headers;
using test::HttpResponse;

TEST(AccessRoutes, GetReportsTheSettingPostReportsTheEffect) {
  BackendProcess b;
  // Whether commands without full access run confined is the kernel's
  // answer (Landlock), the same for the backend as for this test.
  // How commands are isolated is the backend's own finding (the kernel's
  // answer to its probe), checked on its own below.
  const std::string sandbox = std::string(R"("commands_confined":)") + (landlock_abi() > 0 ? "true" : "false") +
                              R"(,"command_network":false)";
  auto without_isolation = [](const HttpResponse& r) {
    Json answer = Json::parse(r.body);
    EXPECT_TRUE(answer.contains("command_isolation")) << r.body;
    answer.erase("command_isolation");
    return answer.dump();
  };
  EXPECT_EQ(without_isolation(b.get("/api/access")), R"({"full_access":false,"allow_commands":false,)" + sandbox + "}");
  EXPECT_EQ(b.post("/api/access", {{"full_access", true}}).body, R"({"full_access":true,"allow_commands":true})");
  EXPECT_EQ(without_isolation(b.get("/api/access")), R"({"full_access":true,"allow_commands":false,)" + sandbox + "}");
  EXPECT_EQ(b.post("/api/access", {{"full_access", "false"}}).body, R"({"full_access":true,"allow_commands":true})");
  EXPECT_EQ(b.post("/api/access", {{"full_access", 0}}).body, R"({"full_access":false,"allow_commands":false})");
  EXPECT_EQ(b.post("/api/access", Json::object()).body, R"({"full_access":false,"allow_commands":false})");
}

TEST(AccessRoutes, GetReportsTheCommandSwitches) {
  BackendOptions o;
  o.env["MORVA_LITE_ALLOW_COMMANDS"] = "1";
  o.env["MORVA_LITE_COMMAND_NETWORK"] = "on";
  BackendProcess b;
  BackendProcess with_network(o);
  Json access = with_network.get("/api/access").json();
  EXPECT_EQ(access["allow_commands"], true);
  EXPECT_EQ(access["command_network"], true);
  EXPECT_EQ(access["commands_confined"], landlock_abi() > 0);
  EXPECT_EQ(access["command_isolation"]["network"], "open");
  EXPECT_EQ(b.get("/api/access").json()["command_network"], false);
  // Without namespaces: the seccomp filter closes the network, the warden
  // ends what a command leaves.
  o.env["MORVA_LITE_COMMAND_NAMESPACES"] = "0";
  o.env.erase("MORVA_LITE_COMMAND_NETWORK");
  BackendProcess without_namespaces(o);
  Json isolation = without_namespaces.get("/api/access").json()["command_isolation"];
  EXPECT_EQ(isolation["namespaces"], false);
  EXPECT_EQ(isolation["network"], "seccomp");
  EXPECT_EQ(isolation["processes"], "subreaper");
  // With namespaces, the network and the processes are theirs; without,
  // seccomp's and the warden's.
  Json own = b.get("/api/access").json()["command_isolation"];
  EXPECT_EQ(own["landlock_abi"], landlock_abi());
  const bool namespaces = own["namespaces"].get<bool>();
  EXPECT_EQ(own["network"], namespaces ? "namespace" : "seccomp");
  EXPECT_EQ(own["processes"], namespaces ? "pid_namespace" : "subreaper");
}

TEST(AccessRoutes, UsersAreKeptApartByTheHeader) {
  BackendOptions o;
  o.env["MORVA_LITE_FULL_ACCESS"] = "1";
  BackendProcess b(o);
  EXPECT_EQ(b.post("/api/access", {{"full_access", false}}, {{"X-Halvane-User", "alice"}}).json()["full_access"], false);
  EXPECT_EQ(b.get("/api/access", {{"X-Morva-User", "alice"}}).json()["full_access"], false);
  EXPECT_EQ(b.get("/api/access", {{"X-Halvane-User", "bob"}}).json()["full_access"], true);
  EXPECT_EQ(b.get("/api/access").json()["full_access"], true);
  // A header that climbs out of the users folder is made safe.
  EXPECT_EQ(b.post("/api/access", {{"full_access", false}}, {{"X-Halvane-User", "../../../evil"}}).status, 200);
  EXPECT_TRUE(fs::exists(b.data_dir() / "runtime" / "users" / "evil" / "state.json"));
  // Cyrillic and blanks become the default user.
  EXPECT_EQ(b.post("/api/access", {{"full_access", false}}, {{"X-Halvane-User", "Иван Петров"}}).status, 200);
  EXPECT_EQ(b.get("/api/access").json()["full_access"], false);
}

TEST(AccessRoutes, ConcurrentRequestsKeepTheirOwnUser) {
  BackendProcess b;
  ASSERT_EQ(b.post("/api/access", {{"full_access", true}}, {{"X-Halvane-User", "alice"}}).status, 200);
  ASSERT_EQ(b.post("/api/access", {{"full_access", false}}, {{"X-Halvane-User", "bob"}}).status, 200);
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        bool alice = (t + i) % 2 == 0;
        try {
          auto r = b.get("/api/access", {{"X-Halvane-User", alice ? "alice" : "bob"}});
          if (r.status != 200 || r.json()["full_access"] != alice) ++wrong;
        } catch (const std::exception&) {
          ++failed;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace halvane
