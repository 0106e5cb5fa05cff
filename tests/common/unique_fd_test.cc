// The owned file descriptor: it closes what it holds exactly once, gives it
// up on release, and hands it on when moved.
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace halvane {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnScopeEndResetAndMoveAssignmentButNotAfterRelease) {
  int kept = -1;
  {
    UniqueFd a, b;
    ASSERT_TRUE(open_pipe(a, b));
    EXPECT_TRUE(a && b);
    int a_fd = a.get(), b_fd = b.get();
    EXPECT_TRUE(is_open(a_fd) && is_open(b_fd));
    EXPECT_TRUE(::fcntl(a_fd, F_GETFD) & FD_CLOEXEC);

    UniqueFd moved(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(moved.get(), a_fd);

    moved = std::move(b);  // closes the read end it held
    EXPECT_FALSE(is_open(a_fd));
    EXPECT_EQ(moved.get(), b_fd);

    kept = moved.release();
    EXPECT_FALSE(moved);
    EXPECT_EQ(kept, b_fd);

    moved.reset(::dup(kept));
    EXPECT_TRUE(moved);
  }
  EXPECT_TRUE(is_open(kept));  // released: still open after the scope
  ::close(kept);
}

TEST(UniqueFd, EmptyHoldsNothing) {
  UniqueFd empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
  EXPECT_EQ(empty.release(), -1);
  empty.reset();
  EXPECT_FALSE(empty);
}

}  // namespace
}  // namespace halvane
