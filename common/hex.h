// Hexadecimal digits for every program: bytes written as hex (lower or upper
// case), the value of one digit, checks that a text is all hex digits, and
// the JSON escape of a control character ("\u001f"). Keeps no state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

enum class HexCase { lower, upper };

// The digit of a value from 0 to 15.
char hex_digit(unsigned value, HexCase letters = HexCase::lower);

// Appends the two digits of `byte`.
void append_hex_byte(std::string& out, unsigned char byte, HexCase letters = HexCase::lower);

// Two digits per byte.
std::string hex_encode(std::string_view bytes, HexCase letters = HexCase::lower);

// The value of a hex digit of either case, or -1 for any other character.
int hex_value(char c);

// 0-9, a-f and A-F.
bool is_hex_digit(char c);
// 0-9 and a-f only: the form this program writes.
bool is_lower_hex_digit(char c);

// Which letters a hex text may use.
enum class HexLetters { lower_only, any_case };

// True when `text` has from `min_length` to `max_length` characters, each a
// hex digit.
bool is_hex(std::string_view text, std::size_t min_length, std::size_t max_length,
            HexLetters letters = HexLetters::lower_only);

// Appends "\u00XX" for a byte below 0x20: the JSON escape of a control
// character that has no short form.
void append_json_control_escape(std::string& out, unsigned char byte);

}  // namespace halvane
