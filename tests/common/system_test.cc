// The environment lookups, the home folder the environment names and the
// text of system error numbers.
#include "common/system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace halvane {
namespace {

EnvLookup map_env(std::map<std::string, std::string> values) {
  // The lambda holds its own copy of the map, so the lookup stays usable after the argument is
  // gone. A name set to an empty value returns an empty string, which callers can tell from an
  // unset one.
  return [values](const std::string& name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A HOME that is set but empty still wins over USERPROFILE and gives an empty path; only an unset
// HOME moves on to the next choice.
TEST(HomeDir, HomeThenUserProfileThenTheCurrentFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* expected;
  } cases[] = {
      {{{"HOME", "/home/u"}, {"USERPROFILE", "C:\\Users\\u"}}, "/home/u"},
      {{{"HOME", ""}, {"USERPROFILE", "C:\\Users\\u"}}, ""},
      {{{"USERPROFILE", "C:\\Users\\u"}}, "C:\\Users\\u"},
      {{}, "."},
  };
  for (const auto& c : cases) EXPECT_EQ(home_dir(map_env(c.env)), std::filesystem::path(c.expected)) << c.expected;
}

// The bytes C3 28 are not UTF-8: C3 opens a two-byte sequence, and 28 is not a continuation byte.
TEST(ProcessEnv, Utf8OnlyDropsValuesThatAreNotUtf8AndAnyBytesKeepsThem) {
  struct Case {
    const char* value;  // nullptr: unset
    EnvValues values;
    std::optional<std::string> expected;
  } cases[] = {
      {nullptr, EnvValues::utf8_only, std::nullopt},
      {nullptr, EnvValues::any_bytes, std::nullopt},
      {"", EnvValues::utf8_only, ""},
      {"plain é", EnvValues::utf8_only, "plain é"},
      {"\xC3\x28", EnvValues::utf8_only, std::nullopt},
      {"\xC3\x28", EnvValues::any_bytes, "\xC3\x28"},
  };
  for (const auto& c : cases) {
    // Each row sets or clears the variable itself, so no value carries over from the row before.
    if (c.value)
      ::setenv("HALVANE_COMMON_ENV_TEST", c.value, 1);
    else
      ::unsetenv("HALVANE_COMMON_ENV_TEST");
    EXPECT_EQ(process_env(c.values)("HALVANE_COMMON_ENV_TEST"), c.expected) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("HALVANE_COMMON_ENV_TEST");
}

// The comparison is exact, so it relies on the system's English messages.
TEST(ErrnoText, TheSystemsMessages) {
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
  EXPECT_EQ(errno_text(ECONNREFUSED), "Connection refused");
}

}  // namespace
}  // namespace halvane
