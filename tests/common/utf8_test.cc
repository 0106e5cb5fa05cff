// Decoding one UTF-8 character at a time, against a table of sequences at
// the edges of each length and of the invalid forms.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(Utf8Decode, CodePointsAndLengthsAtTheEdgesOfEachForm) {
  struct Case {
    std::string bytes;
    char32_t code_point;
    std::size_t length;
  } cases[] = {
      {std::string("\0", 1), 0, 1},
      {"A", U'A', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},
      {"\xEE\x80\x80", 0xE000, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC3\xA9tail", 0xE9, 2},
  };
  for (const auto& c : cases) {
    Utf8Char ch = utf8_decode(c.bytes, 0);
    EXPECT_EQ(ch.code_point, c.code_point) << c.bytes;
    EXPECT_EQ(ch.length, c.length) << c.bytes;
  }
}

TEST(Utf8Decode, InvalidSequencesHaveNoLength) {
  const std::string invalid[] = {
      "\x80",              // continuation byte alone
      "\xC0\xAF",          // overlong
      "\xC1\xBF",          // overlong
      "\xE0\x9F\xBF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF0\x8F\xBF\xBF",  // overlong
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  // never a lead byte
      "\xE2\x82",          // cut short
      "\xE2\x82" "A",      // broken by ASCII
      "\xFF",
  };
  for (const auto& bytes : invalid) EXPECT_EQ(utf8_decode(bytes, 0).length, 0u) << bytes.size();
}

TEST(Utf8Decode, WalkingATextVisitsEveryCharacterOnce) {
  const std::string text = "a\xC3\xA9\xE6\xBC\xA2\xF0\x9F\x98\x80z";
  const char32_t expected[] = {U'a', 0xE9, 0x6F22, 0x1F600, U'z'};
  std::size_t i = 0, k = 0;
  while (i < text.size()) {
    Utf8Char ch = utf8_decode(text, i);
    ASSERT_GT(ch.length, 0u);
    ASSERT_LT(k, std::size(expected));
    EXPECT_EQ(ch.code_point, expected[k++]);
    i += ch.length;
  }
  EXPECT_EQ(k, std::size(expected));
}

}  // namespace
}  // namespace halvane
