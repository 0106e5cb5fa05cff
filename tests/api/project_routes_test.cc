// The project and configuration routes end to end: the real backend with its
// own data folder, started on a workspace that it remembers at start.
#include <gtest/gtest.h>

#include "support/backend_process.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendProcess;
using test::expect_error;
using test::HttpResponse;
using test::ok_json;
using test::keys_of;
using test::url_encode;
using Keys = std::vector<std::string>;

// The tests share one backend, so folders opened by one test stay in the lists seen by the next.
// SetUp resets just the current project of the default user. Tests here should therefore look for
// an entry or its place near the top, not for an exact number of projects.
class ProjectRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(); }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }
  // Makes the folder on disk as well, because opening a path that does not exist is a 404.
  static fs::path folder(const std::string& name) {
    fs::path p = backend_->root() / "folders" / name;
    fs::create_directories(p);
    return p;
  }
  // The headers choose the user; without them the request acts for "local".
  static Json open(const fs::path& p, const test::Headers& h = {}) {
    return ok_json(b().post("/api/projects/open", {{"path", p.string()}}, h));
  }
  void SetUp() override { open(backend_->workspace()); }

  static BackendProcess* backend_;
};
BackendProcess* ProjectRoutes::backend_ = nullptr;

TEST_F(ProjectRoutes, ConfigAnswersEveryKeyInOrder) {
  Json c = ok_json(b().get("/api/config"));
  // The keys are compared as a list, so adding, dropping or moving one in the route means changing
  // this line too.
  EXPECT_EQ(keys_of(c), (Keys{"project_name", "workspace", "project", "projects", "recent_projects", "default_model",
                              "vision_model", "web_search_enabled", "app_version", "update_manifest_url",
                              "ollama_base_url", "model_api_key_configured", "requires_model_api_key",
                              "allow_commands", "full_access", "chat_store", "user", "tools"}));
  // The tools as the page names them, in the order they are offered.
  ASSERT_FALSE(c["tools"].empty());
  EXPECT_EQ(c["tools"][0], (Json{{"name", "web_search"}, {"label", "Поиск в интернете"}, {"writes", false},
                                 {"approval", "web_search"}}));
  fs::path ws = b().workspace();
  EXPECT_EQ(c["project_name"], "workspace");
  EXPECT_EQ(c["workspace"], ws.string());
  // Chats of a project live inside its own folder, under the user's id. With no project open they
  // go to the data folder instead, as the test of opening shows.
  EXPECT_EQ(c["project"], Json({{"name", "workspace"},
                                {"path", ws.string()},
                                {"chat_store", (ws / ".morva-lite/users/local/chats").string()},
                                {"exists", true}}));
  EXPECT_EQ(c["chat_store"], (ws / ".morva-lite/users/local/chats").string());
  EXPECT_EQ(c["user"], Json({{"id", "local"}}));
  EXPECT_EQ(c["full_access"], false);
  EXPECT_EQ(c["web_search_enabled"], false);
  EXPECT_TRUE(c["app_version"].is_string());
  // At least one, not exactly one: other tests may have opened folders on this backend before.
  ASSERT_GE(c["recent_projects"].size(), 1u);

  // The user's id is cleaned before use: of "алиса bob" the Cyrillic letters and the blank are
  // dropped, which leaves "bob".
  Json other = ok_json(b().get("/api/config", {{"X-Halvane-User", "алиса bob"}}));
  EXPECT_EQ(other["user"]["id"], "bob");
  EXPECT_EQ(other["workspace"], "") << "a new user has no project";
  EXPECT_EQ(other["project"]["no_project"], true);
  // The single entry fits the "Без проекта" one that heads the list even before a folder is
  // opened.
  EXPECT_EQ(other["projects"].size(), 1u);
}

TEST_F(ProjectRoutes, StartRemembersTheWorkspaceAndBannerNamesIt) {
  EXPECT_NE(b().stdout_text().find("  Workspace: " + b().workspace().string() + "\n"), std::string::npos)
      << b().stdout_text();
  // The file is read directly, to show that the entry reached the disk under this user's folder.
  Json recent = Json::parse(test::read_text(b().data_dir() / "runtime/users/local/recent-projects.json"));
  bool found = false;
  for (const auto& e : recent)
    if (e["path"] == b().workspace().string()) found = e["last_opened"].is_string();
  EXPECT_TRUE(found) << recent.dump();
}

// The start writes its refresh of the workspace's entry after the server
// listens; a request that comes first still finds it, and finds it saved.
TEST(ProjectStart, TheFirstRequestFindsTheWorkspaceRemembered) {
  // A backend of its own: SetUp opens the workspace on the shared one, which would hide whether
  // the start remembered it.
  BackendProcess fresh;
  Json c = ok_json(fresh.get("/api/config"));
  // Exactly one is safe to expect with a new data folder. This list leaves out the "Без проекта"
  // entry, which the lists of the open route do include.
  ASSERT_EQ(c["recent_projects"].size(), 1u) << c.dump();
  EXPECT_EQ(c["recent_projects"][0]["path"], fresh.workspace().string());
  EXPECT_TRUE(c["recent_projects"][0]["last_opened"].is_string());
  // Read after the answer above, so the entry must be saved by the time the first request is done.
  Json saved = Json::parse(test::read_text(fresh.data_dir() / "runtime/users/local/recent-projects.json"));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]["path"], fresh.workspace().string());
}

TEST_F(ProjectRoutes, OpenAnswersTheProjectAndBothLists) {
  fs::path a = folder("Альфа");
  Json r = open(a);
  EXPECT_EQ(keys_of(r), (Keys{"project", "projects", "recent", "chats"}));
  EXPECT_EQ(r["project"]["name"], "Альфа");
  // Both names carry the same list. Entry 0 is the "no project" choice, marked by no_project and
  // without last_opened; the folder opened last comes right after it.
  EXPECT_EQ(r["projects"], r["recent"]);
  EXPECT_EQ(r["projects"][0]["name"], "Без проекта");
  EXPECT_EQ(keys_of(r["projects"][0]), (Keys{"name", "path", "chat_store", "exists", "no_project", "current", "chats"}));
  EXPECT_EQ(r["projects"][1]["path"], a.string());
  EXPECT_EQ(keys_of(r["projects"][1]), (Keys{"name", "path", "chat_store", "exists", "last_opened", "current", "chats"}));
  EXPECT_EQ(r["projects"][1]["current"], true);
  EXPECT_EQ(r["chats"], Json::array());

  // This route calls the open project "current", where opening calls it "project", and has no
  // top-level chats.
  Json g = ok_json(b().get("/api/projects"));
  EXPECT_EQ(keys_of(g), (Keys{"current", "projects", "recent"}));
  EXPECT_EQ(g["current"]["path"], a.string());

  expect_error(b().post("/api/projects/open", {{"path", (a / "нет").string()}}), 404,
               "Folder does not exist: " + (a / "нет").string());
  test::write_text(a / "f.txt", "x");
  expect_error(b().post("/api/projects/open", {{"path", (a / "f.txt").string()}}), 400,
               "Path is not a folder: " + (a / "f.txt").string());

  // A body without a path is no error: it closes the project. The "no project" entry then becomes
  // the current one, and the workspace in the configuration is an empty string.
  Json closed = ok_json(b().post("/api/projects/open", Json::object()));
  EXPECT_EQ(closed["project"], Json({{"name", "Без проекта"},
                                     {"path", ""},
                                     {"chat_store", (b().data_dir() / "runtime/users/local/general-chats").string()},
                                     {"exists", false},
                                     {"no_project", true}}));
  EXPECT_EQ(closed["projects"][0]["current"], true);
  EXPECT_EQ(ok_json(b().get("/api/config"))["workspace"], "");
}

TEST_F(ProjectRoutes, ForgetAndItsErrors) {
  fs::path a = folder("forget-me");
  open(a);
  // The path travels in the query, so it has to be encoded.
  Json r = ok_json(b().del("/api/projects?path=" + url_encode(a.string())));
  EXPECT_EQ(keys_of(r), (Keys{"ok", "removed", "removed_current", "project", "projects", "recent", "chats"}));
  // The forgotten folder was the open one, so the backend falls back to no project rather than to
  // another from the list.
  EXPECT_EQ(r["removed_current"], true);
  EXPECT_EQ(r["project"]["no_project"], true);
  for (const auto& p : r["projects"]) EXPECT_NE(p["path"], a.string());
  // A missing path and an empty one are refused alike, unlike opening, where a missing path means
  // closing.
  expect_error(b().del("/api/projects"), 400, "Project path is required");
  expect_error(b().del("/api/projects?path="), 400, "Project path is required");
  EXPECT_TRUE(fs::exists(a)) << "forgetting touches no file";
}

TEST_F(ProjectRoutes, BrowseThroughTheRoute) {
  fs::path root = folder("browse");
  fs::create_directories(root / "b");
  fs::create_directories(root / "A");
  fs::create_directories(root / ".git");
  Json r = ok_json(b().get("/api/projects/browse?path=" + url_encode(root.string())));
  // Three folders were made and two are listed: .git is left out.
  ASSERT_EQ(r["folders"].size(), 2u);
  EXPECT_EQ(r["folders"][0]["name"], "A");
  EXPECT_EQ(r["parent"], root.parent_path().string());
  // An empty path asks for the starting view, which belongs to no folder: its parent is null and
  // it offers roots, the second being the home folder.
  Json start = ok_json(b().get("/api/projects/browse?path="));
  EXPECT_EQ(start["path"], "");
  EXPECT_EQ(start["parent"], nullptr);
  EXPECT_EQ(start["roots"][1]["type"], "home");
  // Browsing words its 404 differently from opening, which says "Folder does not exist".
  expect_error(b().get("/api/projects/browse?path=" + url_encode((root / "x").string())), 404,
               "Folder not found: " + (root / "x").string());
}

TEST_F(ProjectRoutes, UsersKeepTheirOwnProjects) {
  fs::path a = folder("alice-project");
  // Just this call and the next carry the header. SetUp opened the workspace for "local", whose
  // current project and list must stay untouched by what alice opens.
  open(a, {{"X-Halvane-User", "alice"}});
  Json alice = ok_json(b().get("/api/projects", {{"X-Halvane-User", "alice"}}));
  EXPECT_EQ(alice["current"]["path"], a.string());
  Json local = ok_json(b().get("/api/projects"));
  EXPECT_EQ(local["current"]["path"], b().workspace().string());
  for (const auto& p : local["projects"]) EXPECT_NE(p["path"], a.string());
}

}  // namespace
}  // namespace halvane
