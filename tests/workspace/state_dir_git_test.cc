// The project's ".morva-lite" stays out of the user's commits: the folder,
// when Halvane makes it, gets a ".gitignore" of "*"; one the user already
// has is left as it is.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.h"
#include "workspace/project_root.h"

namespace halvane {
namespace {

// What `git status --porcelain` prints in `dir` (all untracked files listed).
std::string git_status(const fs::path& dir) {
  std::string cmd = "git -C '" + dir.string() + "' status --porcelain --untracked-files=all 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

TEST(StateFolder, AFolderMadeByHalvaneIsIgnoredByGit) {
  test::TempDir project;
  ASSERT_EQ(std::system(("git init -q '" + project.path().string() + "'").c_str()), 0);
  test::write_text(project / "main.py", "print(1)\n");
  {
    ProjectRoot root(project.path());
    UniqueFd chats = root.open_state_dir({"users", "local", "chats"}, O_RDONLY, true);
    ASSERT_TRUE(chats);
    test::write_text(project / ".morva-lite/users/local/chats/0123456789abcdef0123456789abcdef.json", "{}");
  }
  EXPECT_EQ(test::read_text(project / ".morva-lite/.gitignore"), "*\n");
  EXPECT_EQ(git_status(project.path()), "?? main.py\n") << "only the user's own file is new";
}

TEST(StateFolder, AFolderTheUserAlreadyHasIsLeftAsItIs) {
  test::TempDir project;
  fs::create_directories(project / ".morva-lite");
  ProjectRoot root(project.path());
  ASSERT_TRUE(root.open_state_dir({"backups"}, O_PATH, true));
  EXPECT_FALSE(fs::exists(project / ".morva-lite/.gitignore"));
}

}  // namespace
}  // namespace halvane
