/*
 * Checks how user-supplied paths are resolved against a project folder, and how text files there
 * are read, written and backed up. The `Sandbox` fixture builds a real folder tree with links on
 * disk, makes one of its folders the project through the request scope, and feeds paths to the
 * resolver, first from fixed tables and then from a random generator. `TextFiles` does the same
 * with an empty temporary project and checks contents, status codes and messages. Refusals are
 * observed through `status_of`, where 0 stands for a call that went through.
 */
#include "workspace/sandbox.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include "core/app_error.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::status_of;
using test::set_full_access;

using test::read_text;
using test::SettingsFixture;
using test::TempDir;
using test::write_text;

// The text that goes with status 409 when a path cannot be resolved for want of a project.
// `workspace_root` reports the same state with a different text, so the two are checked
// separately.
const char* const NO_PROJECT_FILES = "Проект не выбран, поэтому файловые операции недоступны.";

// A project /base/srv/app beside a sibling /base/srv/app2 and a folder
// /base/outside, with links in every direction.
class Sandbox : public ::testing::Test {
 protected:
  // Link targets need not exist when a link is made, so chains and loops can be created in any
  // order. The real folders come first because a link needs its parent folder.
  void SetUp() override {
    base = tmp.path();
    root = base / "srv" / "app";
    outside = base / "outside";
    write_text(root / "src" / "main.c", "int main;\n");
    // The name app2 begins with app, so a plain string prefix test would wrongly count this file
    // as part of the project.
    write_text(base / "srv" / "app2" / "secret.txt", "sibling\n");
    write_text(outside / "secret.txt", "outside\n");
    write_text(base / "home" / "notes.txt", "home\n");
    fs::create_symlink(outside, root / "link_out_dir");
    fs::create_symlink(outside / "secret.txt", root / "link_out_file");
    // A relative target is read from the folder that holds the link: two steps up from
    // base/srv/app is base, which gives base/outside.
    fs::create_symlink("../../outside", root / "rel_out");
    // An absolute hop to chain2, then a relative hop to link_out_dir, then outside: only following
    // all three shows where chain1 ends.
    fs::create_symlink(root / "chain2", root / "chain1");
    fs::create_symlink("link_out_dir", root / "chain2");
    fs::create_symlink("src", root / "link_in");
    // Points to base/srv, one level above the project, so up/app comes back in while up/app2 does
    // not.
    fs::create_symlink("..", root / "up");
    fs::create_directories(root / "a");
    // Leads back to the root, which makes a/self/.. mean base/srv on disk although the text alone
    // suggests root/a.
    fs::create_symlink(root, root / "a" / "self");
    fs::create_symlink("loop_b", root / "loop_a");
    fs::create_symlink("loop_a", root / "loop_b");
    // A chain of 60 links that ends outside: deeper than the system follows.
    for (int i = 0; i < 60; ++i) fs::create_symlink("deep" + std::to_string(i + 1), root / ("deep" + std::to_string(i)));
    fs::create_symlink(outside, root / "deep60");
    // The target is missing but its folder lies outside, so a resolver that treats a broken link
    // as a plain missing name would let it through.
    fs::create_symlink(outside / "nothing-here", root / "dangling_out");
    // The byte E9 followed by a dot is not valid UTF-8; file names here are bytes and must come
    // back unchanged.
    write_text(root / std::string("caf\xe9.txt"), "latin-1 name\n");
    fs::create_symlink(outside, root / std::string("\xff\xfe"));
    // Copied into a string at once, because the later setenv may invalidate the pointer that
    // getenv returned.
    old_home = getenv("HOME") ? getenv("HOME") : "";
    // Gives "~" a known meaning, a folder beside srv and therefore outside the project.
    setenv("HOME", (base / "home").c_str(), 1);
    rq.override_workspace(root);
  }
  // HOME belongs to the whole process, so the changed value would otherwise reach tests that run
  // later.
  void TearDown() override { setenv("HOME", old_home.c_str(), 1); }

  SettingsFixture fx;
  RequestScope rq;
  TempDir tmp;
  fs::path base, root, outside;
  std::string old_home;
};

// Without full access: every path either resolves inside the project or is
// refused with 403, quoting the trimmed input.
TEST_F(Sandbox, RefusesEveryEscapeAndResolvesInsidePaths) {
  // Only the final place counts, worked out step by step as the system would. In
  // link_out_dir/../srv/app/src/main.c the link leads to base/outside, ".." to base, and the rest
  // back into the project, so it is accepted. In a/self/../app2/secret.txt the link leads to the
  // root, ".." to base/srv, and app2 is refused. Missing names are handled as text:
  // new/dir/../file.txt gives new/file.txt.
  struct Case {
    std::string in;
    std::string expect;  // path below the root ("." for the root), or "403"
  } cases[] = {
      {"", "."},
      {"   ", "."},
      {"\t\n ", "."},
      {".", "."},
      {"./", "."},
      {"src/main.c", "src/main.c"},
      {"./src/./main.c", "src/main.c"},
      {"src//main.c", "src/main.c"},
      {"src/../src/main.c", "src/main.c"},
      {"src/..", "."},
      {"new/dir/../file.txt", "new/file.txt"},
      {"missing/../src", "src"},
      {"..", "403"},
      {"../", "403"},
      {"../x", "403"},
      {"../app2/secret.txt", "403"},
      {"../app2", "403"},
      {"src/../../app2", "403"},
      {"src/../../../outside/secret.txt", "403"},
      {"a/b/../../..", "403"},
      {"a/b/../../../app2", "403"},
      {"missing/../../app2", "403"},
      // ".." that leaves and comes back in lands inside the project.
      {"../app/src/main.c", "src/main.c"},
      {"../../srv/app", "."},
      // Links.
      {"link_out_dir", "403"},
      {"link_out_dir/", "403"},
      {"link_out_dir/secret.txt", "403"},
      {"link_out_dir/new-file.txt", "403"},
      {"link_out_file", "403"},
      {"rel_out/secret.txt", "403"},
      {"chain1", "403"},
      {"chain1/secret.txt", "403"},
      {"dangling_out", "403"},
      {"missing/../link_out_dir/secret.txt", "403"},
      {"src/../link_out_dir/secret.txt", "403"},
      {"deep0/secret.txt", "403"},
      {"deep59/secret.txt", "403"},
      {"link_in/main.c", "src/main.c"},
      {"link_in/../src/main.c", "src/main.c"},
      {"up/app/src/main.c", "src/main.c"},
      {"up/app2/secret.txt", "403"},
      {"up/../outside", "403"},
      {"link_out_dir/../srv/app/src/main.c", "src/main.c"},
      // Lexically inside, but ".." after the link climbs out of the project.
      {"a/self/../x", "403"},
      {"a/self/../app2/secret.txt", "403"},
      {"a/self/../app/src/main.c", "src/main.c"},
      {"a/self/src/main.c", "src/main.c"},
      {"link_out_dir/../srv/app2", "403"},
      // A loop of links cannot be shown to stay inside.
      {"loop_a", "403"},
      {"loop_a/x", "403"},
      {"loop_a/../link_out_dir/secret.txt", "403"},
      {"loop_a/../src/main.c", "403"},
      // Home folder.
      {"~", "403"},
      {"~/notes.txt", "403"},
      {"~nobody", "~nobody"},
      {"x/~", "x/~"},
      // Non-UTF-8 names.
      {std::string("caf\xe9.txt"), std::string("caf\xe9.txt")},
      {std::string("\xff\xfe/secret.txt"), "403"},
      {std::string("\xff/../src"), "src"},
      // Letter case counts: APP is not app.
      {(base / "srv" / "APP" / "src").string(), "403"},
  };
  for (const auto& c : cases) {
    std::string msg;
    fs::path got;
    int status = status_of([&] { got = resolve_user_path(rq, c.in); }, &msg);
    if (c.expect == "403") {
      EXPECT_EQ(status, 403) << "input: " << c.in << " resolved to " << got;
      // Rebuilds the text the message must quote: the input without outer white space, not the
      // resolved path. The casts to unsigned char matter because isspace is undefined for negative
      // values, which bytes such as FF become where char is signed.
      std::string trimmed = c.in;
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.pop_back();
      while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.erase(0, 1);
      // With a wrong status the message says nothing new, so it is compared only after a real 403.
      if (status == 403) {
        EXPECT_EQ(msg, "Path escapes workspace: " + trimmed);
      }
    } else {
      // Fatal, unlike the other checks: without success `got` is empty and comparing it would
      // mislead. It ends the whole test, so later table rows do not run.
      ASSERT_EQ(status, 0) << "input: " << c.in << " message " << msg;
      // "." needs its own branch because paths compare element by element, and root / "." is not
      // equal to root.
      fs::path want = c.expect == "." ? root : root / c.expect;
      EXPECT_EQ(got, want) << "input: " << c.in;
    }
  }
}

TEST_F(Sandbox, NulInAPathIsAnError) {
  // The explicit lengths keep the bytes after the NUL. Built from a plain C string, the first
  // input would be just "src", which is also all that a system call would see of it.
  for (std::string bad : {std::string("src\0/../../app2", 15), std::string("link_out_dir\0x", 14),
                          std::string("\0", 1)}) {
    std::string message;
    // The first input also climbs out of the project, yet the answer is 400 and not 403: the NUL
    // check takes precedence over the escape check.
    EXPECT_EQ(status_of([&] { resolve_user_path(rq, bad); }, &message), 400);
    EXPECT_EQ(message, "Path contains a NUL byte");
  }
}

TEST_F(Sandbox, AbsolutePathsInsideAndOutside) {
  // fs::path keeps ".." and doubled slashes until asked to normalize, so these inputs reach the
  // resolver as spelled.
  struct Case {
    fs::path in;
    bool accepted;
  } cases[] = {
      {root, true},
      {root / "src" / "main.c", true},
      {root / "src" / ".." / "src" / "main.c", true},
      {root / "not-yet" / "file.txt", true},
      {root.string() + "/", true},
      {base / "srv" / "app2", false},  // the root is a prefix of this sibling
      {base / "srv" / "app2" / "secret.txt", false},
      {root.string() + "2", false},
      {root.string() + "-old/x", false},
      {base / "srv", false},
      {outside / "secret.txt", false},
      {"/", false},
      {"/etc/passwd", false},
      {"//etc//passwd", false},
      {"/..", false},
      {root / ".." / "app2", false},
      {root / "link_out_dir" / "secret.txt", false},
  };
  for (const auto& c : cases) {
    fs::path got;
    int status = status_of([&] { got = resolve_user_path(rq, c.in.string()); });
    EXPECT_EQ(status, c.accepted ? 0 : 403) << c.in;
    if (c.accepted) {
      // The table only says inside or outside, so the exact result is not compared here.
      EXPECT_TRUE(path_is_within(got, root)) << c.in << " -> " << got;
    }
  }
}

TEST_F(Sandbox, VeryLongPathsNeverEscape) {
  std::string deep;
  // Makes 6001 characters, more than the 4096 of PATH_MAX on Linux, so one system call on the
  // whole path would fail.
  for (int i = 0; i < 3000; ++i) deep += "a/";
  deep += "x";
  EXPECT_EQ(resolve_user_path(rq, deep), root / deep);

  std::string climb;
  for (int i = 0; i < 2000; ++i) climb += "../";
  // ".." at the file system root stays there, so the surplus steps do no harm and the path ends at
  // /etc/passwd.
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, climb + "etc/passwd"); }), 403);

  // A long component the file system refuses to look at is kept as it is.
  std::string name(1000, 'n');
  // A component of 1000 bytes is over the usual limit of 255. The ".." after it must still cancel
  // it, and in the next check a second ".." must still be seen to leave the project.
  EXPECT_EQ(resolve_user_path(rq, name + "/../src"), root / "src");
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, name + "/../../app2"); }), 403);
  std::string kept;
  // `deep` has 3000 "a" components and an "x". Of the 2000 steps up, the first removes "x" and the
  // other 1999 remove an "a" each, which leaves 1001.
  for (int i = 0; i < 1001; ++i) kept += "a/";
  EXPECT_EQ(resolve_user_path(rq, deep + "/" + climb + "y"), root / (kept + "y"));
  std::string out_climb;
  // `deep` is 3001 components long, so 3100 steps up pass the project root by 99.
  for (int i = 0; i < 3100; ++i) out_climb += "../";
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, deep + "/" + out_climb + "outside"); }), 403);
}

// Paths built from random pieces: whatever is accepted lies inside the
// project once the file system has resolved it.
TEST_F(Sandbox, RandomPathsAcceptedOnlyInside) {
  const char* pieces[] = {"..",     ".",       "src",   "link_out_dir", "up",        "app",  "app2",
                          "chain1", "missing", "link_in", "srv",        "outside",   "loop_a", "rel_out",
                          "main.c", "~",       "",        "link_out_file", "dangling_out"};
  // The fixed seed and the plain remainders below give the same sequence of pieces on each run and
  // platform, since the standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(12345);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string path;
    int n = 1 + static_cast<int>(rng() % 7);
    // About one path in five is absolute and starts at the project; the others are relative, or
    // start with "~" or a slash when the first piece is "~" or empty.
    if (rng() % 5 == 0) path = root.string() + "/";
    for (int i = 0; i < n; ++i) {
      if (i) path += "/";
      path += pieces[rng() % std::size(pieces)];
    }
    fs::path got;
    int status = status_of([&] { got = resolve_user_path(rq, path); });
    if (status) {
      ++refused;
      // Whatever the mix of pieces, a refusal must be the escape error and not some other failure.
      EXPECT_EQ(status, 403) << path;
      continue;
    }
    // An accepted path may name something not yet created, for which realpath fails, so the loop
    // below first walks up to a part that exists.
    ++accepted;
    // The longest existing prefix, resolved by the system, stays inside.
    fs::path existing = got;
    std::error_code ec;
    // symlink_status does not follow links, so a link left in the result, even a broken one, stops
    // the walk and gets examined instead of being skipped. The second condition ends the walk at
    // "/".
    while (!fs::exists(fs::symlink_status(existing, ec)) && existing.has_relative_path())
      existing = existing.parent_path();
    char real[PATH_MAX];
    if (::realpath(existing.c_str(), real)) {
      EXPECT_TRUE(path_is_within(fs::path(real), root)) << path << " -> " << got << " real " << real;
      // Equality is stricter than being inside: it shows that the resolver left no link in the
      // existing part of its result.
      EXPECT_EQ(fs::path(real), existing) << path;
    }
    for (const auto& part : got) EXPECT_TRUE(part != ".." && part != ".") << path << " -> " << got;
  }
  // Guards the loop itself: a resolver that refused everything, or accepted everything, could
  // otherwise pass without much being tested.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(refused, 100);
}

TEST_F(Sandbox, FullAccessReturnsOutsidePaths) {
  // Full access lifts the refusal but not the resolving: ".." and links are still worked out, and
  // x need not exist.
  EXPECT_EQ(resolve_user_path(rq, "../x", true), base / "srv" / "x");
  EXPECT_EQ(resolve_user_path(rq, "link_out_dir/secret.txt", true), outside / "secret.txt");
  EXPECT_EQ(resolve_user_path(rq, "~", true), base / "home");
  // Changes the mode that applies when the third argument is left out, as in the next call.
  set_full_access(rq, true);
  EXPECT_EQ(resolve_user_path(rq, outside.string()), outside);
  // The argument wins over the user's access mode.
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, "../x", false); }), 403);
}

TEST_F(Sandbox, NoProjectOpen) {
  // An empty override means that no project is open.
  rq.override_workspace(std::nullopt);
  std::string msg;
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, "src"); }, &msg), 409);
  EXPECT_EQ(msg, NO_PROJECT_FILES);
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, ""); }, &msg), 409);
  // Without full access even an absolute path gets 409 and not 403, because there is no project to
  // compare it with.
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, outside.string()); }, &msg), 409);
  EXPECT_EQ(msg, NO_PROJECT_FILES);
  // Full access does not help a relative path, which has no folder to start from; the absolute
  // path and "~" below need none.
  EXPECT_EQ(status_of([&] { resolve_user_path(rq, "src", true); }), 409);
  EXPECT_EQ(resolve_user_path(rq, outside.string(), true), outside);
  EXPECT_EQ(resolve_user_path(rq, "~", true), base / "home");

  EXPECT_FALSE(has_workspace(rq));
  // Passing false turns a missing project into an empty result; the default throws 409.
  EXPECT_EQ(workspace_root(rq, false), std::nullopt);
  EXPECT_EQ(status_of([&] { workspace_root(rq); }, &msg), 409);
  EXPECT_EQ(msg, "Проект не выбран. Откройте папку проекта или задайте общий вопрос без работы с файлами.");
}

TEST_F(Sandbox, RootComesFromOverrideThenSavedWorkspace) {
  EXPECT_EQ(workspace_root(rq), root);
  rq.set_saved_workspace(outside);
  EXPECT_EQ(workspace_root(rq), root);  // the override wins
  // Assigning a fresh scope drops the override, while the saved folder survives, so the saved one
  // is not held by the scope alone.
  rq = RequestScope();  // a new request: no override
  EXPECT_EQ(workspace_root(rq), outside);
  EXPECT_TRUE(has_workspace(rq));
}

TEST_F(Sandbox, DisplayPaths) {
  EXPECT_EQ(to_rel(rq, root), ".");
  EXPECT_EQ(to_rel(rq, root / "src" / "main.c"), "src/main.c");
  // Links inside the project are followed before display, so one file has one shown name.
  EXPECT_EQ(to_rel(rq, root / "link_in" / "main.c"), "src/main.c");
  EXPECT_EQ(to_rel(rq, root / "new" / "x.txt"), "new/x.txt");
  EXPECT_EQ(to_rel(rq, outside / "secret.txt"), (outside / "secret.txt").string());
  // A link out of the project is shown as given, not where it points.
  EXPECT_EQ(to_rel(rq, root / "link_out_file"), (root / "link_out_file").string());
  EXPECT_EQ(to_rel(rq, base / "srv" / "app2"), (base / "srv" / "app2").string());
  rq.override_workspace(std::nullopt);
  // Without a project there is nothing to be relative to, and the full path is shown.
  EXPECT_EQ(to_rel(rq, root / "src"), (root / "src").string());
}

TEST(FileNames, ExtensionsAndSkippedFolders) {
  // The result is in lower case and comes from the last component only, hence "" for dir.d/file. A
  // leading dot starts a name and not an extension, and a bare final dot yields "", where
  // std::filesystem would return ".".
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"a.txt", ".txt"},  {"photo.PNG", ".png"}, {"archive.tar.GZ", ".gz"}, {".bashrc", ""},
               {"file.", ""},      {"noext", ""},         {"..x", ".x"},            {"dir.d/file", ""},
               {"a/b.JPEG", ".jpeg"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.ext) << c.name;

  // The sizes are pinned, so adding or removing an entry in these lists means changing the numbers
  // here too.
  EXPECT_EQ(IGNORED_DIRS.size(), 14u);
  EXPECT_EQ(BINARY_EXTENSIONS.size(), 23u);
  EXPECT_EQ(IMAGE_EXTENSIONS.size(), 6u);
  EXPECT_TRUE(is_skipped_dir("/x/node_modules"));
  EXPECT_TRUE(is_skipped_dir("proj/.git/"));
  EXPECT_TRUE(is_skipped_dir(".morva-lite"));
  EXPECT_FALSE(is_skipped_dir("/x/Build"));
  // Only the last component is matched; a folder below a skipped one is not itself reported.
  EXPECT_FALSE(is_skipped_dir("/x/node_modules/pkg"));
}

class TextFiles : public ::testing::Test {
 protected:
  void SetUp() override { rq.override_workspace(tmp.path()); }
  SettingsFixture fx;
  RequestScope rq;
  TempDir tmp;
};

TEST_F(TextFiles, BinaryDetection) {
  write_text(tmp / "photo.PNG", "plain text");
  write_text(tmp / "nul.txt", std::string("abc\0def", 7));
  // The NUL sits at offset 4096, right after 4096 ordinary bytes, and goes unnoticed: only the
  // start of a file is examined.
  write_text(tmp / "late-nul.txt", std::string(4096, 'a') + std::string(1, '\0'));
  write_text(tmp / "plain.txt", "hello");
  EXPECT_TRUE(looks_binary(tmp / "photo.PNG"));
  EXPECT_TRUE(looks_binary(tmp / "nul.txt"));
  EXPECT_FALSE(looks_binary(tmp / "late-nul.txt"));
  EXPECT_FALSE(looks_binary(tmp / "plain.txt"));
  // A file that cannot be opened counts as binary, so callers do not go on to treat it as text.
  EXPECT_TRUE(looks_binary(tmp / "missing.txt"));
  // The extension decides before the file is opened.
  EXPECT_TRUE(looks_binary(tmp / "missing.jpg"));
}

TEST_F(TextFiles, ReadDecodesAndUnifiesLineEnds) {
  // In "\r\r\n\n" the lone CR, the CR LF pair and the last LF each become one line end, three in
  // all. E2 82 is a valid start cut short and gives one replacement mark, whereas ED A0 can start
  // no character, so each of the three surrogate bytes gives its own. The literal before "A" is
  // split because a hex escape would swallow the letter.
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"\r\r\n\n", "\n\n\n"},
      {"\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi"},  // the byte-order mark stays
      {"ok\xFFok", "ok\xEF\xBF\xBDok"},
      {"\xE2\x82" "A", "\xEF\xBF\xBD" "A"},  // one replacement per broken sequence
      {"\xC3\x28", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
      {"Привет", "Привет"},
      {"end\xF0\x9F\x98", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    write_text(tmp / "f.txt", c.bytes);
    EXPECT_EQ(read_text_file(rq, tmp / "f.txt"), c.text) << c.bytes;
  }
}

TEST_F(TextFiles, ReadRefusals) {
  // A small limit keeps the files tiny. It is inclusive: 64 bytes are read and 65 are refused.
  fx.mutable_settings().max_file_bytes = 64;
  write_text(tmp / "exact.txt", std::string(64, 'x'));
  write_text(tmp / "big.txt", std::string(65, 'x'));
  write_text(tmp / "zero.md", std::string("a\0", 2));
  // The content is harmless text, so the refusal can only come from the extension, whatever its
  // case.
  write_text(tmp / "img.Jpg", "x");
  fs::create_directories(tmp / "dir");
  fs::create_symlink(tmp / "nowhere", tmp / "dangling");
  EXPECT_EQ(read_text_file(rq, tmp / "exact.txt"), std::string(64, 'x'));
  struct Case {
    const char* name;
    int status;
    std::string message;
  } cases[] = {
      {"missing.txt", 404, "File not found: missing.txt"},
      {"dangling", 404, "File not found: nowhere"},  // shown where the link points
      {"dir", 400, "Not a file: dir"},
      {"big.txt", 413, "File is too large to read (65 bytes, limit 64)"},
      {"zero.md", 415, "Binary file is not readable as text: zero.md"},
      {"img.Jpg", 415, "Binary file is not readable as text: img.Jpg"},
  };
  for (const auto& c : cases) {
    std::string msg;
    EXPECT_EQ(status_of([&] { read_text_file(rq, tmp / c.name); }, &msg), c.status) << c.name;
    EXPECT_EQ(msg, c.message);
  }
}

TEST_F(TextFiles, WriteCreatesFoldersAndBacksUpOverwrites) {
  // Missing parent folders are made by default, and a new file has nothing to back up, hence the
  // null.
  Json r = write_text_file(rq, tmp / "a" / "b" / "c.txt", "one\n");
  EXPECT_EQ(r.dump(), R"j({"path":"a/b/c.txt","bytes":4,"backup":null,"summary":"Wrote a/b/c.txt (4 bytes)"})j");
  ::chmod((tmp / "a" / "b" / "c.txt").c_str(), 0640);
  // Moves the time well into the past, so a copy that merely got the current time could not match.
  fs::last_write_time(tmp / "a" / "b" / "c.txt", fs::file_time_type::clock::now() - std::chrono::hours(5));
  // Read back from disk, because the file system may store the time less precisely than it was
  // given.
  auto old_time = fs::last_write_time(tmp / "a" / "b" / "c.txt");

  r = write_text_file(rq, tmp / "a" / "b" / "c.txt", "two\r\nlines\n");
  // "two\r\n" is 5 bytes and "lines\n" is 6; the CR is counted because it is written.
  EXPECT_EQ(r["bytes"], 11);
  ASSERT_TRUE(r["backup"].is_string());
  std::string backup = r["backup"];
  EXPECT_EQ(backup.rfind(".morva-lite/backups/", 0), 0u) << backup;
  EXPECT_EQ(backup.substr(backup.size() - 10), "/a/b/c.txt");
  // The prefix ".morva-lite/backups/" takes 20 characters; the next 15 are the stamp, with a dash
  // after its eighth.
  std::string stamp = backup.substr(20, 15);
  EXPECT_EQ(stamp.size(), 15u);
  EXPECT_EQ(stamp[8], '-');
  fs::path copy = tmp / backup;
  EXPECT_EQ(read_text(copy), "one\n");
  // The copy keeps the mode and the modification time of the file it replaces, not those of a
  // newly made one.
  EXPECT_EQ(fs::status(copy).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(fs::last_write_time(copy), old_time);
  // Written as given: CR LF stays.
  EXPECT_EQ(read_text(tmp / "a" / "b" / "c.txt"), "two\r\nlines\n");
}

TEST_F(TextFiles, WriteRefusals) {
  fs::create_directories(tmp / "dir");
  std::string msg;
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "dir", "x"); }, &msg), 400);
  EXPECT_EQ(msg, "Cannot write over a directory: dir");
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp.path(), "x"); }, &msg), 400);
  EXPECT_EQ(msg, "Cannot write over a directory: .");
  // The last argument, false, forbids making parent folders; the check after the message confirms
  // that not even the first one was left behind.
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "no" / "such" / "f.txt", "x", false); }, &msg), 400);
  EXPECT_EQ(msg, "Parent directory does not exist: no/such");
  EXPECT_FALSE(fs::exists(tmp / "no"));
}

TEST_F(TextFiles, BackupOfFileOutsideTheProjectGoesToExternal) {
  TempDir other;
  write_text(other / "x.txt", "outside");
  auto b = backup_file(rq, other / "x.txt");
  ASSERT_TRUE(b);
  // Dropping the leading slash lets the full path be nested below external/: /tmp/t/x.txt would
  // become external/tmp/t/x.txt.
  std::string rel = other.path().relative_path().string();
  EXPECT_EQ(b->substr(0, 20), ".morva-lite/backups/");
  // Position 35 is the 20 characters of the prefix plus the 15 of the stamp.
  EXPECT_EQ(b->substr(35), "/external/" + rel + "/x.txt");
  EXPECT_EQ(read_text(tmp / *b), "outside");
  // Nothing to copy is not an error: a missing file and a folder both give an empty result, as
  // does having no project to hold the copy.
  EXPECT_EQ(backup_file(rq, tmp / "missing.txt"), std::nullopt);
  fs::create_directories(tmp / "d");
  EXPECT_EQ(backup_file(rq, tmp / "d"), std::nullopt);
  rq.override_workspace(std::nullopt);
  EXPECT_EQ(backup_file(rq, other / "x.txt"), std::nullopt);
}

TEST_F(TextFiles, WriteWithoutProjectMakesNoBackup) {
  TempDir other;
  write_text(other / "x.txt", "old");
  rq.override_workspace(std::nullopt);
  Json r = write_text_file(rq, other / "x.txt", "new");
  EXPECT_EQ(r["path"], (other / "x.txt").string());
  // Backups live inside the project, so without one the overwrite goes ahead and reports null.
  EXPECT_TRUE(r["backup"].is_null());
  EXPECT_EQ(read_text(other / "x.txt"), "new");
}

TEST_F(TextFiles, BackupFolderLinkedOutOfTheProjectIsRefused) {
  TempDir other;
  // The backup folder would now resolve outside the project, although f.txt itself is inside.
  fs::create_symlink(other.path(), tmp / ".morva-lite");
  write_text(tmp / "f.txt", "keep me");
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "f.txt", "new"); }), 403);
  // The backup has to succeed before the file is touched; in the opposite order the old text would
  // be lost with no copy.
  EXPECT_EQ(read_text(tmp / "f.txt"), "keep me");
}

}  // namespace
}  // namespace halvane
