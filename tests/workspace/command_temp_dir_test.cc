// A command's private temporary folder: made new and private in the
// system's temporary folder, and gone afterwards with whatever the command
// left in it, while nothing a link in it points to is touched.
#include "workspace/command_temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace halvane {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

// TMPDIR set to a folder of the test while it runs.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const fs::path& folder) {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", folder.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (old_)
      ::setenv("TMPDIR", old_->c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(CommandTempDir, IsANewPrivateFolderInTheSystemsTemporaryFolder) {
  TempDir system_tmp;
  ScopedTmpdir scoped(system_tmp.path());
  CommandTempDir first, second;
  EXPECT_EQ(first.path().parent_path(), system_tmp.path());
  EXPECT_EQ(first.path().filename().string().rfind("halvane-command-", 0), 0u) << first.path();
  EXPECT_NE(first.path(), second.path());
  struct stat st {};
  ASSERT_EQ(::lstat(first.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(CommandTempDir, IsRemovedWithWhateverWasLeftAndNothingElse) {
  TempDir system_tmp, outside;
  ScopedTmpdir scoped(system_tmp.path());
  write_text(outside / "keep.txt", "keep\n");
  write_text(outside / "folder" / "inner.txt", "inner\n");
  fs::path made;
  {
    CommandTempDir dir;
    made = dir.path();
    // What a command may leave: links out, unreadable folders and files, a
    // pipe, a tree deeper than any recursion should follow, and the folder
    // itself closed to its owner.
    fs::create_symlink(outside / "keep.txt", made / "link-to-file");
    fs::create_symlink(outside / "folder", made / "link-to-folder");
    write_text(made / "locked" / "sub" / "file.txt", "x");
    fs::create_symlink(outside / "folder", made / "locked" / "sub" / "link");
    ASSERT_EQ(::chmod((made / "locked" / "sub" / "file.txt").c_str(), 0), 0);
    ASSERT_EQ(::chmod((made / "locked" / "sub").c_str(), 0), 0);
    ASSERT_EQ(::chmod((made / "locked").c_str(), 0500), 0);
    ASSERT_EQ(::mkfifo((made / "pipe").c_str(), 0600), 0);
    fs::path deep = made;
    for (int i = 0; i < 150; ++i) deep /= "d";
    fs::create_directories(deep);
    write_text(deep / "bottom.txt", "bottom");
    ASSERT_EQ(::chmod(made.c_str(), 0), 0);
  }
  std::error_code ec;
  EXPECT_FALSE(fs::exists(fs::symlink_status(made, ec))) << made;
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep\n");
  EXPECT_EQ(read_text(outside / "folder" / "inner.txt"), "inner\n");
  EXPECT_TRUE(fs::is_empty(system_tmp.path()));
}

TEST(EmptyFolder, EmptiesAnOpenFolderAndSaysWhenItCouldNot) {
  TempDir tmp;
  write_text(tmp / "a" / "b" / "c.txt", "c");
  fs::create_symlink("/", tmp / "root-link");
  int fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(empty_folder(fd));
  EXPECT_TRUE(fs::is_empty(tmp.path()));
  EXPECT_TRUE(fs::exists("/usr"));
  ::close(fd);
  EXPECT_FALSE(empty_folder(-1));
}

}  // namespace
}  // namespace halvane
