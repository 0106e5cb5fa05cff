// Byte-level scanning of text for the project search: lines and their ends
// (LF, CR LF, lone CR), ASCII lower case eight bytes at a time, and finding
// a lower-case ASCII needle in any letter case, sixteen places at a time
// where the processor allows. Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace halvane {

// Copies n bytes with ASCII capitals in lower case, eight at a time; returns
// the bitwise or of all bytes (at least 0x80 when any is not ASCII).
unsigned char ascii_lower_copy(const char* in, std::size_t n, char* out);

// True when any byte of [p, p+n) is not ASCII.
bool has_non_ascii(const char* p, std::size_t n);

// Line ends in [p, p+n) when the text has no CR: LF bytes, sixteen at a time.
std::size_t count_lf(const char* p, std::size_t n);

// True for LF and CR.
bool is_terminator(char c);

// Line ends in [p, p+n): LF, CR LF (counted once) and lone CR.
std::size_t count_line_ends(const char* p, std::size_t n, bool has_cr);

// End of the line that starts at `from` (the index of its line end, or n).
std::size_t line_end(const char* p, std::size_t from, std::size_t n, bool has_cr);

// Start of the line that holds p[at], no earlier than `from`.
std::size_t line_start(const char* p, std::size_t from, std::size_t at, bool has_cr);

// The bytes of the line end at p[at]: 2 for CR LF, else 1 (0 at the end).
std::size_t terminator_width(const char* p, std::size_t at, std::size_t n);

// True when [p, p+n) holds the bytes of `seq`.
bool contains(const char* p, std::size_t n, std::string_view seq);

// Whether the m bytes at p equal the lower-case ASCII needle once ASCII
// capitals are lowered: a byte b stands for needle byte c when b | mask == c,
// the mask being 0x20 under letters (only 'A' and 'a' give 'a') and 0 else.
bool folded_equal(const char* p, const char* needle, const char* mask, std::size_t m);

// Offset of the first place in [p, p+n) that holds the lower-case ASCII
// needle in any letter case; n when there is none. Sixteen places are tried
// at once on their first and last byte before the whole needle is compared.
std::size_t find_folded(const char* p, std::size_t n, const std::string& needle, const std::string& mask);

bool all_ascii(const char* p, std::size_t n);

}  // namespace halvane
