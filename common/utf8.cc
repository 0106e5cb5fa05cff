#include "common/utf8.h"

#include <cstdint>
#include <cstring>

#include "common/hex.h"

namespace halvane {

namespace {

// For a lead byte: how many bytes its sequence takes and the allowed range of
// the second byte; false for bytes that never start a sequence.
bool lead_byte(unsigned char c, std::size_t& need, unsigned char& lo, unsigned char& hi) {
  lo = 0x80;
  hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return false;
  }
  return true;
}

// How many bytes from s[i] (a lead byte) belong to a well-formed sequence:
// `need` when it is complete, fewer for a maximal invalid subpart (at least 1).
std::size_t well_formed_prefix(std::string_view s, std::size_t i, std::size_t need, unsigned char lo,
                               unsigned char hi) {
  std::size_t k = 1;
  for (; k < need && i + k < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  return k;
}

// Bytes of the invalid sequence at s[i] that one U+FFFD replaces.
std::size_t maximal_subpart(std::string_view s, std::size_t i) {
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(static_cast<unsigned char>(s[i]), need, lo, hi)) return 1;
  return well_formed_prefix(s, i, need, lo, hi);
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo, hi;
  if (!lead_byte(c, need, lo, hi)) return 0;
  return well_formed_prefix(s, i, need, lo, hi) == need ? need : 0;
}

Utf8Char utf8_decode(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::size_t n = utf8_sequence_length(s, i);
  if (!n) return {};
  // The lead byte keeps 7 - n bits of the value, each further byte 6.
  char32_t cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

bool utf8_valid(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    // Eight ASCII bytes at a time: most text is long ASCII runs.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(bytes, i);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string utf8_repair(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy runs of ASCII at once.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.data() + i, j - i);
    i = j;
    if (i >= bytes.size()) break;
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += maximal_subpart(bytes, i);
    }
  }
  return out;
}

std::string utf8_escape_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    append_hex_byte(out, c);
  };
  for (std::size_t i = 0; i < bytes.size();) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f)
        escape(c);
      else
        out += static_cast<char>(c);
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(bytes, i);
    if (n) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      escape(c);
      ++i;
    }
  }
  return out;
}

}  // namespace halvane
