/*
 * Pins down the exact output of the text helpers: truncation, time strings, JSON output, UTF-8
 * checks and repair, trimming and random hex. The helpers are checked separately and share no
 * state between tests. Only the truncate test sets up settings, for the call without an explicit
 * limit.
 */
#include "core/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/json.h"
#include "support/settings_fixture.h"

namespace halvane {
namespace {

// Five letters with a limit of 3 leave three and report 2 cut. Each letter takes two bytes, so a
// cut by bytes would split the second one. The note comes on top of the limit.
TEST(Truncate, CutsByCodePointsAndSaysHowMany) {
  EXPECT_EQ(truncate("абв", 3), "абв");
  EXPECT_EQ(truncate("абвгд", 3), "абв\n\n[truncated 2 chars]");
  test::SettingsFixture fx;
  std::string long_text(90001, 'x');
  EXPECT_EQ(truncate(long_text), std::string(90000, 'x') + "\n\n[truncated 1 chars]");
  EXPECT_EQ(truncate(std::string(90000, 'x')), std::string(90000, 'x'));
}

TEST(NowIso, LocalTimeWithOffsetToWholeSeconds) {
  EXPECT_TRUE(RE2::FullMatch(now_iso(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d)")) << now_iso();
  EXPECT_TRUE(RE2::FullMatch(now_clock(), R"(\d\d:\d\d:\d\d)"));
}

// Key "b" is inserted first and must stay first: keys are not sorted.
TEST(JsonDumps, CompactOrderedAndUnescaped) {
  Json j;
  j["b"] = "кот";
  j["a"] = Json::array({1, 2});
  EXPECT_EQ(json_dumps(j), "{\"b\":\"кот\",\"a\":[1,2]}");
  EXPECT_EQ(json_dumps_spaced(j), "{\"b\": \"кот\", \"a\": [1, 2]}");
  EXPECT_EQ(json_pretty(j), "{\n  \"b\": \"кот\",\n  \"a\": [\n    1,\n    2\n  ]\n}");
}

TEST(Utf8, ValidityIsJudgedAtEveryOffsetOfALongRun) {
  // The check skips ASCII eight bytes at a time; what follows a run must be
  // judged wherever it starts.
  struct Case {
    std::string piece;
    bool valid;
  };
  // The invalid pieces are a lone continuation byte, two sequences cut short, an overlong form, a
  // surrogate and a byte UTF-8 never uses.
  const Case cases[] = {{"\xD0\xB6", true},  {"\xE2\x82\xAC", true}, {"\xF0\x9F\x98\x80", true},
                        {"\x80", false},      {"\xC3", false},         {"\xE2\x82", false},
                        {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xFF", false}};
  for (const auto& c : cases) {
    // Offsets 0 to 19 cover every position within two eight-byte steps and some beyond.
    for (std::size_t at = 0; at < 20; ++at) {
      std::string text = std::string(at, 'a') + c.piece + std::string(20 - at, 'b');
      EXPECT_EQ(utf8_valid(text), c.valid) << "at " << at;
      EXPECT_EQ(utf8_valid(std::string(at, 'a') + c.piece), c.valid) << "at the end after " << at;
    }
  }
}

TEST(Utf8, RepairAndTrim) {
  // The literal is split because "b" would otherwise be read as part of the hex escape.
  EXPECT_EQ(utf8_repair("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated sequence is one replacement, not one per byte.
  EXPECT_EQ(utf8_repair("\xE2\x82" "A"), "\xEF\xBF\xBD" "A");
  // A surrogate's first two bytes do not begin any valid sequence, so each byte is replaced
  // separately.
  EXPECT_EQ(utf8_repair("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(utf8_valid("привет"));
  EXPECT_FALSE(utf8_valid("\xC3"));
  EXPECT_EQ(trim("\u00a0 \t x y \u2028\n"), "x y");
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(utf8_length("ёж"), 2u);
  EXPECT_EQ(random_hex(16).size(), 32u);
}

TEST(RandomHex, IsFreshLowerCaseHexOfEverySize) {
  for (std::size_t bytes : {0u, 1u, 8u, 300u, 70000u}) {
    std::string hex = random_hex(bytes);
    EXPECT_EQ(hex.size(), 2 * bytes);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << bytes;
    // The tail needs 128 digits, that is 64 bytes; for smaller sizes the subtraction below would
    // wrap around.
    if (bytes >= 300) {
      // Filled to the end: the last 64 bytes are not a run of one digit.
      std::string tail = hex.substr(hex.size() - 128);
      EXPECT_NE(tail.find_first_not_of(tail[0]), std::string::npos) << bytes;
    }
  }
  EXPECT_NE(random_hex(16), random_hex(16));
}

}  // namespace
}  // namespace halvane
