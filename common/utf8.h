// UTF-8 shared by the backend and the desktop shell: validity, decoding one
// character at a time, repair (invalid bytes become U+FFFD) and an escaped
// form for log lines. Keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

// Length of the valid UTF-8 sequence at bytes[i], or 0 when it is invalid.
// Overlong forms, surrogates and values past U+10FFFF are invalid.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);
bool utf8_valid(std::string_view bytes);

// One character of UTF-8 text: its code point and the bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0 when no valid sequence starts there
};

// The character whose sequence starts at bytes[i] (i < bytes.size()); length
// 0 when that sequence is invalid (as for utf8_sequence_length), and then the
// caller decides what the byte stands for.
Utf8Char utf8_decode(std::string_view bytes, std::size_t i);

// Decodes UTF-8, replacing each maximal invalid subpart by one U+FFFD (the
// way common text decoders do: "\xE2\x82A" gives U+FFFD then "A").
std::string utf8_repair(std::string_view bytes);

// The text with every byte of an invalid sequence, and every control
// character, written as "\xNN"; valid UTF-8 otherwise stays as it is. For
// log lines, which must stay valid UTF-8 and one line long.
std::string utf8_escape_invalid(std::string_view bytes);

}  // namespace halvane
