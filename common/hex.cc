/*
 * Turns bytes into hex digits and digits into values with two fixed tables and plain range checks,
 * so the locale has no effect; whatever writes hex here, the JSON escape included, ends in
 * hex_digit.
 */
#include "common/hex.h"

namespace halvane {

char hex_digit(unsigned value, HexCase letters) {
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  // The mask keeps the index within the sixteen digits: 0x1f gives f, not a read past the table.
  return (letters == HexCase::lower ? lower : upper)[value & 15];
}

void append_hex_byte(std::string& out, unsigned char byte, HexCase letters) {
  out += hex_digit(byte >> 4, letters);
  out += hex_digit(byte & 15, letters);
}

std::string hex_encode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) append_hex_byte(out, static_cast<unsigned char>(b), letters);
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hex_digit(char c) { return hex_value(c) >= 0; }

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// With a min_length of 0 an empty text passes, as the loop then finds nothing to refuse.
bool is_hex(std::string_view text, std::size_t min_length, std::size_t max_length, HexLetters letters) {
  if (text.size() < min_length || text.size() > max_length) return false;
  for (char c : text)
    if (!(letters == HexLetters::lower_only ? is_lower_hex_digit(c) : is_hex_digit(c))) return false;
  return true;
}

void append_json_control_escape(std::string& out, unsigned char byte) {
  out += "\\u00";
  append_hex_byte(out, byte);
}

}  // namespace halvane
