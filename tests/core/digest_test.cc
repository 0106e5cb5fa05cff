// SHA-256 and its hexadecimal form: the published test vectors, fed whole
// and piece by piece.
#include "core/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace halvane {
namespace {

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
  struct Case {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 16));
    EXPECT_EQ(sha256_hex(c.input), c.digest);
    // Pieces of uneven sizes, one of them empty, give the same digest.
    Sha256 digest;
    std::size_t at = 0, step = 1;
    while (at < c.input.size()) {
      digest.update(std::string_view(c.input).substr(at, step));
      at += step;
      step = step * 7 % 65521 + 1;
    }
    digest.update("");
    EXPECT_EQ(digest.hex(), c.digest);
  }
}

TEST(HexLower, TwoDigitsEveryByte) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower(std::string("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
}

}  // namespace
}  // namespace halvane
