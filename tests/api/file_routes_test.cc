// The file routes end to end: the real backend on a project folder of its own.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "support/backend_process.h"
#include "support/temp_dir.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::keys_of;
using test::url_encode;

using test::BackendOptions;
using test::BackendProcess;
using test::HttpResponse;
using test::read_text;
using test::write_text;

// Drives the file, tree and search routes over HTTP against a real backend and checks both the
// answers and what is left on disk. One backend process serves the whole suite through a static
// pointer, so its workspace and user state carry over from test to test. A test therefore writes
// its files under names of its own straight into ws(), sends requests through b(), and compares
// the JSON that comes back. Refusals go through expect_error, which compares the full body.
// Requests without a user header work in the opened project, while bob and carol stand for users
// who have none.
class FileRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { backend_ = new BackendProcess(BackendOptions{}); }
  static void TearDownTestSuite() {
    // Runs once, after the last test of the suite. The pointer is cleared so that a repeated run
    // in the same process starts again from a fresh backend.
    delete backend_;
    backend_ = nullptr;
  }
  static const BackendProcess& b() { return *backend_; }
  static std::filesystem::path ws() { return backend_->workspace(); }

  // Compares the entire body, so an extra field fails the check as much as a wrong message does.
  // The digest conflict answer carries a third field, current_sha256, and so cannot be checked
  // with this helper.
  static void expect_error(const HttpResponse& r, int status, const std::string& message) {
    EXPECT_EQ(r.status, status) << r.body;
    Json body = r.json();
    Json want = Json::object();
    want["ok"] = false;
    want["error"] = message;
    EXPECT_EQ(body, want) << r.body;
  }

  static BackendProcess* backend_;
};
BackendProcess* FileRoutes::backend_ = nullptr;

TEST_F(FileRoutes, ReadsAFileWithUnifiedLineEnds) {
  // Holds all three line end styles: 5 bytes for "one\r\n", 4 for "two\r" and 6 for "three\n" make
  // 15 on disk, while the unified content has 14.
  write_text(ws() / "docs" / "крlf.txt", "one\r\ntwo\rthree\n");
  HttpResponse r = b().get("/api/file?path=" + url_encode("docs/крlf.txt"));
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"path", "content", "size", "sha256"}));
  EXPECT_EQ(body["path"], "docs/крlf.txt");
  EXPECT_EQ(body["content"], "one\ntwo\nthree\n");
  EXPECT_EQ(body["size"], 15);  // on disk, before the line ends were unified
  EXPECT_EQ(body["sha256"], sha256_hex("one\r\ntwo\rthree\n"));  // so is the digest
  // An absolute path inside the project is accepted.
  r = b().get("/api/file?path=" + url_encode((ws() / "docs" / "крlf.txt").string()));
  EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(FileRoutes, ReadRefusals) {
  // The explicit length 3 keeps the NUL byte; built from the literal alone, the string would stop
  // at "a" and the file would pass as text.
  write_text(ws() / "zero.txt", std::string("a\0b", 3));
  // One byte over the limit of 2 * 1024 * 1024 = 2097152, while exact.txt sits right on it: the
  // limit itself is still readable.
  write_text(ws() / "huge.txt", std::string(2097153, 'x'));
  write_text(ws() / "exact.txt", std::string(2097152, 'x'));
  // A missing path and an empty one both mean the project root, which is a directory and is named
  // "." in the message.
  expect_error(b().get("/api/file"), 400, "Not a file: .");
  expect_error(b().get("/api/file?path="), 400, "Not a file: .");
  expect_error(b().get("/api/file?path=../x"), 403, "Path escapes workspace: ../x");
  // The path is decoded before it is checked, so encoded slashes do not hide an absolute path, and
  // the message shows the decoded form.
  expect_error(b().get("/api/file?path=%2Fetc%2Fpasswd"), 403, "Path escapes workspace: /etc/passwd");
  expect_error(b().get("/api/file?path=nope.txt"), 404, "File not found: nope.txt");
  expect_error(b().get("/api/file?path=zero.txt"), 415, "Binary file is not readable as text: zero.txt");
  expect_error(b().get("/api/file?path=huge.txt"), 413, "File is too large to read (2097153 bytes, limit 2097152)");
  EXPECT_EQ(b().get("/api/file?path=exact.txt").status, 200);
}

TEST_F(FileRoutes, WritesFilesWithBackups) {
  // Neither new nor new/deep exists yet, so the write has to create the parent folders.
  HttpResponse r = b().post("/api/file", {{"path", "new/deep/file.txt"}, {"content", "first\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The raw text is compared, which pins field order and spacing as well as values. The raw
  // strings need the delimiter j because the text itself contains a parenthesis followed by a
  // quote, which would end a plain one.
  EXPECT_EQ(r.body, R"j({"path":"new/deep/file.txt","bytes":6,"backup":null,"summary":"Wrote new/deep/file.txt (6 bytes)",)j"
                    R"j("sha256":")j" + sha256_hex("first\n") + "\"}");
  r = b().post("/api/file", {{"path", "new/deep/file.txt"}, {"content", "second\r\n"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  // 6 letters plus "\r\n" make 8: unlike a read, a write leaves line ends as they were sent.
  EXPECT_EQ(body["bytes"], 8);
  ASSERT_TRUE(body["backup"].is_string());
  std::string backup = body["backup"];
  // rfind from position 0 can only match at the start, so this is a prefix test. The backup path
  // is relative to the project, as the next line relies on.
  EXPECT_EQ(backup.rfind(".morva-lite/backups/", 0), 0u);
  EXPECT_EQ(read_text(ws() / backup), "first\n");
  EXPECT_EQ(read_text(ws() / "new" / "deep" / "file.txt"), "second\r\n");

  // Missing content and null content both write an empty file; neither is an error.
  r = b().post("/api/file", {{"path", "empty.txt"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(read_text(ws() / "empty.txt"), "");
  r = b().post("/api/file", {{"path", "null.txt"}, {"content", nullptr}});
  EXPECT_EQ(r.json()["bytes"], 0);

  expect_error(b().post("/api/file", {{"content", "x"}}), 400, "Cannot write over a directory: .");
  expect_error(b().post("/api/file", {{"path", "../outside.txt"}, {"content", "x"}}), 403,
               "Path escapes workspace: ../outside.txt");
  // The status alone would not show that the refusal came before the write.
  EXPECT_FALSE(std::filesystem::exists(ws().parent_path() / "outside.txt"));
}

// A save with the digest the editor read: written while the file on disk
// still has it, else 409 with the digest it has now and nothing written.
TEST_F(FileRoutes, SaveChecksTheDigestTheEditorRead) {
  const std::string conflict =
      "Файл изменился на диске после того, как вы его открыли. Сравните, перезапишите или загрузите его заново.";
  write_text(ws() / "edit" / "a.txt", "v1\r\n");
  HttpResponse r = b().get("/api/file?path=edit/a.txt");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string read_sha = r.json()["sha256"];
  // The digest covers the bytes on disk, "\r\n" included, not the unified content of the same
  // answer. An editor has to send back the digest it was given; hashing the text it received would
  // give a conflict on this file.
  EXPECT_EQ(read_sha, sha256_hex("v1\r\n"));

  // The editor saves and keeps saving with the digest each save returns.
  r = b().post("/api/file", {{"path", "edit/a.txt"}, {"content", "v2\n"}, {"expected_sha256", read_sha}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(keys_of(r.json()), (std::vector<std::string>{"path", "bytes", "backup", "summary", "sha256"}));
  std::string saved_sha = r.json()["sha256"];
  EXPECT_EQ(saved_sha, sha256_hex("v2\n"));
  EXPECT_EQ(b().get("/api/file?path=edit/a.txt").json()["sha256"], saved_sha);
  r = b().post("/api/file", {{"path", "edit/a.txt"}, {"content", "v3\n"}, {"expected_sha256", saved_sha}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Now the digest of "v3\n". No case below puts that text back on disk, so it serves as the stale
  // digest throughout the table.
  saved_sha = r.json()["sha256"];

  // Each case sets up the file itself, so the cases do not depend on each other's order. The field
  // current is compared only for a 409.
  struct Case {
    const char* what;
    std::string on_disk;                  // written behind the editor's back ("<gone>": deleted)
    // Kept apart from the value because a null field and an absent one are different requests,
    // though both must save unconditionally.
    bool send;                            // whether the save has expected_sha256
    Json expected;                        // its value
    int status;
    Json current;                         // current_sha256 of the refusal
    std::string left;                     // the file afterwards
  };
  const std::string agent = "the agent's text\n";
  Case cases[] = {
      {"stale digest", agent, true, saved_sha, 409, sha256_hex(agent), agent},
      {"upper-case digest of the disk", agent, true, [&] {
         // Hex digits compare without regard to case, so this save goes through. The cast to
         // unsigned char is there because toupper is undefined for negative char values.
         std::string up = sha256_hex(agent);
         for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Json(up);
       }(), 200, nullptr, "mine\n"},
      {"deleted meanwhile", "<gone>", true, saved_sha, 409, nullptr, "<gone>"},
      {"no field: written over whatever is there", agent, false, nullptr, 200, nullptr, "mine\n"},
      {"null field: as without it", agent, true, nullptr, 200, nullptr, "mine\n"},
      {"no field, file gone: created", "<gone>", false, nullptr, 200, nullptr, "mine\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::path file = ws() / "edit" / "a.txt";
    if (c.on_disk == "<gone>") std::filesystem::remove(file);
    else write_text(file, c.on_disk);
    Json body = {{"path", "edit/a.txt"}, {"content", "mine\n"}};
    if (c.send) body["expected_sha256"] = c.expected;
    r = b().post("/api/file", body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 409) {
      // For a deleted file current_sha256 is present and null, which tells the editor that there
      // is nothing left to compare with.
      Json want = {{"ok", false}, {"error", conflict}, {"current_sha256", c.current}};
      EXPECT_EQ(r.json(), want) << r.body;
    } else {
      EXPECT_EQ(r.json()["sha256"], sha256_hex("mine\n"));
    }
    // A missing file reads as "<gone>", so one comparison covers both the text and whether a
    // refused save has created the file again.
    EXPECT_EQ(std::filesystem::exists(file) ? read_text(file) : "<gone>", c.left);
  }

  // A digest that is not one is refused before anything is looked at.
  for (Json bad : {Json("abc"), Json(42), Json(true), Json(std::string(64, 'g'))}) {
    // The bad values fail in different ways: "abc" is too short, 42 and true are not strings, and
    // 64 times 'g' has the right length but no hex digits.
    expect_error(b().post("/api/file", {{"path", "edit/a.txt"}, {"content", "x"}, {"expected_sha256", bad}}), 400,
                 "expected_sha256 must be a SHA-256 in hexadecimal (64 digits)");
  }
  // Still the text of the last case, so none of the refused saves wrote its "x".
  EXPECT_EQ(read_text(ws() / "edit" / "a.txt"), "mine\n");
}

TEST_F(FileRoutes, TreeListsTheProject) {
  write_text(ws() / "tree" / "src" / "a.c", "x");
  write_text(ws() / "tree" / "README.md", "x");
  write_text(ws() / "tree" / ".hidden", "x");
  HttpResponse r = b().get("/api/tree?path=tree");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"root", "entries", "truncated", "summary"}));
  std::vector<std::string> paths;
  for (const auto& e : body["entries"]) paths.push_back(e["path"]);
  // Folders come before files and a folder's contents follow it directly; by name alone README.md
  // would sort ahead of src. The dot file is left out.
  EXPECT_EQ(paths, (std::vector<std::string>{"tree/src", "tree/src/a.c", "tree/README.md"}));
  EXPECT_EQ(body["summary"], "Listed 3 entries under tree");
  r = b().get("/api/tree?path=tree&depth=1");
  // Depth 1 stops at tree/src and tree/README.md without going into src.
  EXPECT_EQ(r.json()["entries"].size(), 2u);
  EXPECT_EQ(b().get("/api/tree").status, 200);
  // A name that is not UTF-8 is shown with a replacement character.
  write_text(ws() / "odd" / std::string("caf\xe9.txt"), "x");
  r = b().get("/api/tree?path=odd");
  ASSERT_EQ(r.status, 200) << r.body;
  // The lone byte E9 is not valid UTF-8 before a dot, so it becomes U+FFFD, the bytes EF BF BD.
  // Without the replacement the name could not go into a JSON answer.
  EXPECT_EQ(r.json()["entries"][0]["path"], "odd/caf\xef\xbf\xbd.txt");

  r = b().get("/api/tree?depth=abc");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.json()["ok"], false);
  expect_error(b().get("/api/tree?path=nowhere"), 404, "Path not found: nowhere");
  expect_error(b().get("/api/tree?path=.."), 403, "Path escapes workspace: ..");
}

TEST_F(FileRoutes, SearchFindsLinesUpToTheRouteLimit) {
  std::string many;
  // 150 matching lines exceed the route's limit of 120, which is what sets truncated.
  for (int i = 0; i < 150; ++i) many += "Marker " + std::to_string(i) + "\n";
  write_text(ws() / "search" / "many.txt", many);
  write_text(ws() / "search" / "ru.md", "Первая строка\nвторая СТРОКА\n");
  HttpResponse r = b().get("/api/search?query=marker&path=search");
  ASSERT_EQ(r.status, 200) << r.body;
  Json body = r.json();
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"query", "path", "results", "truncated", "summary"}));
  EXPECT_EQ(body["results"].size(), 120u);
  EXPECT_EQ(body["truncated"], true);
  // The summary counts the results returned, not the 150 lines that match.
  EXPECT_EQ(body["summary"], "Found 120 matches for 'marker'");
  EXPECT_EQ(body["results"][0].dump(), R"({"path":"search/many.txt","line":1,"preview":"Marker 0"})");

  r = b().get("/api/search?query=" + url_encode("строка") + "&path=search&glob=*.md");
  body = r.json();
  // Matching "СТРОКА" as well needs case folding beyond ASCII; with ASCII folding only the first
  // line would be found.
  EXPECT_EQ(body["results"].size(), 2u) << r.body;
  EXPECT_EQ(body["summary"], "Found 2 matches for 'строка'");
  EXPECT_EQ(body["truncated"], false);

  expect_error(b().get("/api/search"), 400, "Search query is required");
  expect_error(b().get("/api/search?query=x&path=nope"), 404, "Search path not found: nope");
}

TEST_F(FileRoutes, UserWithoutAProjectIsRefused) {
  // The header selects another user of the same backend, one who has not opened a project, so the
  // project the other tests use must not serve him.
  test::Headers bob = {{"X-Halvane-User", "bob"}};
  const std::string msg = "Проект не выбран, поэтому файловые операции недоступны.";
  expect_error(b().get("/api/file?path=a.txt", bob), 409, msg);
  expect_error(b().get("/api/tree", bob), 409, msg);
  expect_error(b().get("/api/search?query=x", bob), 409, msg);
  expect_error(b().post("/api/file", {{"path", "a.txt"}, {"content", "x"}}, bob), 409, msg);
  // Naming the project's folder by its absolute path does not stand in for having it open.
  expect_error(b().get("/api/file?path=" + url_encode((ws() / "docs").string()), bob), 409, msg);
}

TEST_F(FileRoutes, FullAccessReachesOutsideTheProject) {
  test::Headers carol = {{"X-Halvane-User", "carol"}};
  test::TempDir outside;
  write_text(outside / "notes.txt", "outside\n");
  // The mode is not put back afterwards, so it must not be switched for the default user, whose
  // tests expect 403 for outside paths.
  ASSERT_EQ(b().post("/api/access", {{"full_access", true}}, carol).status, 200);
  HttpResponse r = b().get("/api/file?path=" + url_encode((outside / "notes.txt").string()), carol);
  ASSERT_EQ(r.status, 200) << r.body;
  // With no project to be relative to, the answer names the file by its absolute path.
  EXPECT_EQ(r.json()["path"], (outside / "notes.txt").string());
  r = b().post("/api/file", {{"path", (outside / "notes.txt").string()}, {"content", "changed"}}, carol);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.json()["backup"].is_null());  // no project: no backup
  EXPECT_EQ(read_text(outside / "notes.txt"), "changed");
}

}  // namespace
}  // namespace halvane
