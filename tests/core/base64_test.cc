// Both Base64 alphabets against the RFC 4648 test vectors and every byte
// value, and the decoder's refusals.
#include "core/base64.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace halvane {
namespace {

TEST(Base64, Rfc4648VectorsInBothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.url;
    EXPECT_EQ(b64url_encode(c.bytes), c.url);
    EXPECT_EQ(b64url_decode(c.url), c.bytes) << c.url;
  }
}

TEST(Base64, EveryByteValueAtEveryPositionRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (std::size_t start = 0; start < 3; ++start) {
    std::string bytes = all.substr(start);
    EXPECT_EQ(b64url_decode(b64url_encode(bytes)), bytes);
    EXPECT_EQ(b64url_decode(b64url_encode(bytes) + "=="), bytes);
  }
}

TEST(Base64, DecoderRefusesOtherCharactersAndImpossibleLengths) {
  for (const char* bad : {"a+b/", "ab cd", "abcde", "Zg=a", "A", "Zm9v!"})
    EXPECT_THROW(b64url_decode(bad), std::invalid_argument) << bad;
  EXPECT_EQ(b64url_decode("  Zm9v\n"), "foo");
}

}  // namespace
}  // namespace halvane
