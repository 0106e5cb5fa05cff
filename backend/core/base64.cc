/*
 * Both directions push bits into the low end of a 32-bit accumulator and take whole groups from
 * above, with `bits` counting those still waiting. The two encoders share one loop and differ in
 * alphabet and padding; the decoder accepts only the URL-safe alphabet.
 */
#include "core/base64.h"

#include <cstdint>
#include <stdexcept>

#include "core/text.h"

namespace halvane {

namespace {

constexpr char STANDARD[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char URL_SAFE[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Six bits at a time from `alphabet`; the last group is filled with zero bits.
std::string encode(std::string_view bytes, const char* alphabet) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    // The cast stops bytes from 0x80 up from sign-extending over the bits still waiting.
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(acc >> bits) & 63];
    }
  }
  // A lone "M" (01001101) gives 010011, "T", and the left-over 01 becomes 010000, "Q".
  if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out = encode(bytes, STANDARD);
  while (out.size() % 4) out += '=';
  return out;
}

std::string b64url_encode(std::string_view bytes) { return encode(bytes, URL_SAFE); }

std::string b64url_decode(std::string_view text) {
  std::string t = trim(text);
  while (!t.empty() && t.back() == '=') t.pop_back();
  // One left-over character carries six bits, too few for a byte; two or three give one or two
  // bytes.
  if (t.size() % 4 == 1) throw std::invalid_argument("base64url text has a bad length");
  std::string out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-') v = 62;
    else if (c == '_') v = 63;
    else throw std::invalid_argument("not a base64url character");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace halvane
