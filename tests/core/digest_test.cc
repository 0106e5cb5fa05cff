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

// The published vectors of RFC 4231 (a short key, a key of exactly one
// block, and one longer than a block, which is hashed first).
TEST(HmacSha256, PublishedVectors) {
  struct Case {
    std::string key, message;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(64, '\xaa'), "exactly one block", "5b87dae58ee4b7b43b98ee08d3d044b8762c3ea166aff96a2b2298de9f34a8ea"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmac_sha256_hex(c.key, c.message), c.mac) << c.message;
}

TEST(HexLower, TwoDigitsEveryByte) {
  EXPECT_EQ(hex_lower(""), "");
  EXPECT_EQ(hex_lower(std::string("\x00\x01\x7f\x80\xff", 5)), "00017f80ff");
}

}  // namespace
}  // namespace halvane
