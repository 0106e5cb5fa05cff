// A child's environment entries and the arrays exec takes.
#include "common/spawn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace halvane {
namespace {

using Entries = std::vector<std::string>;
using Overrides = std::vector<std::pair<std::string, std::string>>;

// Inherited entries that survive keep their order, and the overrides follow in theirs. An entry's
// name ends at its first '=', so "X=a=b" is X with the value "a=b", while an entry without '=' is
// a name as a whole. Repeated overrides are both kept, as A=3 and A=4 show.
TEST(ChildEnvironment, OverridesReplaceInheritedNamesAndComeLastInOrder) {
  struct Case {
    Entries base;
    Overrides overrides;
    Entries expected;
  } cases[] = {
      {{}, {}, {}},
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{}, {{"Z", "26"}, {"A", "1"}}, {"Z=26", "A=1"}},
      {{"A=1", "B=2", "C=3"}, {{"B", "new"}}, {"A=1", "C=3", "B=new"}},
      {{"A=1", "AB=2"}, {{"A", ""}}, {"AB=2", "A="}},                 // names match whole
      {{"NOEQUALS", "X=a=b"}, {{"NOEQUALS", "v"}}, {"X=a=b", "NOEQUALS=v"}},
      {{"A=1", "A=2"}, {{"A", "3"}, {"A", "4"}}, {"A=3", "A=4"}},    // every copy goes
  };
  for (const auto& c : cases) EXPECT_EQ(environment_with(c.base, c.overrides), c.expected);
}

TEST(ChildEnvironment, CurrentEnvironmentHoldsThisProcesssVariables) {
  ::setenv("HALVANE_COMMON_SPAWN_TEST", "x=y", 1);
  Entries entries = current_environment();
  EXPECT_NE(std::find(entries.begin(), entries.end(), "HALVANE_COMMON_SPAWN_TEST=x=y"), entries.end());
  ::unsetenv("HALVANE_COMMON_SPAWN_TEST");
}

TEST(ExecArray, PointsIntoTheItemsAndEndsWithNull) {
  // Each list is copied into a local that can be changed and that outlives the array made from it.
  for (Entries items : {Entries{}, Entries{"prog"}, Entries{"prog", "", "last arg"}}) {
    std::vector<char*> array = exec_array(items);
    ASSERT_EQ(array.size(), items.size() + 1);
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Addresses are compared, not just text: the array borrows the strings' own buffers, so it
      // is valid only while the items live unchanged.
      EXPECT_EQ(array[i], items[i].data());
      EXPECT_STREQ(array[i], items[i].c_str());
    }
    EXPECT_EQ(array.back(), nullptr);
  }
}

}  // namespace
}  // namespace halvane
