// The shared hex digits: encoding, digit values, hex-text checks and the JSON
// control escape, each against a table of cases.
#include "common/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

// The rows reach both ends of a byte's range and both halves of a digit pair: 0x0f and 0xf0 show
// that a zero half is still written, so the output has twice as many characters as the input has
// bytes. The single zero byte is built with an explicit length, because a plain literal would end
// at it and become an empty string.
TEST(Hex, EncodesBytesInEitherCase) {
  struct Case {
    std::string bytes;
    const char* lower;
    const char* upper;
  } cases[] = {
      {"", "", ""},
      {std::string("\0", 1), "00", "00"},
      {"\x0f\xf0", "0ff0", "0FF0"},
      {"\xde\xad\xbe\xef", "deadbeef", "DEADBEEF"},
      {"Az09", "417a3039", "417A3039"},
      {"\x7f\x80\xff", "7f80ff", "7F80FF"},
  };
  for (const auto& c : cases) {
    // Without a second argument the letters come out lowercase.
    EXPECT_EQ(hex_encode(c.bytes), c.lower);
    EXPECT_EQ(hex_encode(c.bytes, HexCase::upper), c.upper);
  }
}

TEST(Hex, EveryByteEncodesAndDecodesBack) {
  for (int b = 0; b < 256; ++b) {
    for (HexCase letters : {HexCase::lower, HexCase::upper}) {
      std::string out;
      append_hex_byte(out, static_cast<unsigned char>(b), letters);
      ASSERT_EQ(out.size(), 2u);
      // The first digit is the high half: for b = 175 the lowercase text is "af", and 10 * 16 + 15
      // gives 175 again.
      EXPECT_EQ(hex_value(out[0]) * 16 + hex_value(out[1]), b) << out;
      // Uppercase output is checked with any_case, since lower_only turns down A to F.
      EXPECT_TRUE(is_hex(out, 2, 2, letters == HexCase::lower ? HexLetters::lower_only : HexLetters::any_case))
          << out;
    }
  }
}

TEST(Hex, DigitValuesAndClassesOfEveryCharacter) {
  for (int i = 0; i < 256; ++i) {
    // Where char is signed, values from 128 up become negative here, so the lookups are also tried
    // with negative characters; they match no range below and keep the expected -1.
    char c = static_cast<char>(i);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_value(c), expected) << i;
    EXPECT_EQ(is_hex_digit(c), expected >= 0) << i;
    EXPECT_EQ(is_lower_hex_digit(c), expected >= 0 && !(c >= 'A' && c <= 'F')) << i;
  }
}

TEST(Hex, TextChecksHonourLengthAndLetterCase) {
  // Both length bounds are inclusive, so the empty text passes with 0 and 0 but fails with a
  // minimum of 1. "0x1f" fits the limit of 4 and fails only because of its x.
  struct Case {
    const char* text;
    std::size_t min, max;
    HexLetters letters;
    bool expected;
  } cases[] = {
      {"", 0, 0, HexLetters::lower_only, true},
      {"", 1, 4, HexLetters::lower_only, false},
      {"0123456789abcdef", 16, 16, HexLetters::lower_only, true},
      {"0123456789ABCDEF", 16, 16, HexLetters::lower_only, false},
      {"0123456789ABCDEF", 16, 16, HexLetters::any_case, true},
      {"0123456789abcde", 16, 16, HexLetters::lower_only, false},
      {"0123456789abcdef0", 16, 16, HexLetters::lower_only, false},
      {"abc", 1, 4, HexLetters::lower_only, true},
      {"abcg", 1, 4, HexLetters::any_case, false},
      {"ab c", 1, 4, HexLetters::any_case, false},
      {"0x1f", 1, 4, HexLetters::any_case, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_hex(c.text, c.min, c.max, c.letters), c.expected) << c.text;
}

TEST(Hex, JsonControlEscapes) {
  struct Case {
    unsigned char byte;
    const char* escaped;
  } cases[] = {{0x00, "\\u0000"}, {0x01, "\\u0001"}, {0x0b, "\\u000b"}, {0x1f, "\\u001f"}};
  for (const auto& c : cases) {
    // The initial "x" shows that the escape is appended and that text already in the string stays.
    std::string out = "x";
    append_json_control_escape(out, c.byte);
    EXPECT_EQ(out, std::string("x") + c.escaped);
  }
}

}  // namespace
}  // namespace halvane
