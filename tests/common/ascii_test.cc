// ASCII case: only A-Z change; UTF-8 and other bytes are kept as they are.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(AsciiLower, OnlyLatinCapitalsChange) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"Content-Type", "content-type"},
      {"EXPECT", "expect"},
      {".APP", ".app"},
      {"@[\\]^_`{", "@[\\]^_`{"},  // the neighbours of A-Z and a-z
      {"Привет ÄÖ", "Привет ÄÖ"},  // UTF-8 untouched
      {std::string("A\0B\xC0\xFF", 5), std::string("a\0b\xC0\xFF", 5)},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace halvane
