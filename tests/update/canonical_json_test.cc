// The canonical bytes a manifest signature covers, and the parser that keeps
// whole numbers of any size as written.
#include <gtest/gtest.h>

#include "update/canonical_json.h"

namespace halvane {
namespace {

// Takes text rather than a Json value, so each case below also passes through the manifest parser.
std::string canonical(std::string_view text) { return canonical_update_payload_bytes(parse_manifest_json(text)); }

TEST(CanonicalBytes, SortsKeysByCodePointAtEveryLevelWithoutBlanks) {
  // Upper case sorts before lower case: "Z" is 0x5A and "z" is 0x7A. The object inside the array
  // is sorted too, while the array keeps its order.
  EXPECT_EQ(canonical(R"({ "b": 1, "a": {"z": [3, {"y": 1, "x": 2}], "Z": null}, "é": true, "e": false })"),
            R"({"a":{"Z":null,"z":[3,{"x":2,"y":1}]},"b":1,"e":false,"é":true})");
  // Code point order: "\u00e9" < "\u4e2d" < "\U0001F600", whatever UTF-16 would say.
  EXPECT_EQ(canonical("{\"\xF0\x9F\x98\x80\":1,\"\xE4\xB8\xAD\":2,\"\xC3\xA9\":3}"),
            "{\"\xC3\xA9\":3,\"\xE4\xB8\xAD\":2,\"\xF0\x9F\x98\x80\":1}");
}

TEST(CanonicalBytes, EscapesOnlyQuoteBackslashAndControlCharacters) {
  EXPECT_EQ(canonical(R"({"s": "q\" b\\ \b\f\n\r\t \u0001\u001f \u007f / \u00e9 \u2028 \ud83d\ude00"})"),
            "{\"s\":\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f \x7f / \xC3\xA9 \xE2\x80\xA8 \xF0\x9F\x98\x80\"}");
}

TEST(CanonicalBytes, NumbersKeepTheirParsedForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A whole -0 loses its sign while the fraction -0.0 keeps it. Exponents appear from 1e16 upwards
  // and below 0.0001. 9007199254740993.0 is 2^53 + 1, which a double cannot hold, so it becomes
  // the even neighbour ending in 2; whole numbers keep their digits even beyond 64 bits.
  const Case cases[] = {
      {"10", "10"},
      {"10.0", "10.0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"1e16", "1e+16"},
      {"1E16", "1e+16"},
      {"1e15", "1000000000000000.0"},
      {"1.5e16", "1.5e+16"},
      {"1e-05", "1e-05"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"1e-4", "0.0001"},
      {"123.456", "123.456"},
      {"0.1", "0.1"},
      {"2.5e-300", "2.5e-300"},
      {"1e100", "1e+100"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"-1.25", "-1.25"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    std::string text = std::string("{\"n\":") + c.in + "}";
    EXPECT_EQ(canonical(text), std::string("{\"n\":") + c.out + "}") << c.in;
  }
}

TEST(CanonicalBytes, WholeAndFractionalTenDiffer) {
  EXPECT_NE(canonical(R"({"n":10})"), canonical(R"({"n":10.0})"));
  EXPECT_NE(canonical(R"({"n":"10"})"), canonical(R"({"n":10})"));
}

TEST(CanonicalBytes, RepeatedKeyKeepsItsLastValue) {
  EXPECT_EQ(canonical(R"({"a": 1, "b": 2, "a": 3})"), R"({"a":3,"b":2})");
}

TEST(CanonicalBytes, ArraysKeepTheirOrderAndLiteralsStayLiterals) {
  EXPECT_EQ(canonical(R"({"a": [true, false, null, "x", [], {}]})"), R"({"a":[true,false,null,"x",[],{}]})");
}

// An empty text is an error as well, and 600 open brackets are already past the depth the parser
// accepts.
TEST(ManifestJson, RejectsBadTextAndDeepNesting) {
  EXPECT_THROW(parse_manifest_json("{\"a\": }"), JsonSyntaxError);
  EXPECT_THROW(parse_manifest_json(std::string(600, '[') + std::string(600, ']')), JsonSyntaxError);
  EXPECT_THROW(parse_manifest_json(""), JsonSyntaxError);
}

TEST(ManifestJson, BigIntegersBecomeNumbersInAnswers) {
  Json v = parse_manifest_json(R"({"n": 123456789012345678901234567890, "m": [1]})");
  EXPECT_TRUE(is_big_integer(v["n"]));
  Json plain = plain_json(v);
  EXPECT_TRUE(plain["n"].is_number_float());
  // The 30 digits survive parsing, but plain_json turns them into a double, which keeps only about
  // 17 significant ones.
  EXPECT_DOUBLE_EQ(plain["n"].get<double>(), 1.2345678901234568e29);
  EXPECT_EQ(plain["m"], Json::array({1}));
}

}  // namespace
}  // namespace halvane
