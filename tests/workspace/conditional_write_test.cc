// Conditional writes: write_text_file with the SHA-256 the writer last read.
// The file must still have it, from the check to the rename; otherwise
// WriteConflict (409) names the file's digest now and nothing is written.
// The sandbox hook's "before-write" (after the check and the backup, before
// the temporary file) plays the other writer that comes in between.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "core/app_error.h"
#include "core/digest.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "workspace/sandbox.h"

namespace halvane {
namespace {

using test::read_text;
using test::SettingsFixture;
using test::status_of;
using test::TempDir;
using test::write_text;

const std::string CHANGED_MESSAGE =
    "Файл изменился на диске после того, как вы его открыли. Сравните, перезапишите или загрузите его заново.";

// What the hook does at "before-write" (once).
std::function<void()> g_meanwhile;

void run_meanwhile(const char* moment) {
  if (std::string(moment) != "before-write" || !g_meanwhile) return;
  auto once = std::move(g_meanwhile);
  g_meanwhile = nullptr;
  once();
}

class ConditionalWrite : public ::testing::Test {
 protected:
  void SetUp() override { rq.override_workspace(tmp.path()); }
  void TearDown() override {
    set_sandbox_hook(nullptr);
    g_meanwhile = nullptr;
  }
  // The backups made so far (none when the folder is not there).
  int backup_count() {
    fs::path dir = tmp / ".morva-lite" / "backups";
    if (!fs::exists(dir)) return 0;
    int n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
      if (it->is_regular_file()) ++n;
    return n;
  }
  SettingsFixture fx;
  RequestScope rq;
  TempDir tmp;
};

TEST_F(ConditionalWrite, ReadGivesTheDigestOfTheBytesOnDisk) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"plain.txt", "one\ntwo\n", "one\ntwo\n"},
      {"crlf.txt", "one\r\ntwo\r\n", "one\ntwo\n"},           // line ends unified, digest of the CR LF bytes
      {"latin1.txt", "caf\xe9\n", "caf\xef\xbf\xbd\n"},         // decoded, digest of the Latin-1 byte
      {"empty.txt", "", ""},
  };
  for (const auto& c : cases) {
    write_text(tmp / c.name, c.bytes);
    std::string digest;
    std::uintmax_t size = 0;
    EXPECT_EQ(read_text_file(rq, tmp / c.name, &size, &digest), c.text) << c.name;
    EXPECT_EQ(digest, sha256_hex(c.bytes)) << c.name;
    EXPECT_EQ(size, c.bytes.size()) << c.name;
  }
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A file read again unchanged keeps its digest (remembered once the file's
// change time is settled); any change of the content gives the new one, even
// one that keeps the size and puts the modification time back. (Waits twice
// for a change time to settle: about three seconds.)
TEST_F(ConditionalWrite, DigestOfAFileReadAgainFollowsEveryChange) {
  fs::path file = tmp / "again.txt";
  write_text(file, "aaaa\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Settled: the change time more than a second old.
  while (std::time(nullptr) <= st.st_ctim.tv_sec + 1) ::usleep(50 * 1000);
  auto digest = [&] {
    std::string d;
    read_text_file(rq, file, nullptr, &d);
    return d;
  };
  EXPECT_EQ(digest(), sha256_hex("aaaa\n"));
  EXPECT_EQ(digest(), sha256_hex("aaaa\n"));  // the remembered one
  write_text(file, "bbbb\n");
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat now {};
  ASSERT_EQ(::stat(file.c_str(), &now), 0);
  ASSERT_EQ(now.st_size, st.st_size);
  ASSERT_EQ(now.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
  EXPECT_EQ(digest(), sha256_hex("bbbb\n"));
  // Settled again: only the change time tells this version from the first.
  while (std::time(nullptr) <= now.st_ctim.tv_sec + 1) ::usleep(50 * 1000);
  EXPECT_EQ(digest(), sha256_hex("bbbb\n"));
  EXPECT_EQ(digest(), sha256_hex("bbbb\n"));
  // Another file of the same size and times in its place.
  write_text(tmp / "other.txt", "cccc\n");
  ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "other.txt").c_str(), times, 0), 0);
  fs::rename(tmp / "other.txt", file);
  EXPECT_EQ(digest(), sha256_hex("cccc\n"));
}

TEST_F(ConditionalWrite, TableOfCases) {
  const std::string old_text = "old\r\n";
  const std::string old_sha = sha256_hex(old_text);
  const std::string other_sha = sha256_hex("something else");
  struct Case {
    const char* what;
    bool exists;                           // the file is there before the write
    std::optional<std::string> expected;   // what the writer expects
    std::function<void(const fs::path&)> meanwhile;  // another writer, after the check
    int status;                            // 0: written
    std::optional<std::string> current;    // the conflict's digest of the file now
    std::string left;                      // the file afterwards ("<none>": missing)
  };
  auto replace = [](const std::string& text) {
    return [text](const fs::path& p) {
      fs::path tmp_name = p.parent_path() / ".other-writer";
      write_text(tmp_name, text);
      fs::rename(tmp_name, p);
    };
  };
  auto in_place = [](const std::string& text) { return [text](const fs::path& p) { write_text(p, text); }; };
  auto remove = [](const fs::path& p) { fs::remove(p); };
  Case cases[] = {
      {"no check, existing file", true, std::nullopt, nullptr, 0, std::nullopt, "new"},
      {"no check, new file", false, std::nullopt, nullptr, 0, std::nullopt, "new"},
      {"matching digest", true, old_sha, nullptr, 0, std::nullopt, "new"},
      {"stale digest", true, other_sha, nullptr, 409, old_sha, old_text},
      {"file deleted", false, old_sha, nullptr, 409, std::nullopt, "<none>"},
      {"replaced by a rename after the check", true, old_sha, replace("agent\n"), 409, sha256_hex("agent\n"),
       "agent\n"},
      {"written in place after the check", true, old_sha, in_place("in place, longer\n"), 409,
       sha256_hex("in place, longer\n"), "in place, longer\n"},
      {"deleted after the check", true, old_sha, remove, 409, std::nullopt, "<none>"},
      {"no check, replaced meanwhile: last writer wins as before", true, std::nullopt, replace("agent\n"), 0,
       std::nullopt, "new"},
  };
  set_sandbox_hook(run_meanwhile);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path file = tmp / ("case" + std::to_string(n++)) / "f.txt";
    fs::create_directories(file.parent_path());
    if (c.exists) write_text(file, old_text);
    int backups_before = backup_count();
    if (c.meanwhile) g_meanwhile = [&c, file] { c.meanwhile(file); };
    std::optional<std::string> current = "unset";
    std::string message;
    int status = status_of(
        [&] {
          try {
            Json r = write_text_file(rq, file, "new", true, Reach::access_mode, c.expected);
            EXPECT_EQ(r["bytes"], 3);
          } catch (const WriteConflict& e) {
            current = e.current_sha256;
            throw;
          }
        },
        &message);
    EXPECT_EQ(status, c.status);
    if (c.status == 409) {
      EXPECT_EQ(message, CHANGED_MESSAGE);
      EXPECT_EQ(current, c.current);
      // A conflict found at the check backs nothing up.
      if (!c.meanwhile) {
        EXPECT_EQ(backup_count(), backups_before);
      }
    }
    EXPECT_EQ(fs::exists(file) ? read_text(file) : "<none>", c.left);
    // No temporary file is left beside it.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_EQ(e.path().filename().string().find(".f.txt"), std::string::npos) << e.path();
  }
}

TEST_F(ConditionalWrite, ExpectedFileWhoseFolderIsGoneMakesNoFolder) {
  std::string message;
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "gone" / "f.txt", "x", true, Reach::access_mode,
                                            sha256_hex("x")); },
                      &message),
            409);
  EXPECT_EQ(message, CHANGED_MESSAGE);
  EXPECT_FALSE(fs::exists(tmp / "gone"));
}

TEST_F(ConditionalWrite, HardLinkedFileIsCheckedAndWrittenInPlace) {
  write_text(tmp / "a.txt", "linked\n");
  fs::create_hard_link(tmp / "a.txt", tmp / "b.txt");
  std::string sha = sha256_hex("linked\n");
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "a.txt", "x", true, Reach::access_mode, sha256_hex("?")); }),
            409);
  EXPECT_EQ(read_text(tmp / "b.txt"), "linked\n");
  Json r = write_text_file(rq, tmp / "a.txt", "both\n", true, Reach::access_mode, sha);
  EXPECT_EQ(r["bytes"], 5);
  EXPECT_EQ(read_text(tmp / "b.txt"), "both\n");
  // Changed in place after the check: the truncation does not happen.
  set_sandbox_hook(run_meanwhile);
  g_meanwhile = [this] { write_text(tmp / "b.txt", "other name, longer\n"); };
  EXPECT_EQ(status_of([&] { write_text_file(rq, tmp / "a.txt", "x", true, Reach::access_mode, sha256_hex("both\n")); }),
            409);
  EXPECT_EQ(read_text(tmp / "a.txt"), "other name, longer\n");
}

TEST_F(ConditionalWrite, OutsideTheProjectWithoutBackups) {
  TempDir other;
  write_text(other / "x.txt", "old");
  rq.override_workspace(std::nullopt);
  EXPECT_EQ(status_of([&] { write_text_file(rq, other / "x.txt", "new", true, Reach::access_mode, sha256_hex("?")); }),
            409);
  EXPECT_EQ(read_text(other / "x.txt"), "old");
  Json r = write_text_file(rq, other / "x.txt", "new", true, Reach::access_mode, sha256_hex("old"));
  EXPECT_TRUE(r["backup"].is_null());
  EXPECT_EQ(read_text(other / "x.txt"), "new");
}

}  // namespace
}  // namespace halvane
