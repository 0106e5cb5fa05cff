// The hand-written JSON string writer against the library's own encoding.
#include "core/json.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/utf8.h"

namespace halvane {
namespace {

std::string written(std::string_view text) {
  std::string out = "x";
  append_json_string(out, text);
  return out.substr(1);
}

TEST(JsonString, WritesExactlyWhatTheLibraryWrites) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "quote \" and backslash \\ and slash /",
      std::string("nul \0 inside", 12),
      "\b\f\n\r\t\x01\x1f\x7f",
      "Кириллица, emoji 😀, CJK 漢字",
      "line\r\nends\rmixed\n",
      "\u2028\u2029 separators",
      "\"\\\"\\\\",
  };
  for (const auto& text : cases) EXPECT_EQ(written(text), json_dumps(Json(text))) << text;
}

TEST(JsonString, EveryEscapedByteIsFoundAtEveryOffsetOfALongRun) {
  // The writer looks at eight bytes at a time: an escape in any lane, and
  // bytes from 0x80 up beside it, must come out as the library writes them.
  for (int c = 0; c < 0x100; ++c) {
    for (std::size_t at = 0; at < 19; ++at) {
      std::string text(19, 'a');
      text[at] = static_cast<char>(c);
      if (c >= 0x80) text.replace(at, 1, "\xD0\xB6");  // a whole character, never a lone byte
      EXPECT_EQ(written(text), json_dumps(Json(text))) << "byte " << c << " at " << at;
    }
  }
}

TEST(JsonString, RandomTextsMatchTheLibrary) {
  std::mt19937 rng(11);
  const std::string pieces[] = {"a", "Z", "\"", "\\", "\n", "\r", "\t", "\x01", "\x1b", "\x7f", "é", "ж", "😀", " ", "{", "}"};
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) text += pieces[rng() % std::size(pieces)];
    ASSERT_TRUE(utf8_valid(text));
    ASSERT_EQ(written(text), json_dumps(Json(text))) << text;
  }
}

}  // namespace
}  // namespace halvane
