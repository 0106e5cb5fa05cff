#include "workspace/text_scan.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstdint>
#include <cstring>

namespace halvane {

// Copies n bytes with ASCII capitals in lower case, eight at a time; returns
// the bitwise or of all bytes (at least 0x80 when any is not ASCII).
unsigned char ascii_lower_copy(const char* in, std::size_t n, char* out) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
  std::uint64_t acc = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    acc |= w;
    std::uint64_t low7 = w & ~high;
    std::uint64_t ge_a = low7 + ones * (0x80 - 'A');      // high bit: byte >= 'A'
    std::uint64_t gt_z = low7 + ones * (0x80 - 'Z' - 1);  // high bit: byte > 'Z'
    std::uint64_t upper = ge_a & ~gt_z & ~w & high;        // ASCII 'A'..'Z'
    w |= upper >> 2;                                       // 0x80 >> 2 is the case bit
    std::memcpy(out + i, &w, 8);
  }
  unsigned char tail = 0;
  for (; i < n; ++i) {
    char c = in[i];
    tail |= static_cast<unsigned char>(c);
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::uint64_t folded = acc | (acc >> 32);
  folded |= folded >> 16;
  folded |= folded >> 8;
  return static_cast<unsigned char>(folded) | tail;
}

// True when any byte of [p, p+n) is not ASCII.
bool has_non_ascii(const char* p, std::size_t n) {
  std::size_t i = 0;
#ifdef __SSE2__
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) return true;
  }
#endif
  unsigned char acc = 0;
  for (; i < n; ++i) acc |= static_cast<unsigned char>(p[i]);
  return acc >= 0x80;
}

// Line ends in [p, p+n) when the text has no CR: LF bytes, sixteen at a time.
std::size_t count_lf(const char* p, std::size_t n) {
  std::size_t count = 0, i = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n'), zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    // Byte counters take at most 255 rounds before they are summed.
    std::size_t stop = std::min(n - (n - i) % 16, i + 255 * 16);
    __m128i acc = zero;
    for (; i < stop; i += 16)
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lf));
    __m128i sums = _mm_sad_epu8(acc, zero);
    count += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

bool is_terminator(char c) { return c == '\n' || c == '\r'; }

// Line ends in [p, p+n): LF, CR LF (counted once) and lone CR.
std::size_t count_line_ends(const char* p, std::size_t n, bool has_cr) {
  if (!has_cr) return count_lf(p, n);
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '\n') {
      ++count;
    } else if (p[i] == '\r') {
      if (!(i + 1 < n && p[i + 1] == '\n')) ++count;
    }
  }
  return count;
}

// End of the line that starts at `from` (the index of its line end, or n).
std::size_t line_end(const char* p, std::size_t from, std::size_t n, bool has_cr) {
  if (!has_cr) {
    const void* hit = std::memchr(p + from, '\n', n - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : n;
  }
  for (std::size_t i = from; i < n; ++i)
    if (is_terminator(p[i])) return i;
  return n;
}

// Start of the line that holds p[at], no earlier than `from`.
std::size_t line_start(const char* p, std::size_t from, std::size_t at, bool has_cr) {
  if (!has_cr) {
    const void* hit = ::memrchr(p + from, '\n', at - from);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) + 1 : from;
  }
  for (std::size_t i = at; i > from; --i)
    if (is_terminator(p[i - 1])) return i;
  return from;
}

std::size_t terminator_width(const char* p, std::size_t at, std::size_t n) {
  if (at >= n) return 0;
  return (p[at] == '\r' && at + 1 < n && p[at + 1] == '\n') ? 2 : 1;
}

// True when [p, p+n) holds the bytes of `seq`.
bool contains(const char* p, std::size_t n, std::string_view seq) {
  const char* end = p + n;
  while (static_cast<std::size_t>(end - p) >= seq.size()) {
    const void* lead = std::memchr(p, seq[0], static_cast<std::size_t>(end - p) - seq.size() + 1);
    if (!lead) return false;
    p = static_cast<const char*>(lead);
    if (std::memcmp(p, seq.data(), seq.size()) == 0) return true;
    ++p;
  }
  return false;
}

// Whether the m bytes at p equal the lower-case ASCII needle once ASCII
// capitals are lowered: a byte b stands for needle byte c when b | mask == c,
// the mask being 0x20 under letters (only 'A' and 'a' give 'a') and 0 else.
bool folded_equal(const char* p, const char* needle, const char* mask, std::size_t m) {
  std::size_t i = 0;
  for (; i + 8 <= m; i += 8) {
    std::uint64_t w, nw, mw;
    std::memcpy(&w, p + i, 8);
    std::memcpy(&nw, needle + i, 8);
    std::memcpy(&mw, mask + i, 8);
    if ((w | mw) != nw) return false;
  }
  for (; i < m; ++i)
    if ((p[i] | mask[i]) != needle[i]) return false;
  return true;
}

// Offset of the first place in [p, p+n) that holds the lower-case ASCII
// needle in any letter case; n when there is none. Sixteen places are tried
// at once on their first and last byte before the whole needle is compared.
std::size_t find_folded(const char* p, std::size_t n, const std::string& needle, const std::string& mask) {
  const std::size_t m = needle.size();
  if (m == 0 || n < m) return n;
  const char* nd = needle.data();
  const char* mk = mask.data();
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i first = _mm_set1_epi8(nd[0]), first_mask = _mm_set1_epi8(mk[0]);
  const __m128i last = _mm_set1_epi8(nd[m - 1]), last_mask = _mm_set1_epi8(mk[m - 1]);
  for (; i + m - 1 + 16 <= n; i += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + m - 1));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, first_mask), first),
                                _mm_cmpeq_epi8(_mm_or_si128(b, last_mask), last));
    unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(hit));
    while (bits) {
      std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(bits));
      if (folded_equal(p + at, nd, mk, m)) return at;
      bits &= bits - 1;
    }
  }
#endif
  for (; i + m <= n; ++i)
    if ((p[i] | mk[0]) == nd[0] && folded_equal(p + i, nd, mk, m)) return i;
  return n;
}

bool all_ascii(const char* p, std::size_t n) { return !has_non_ascii(p, n); }

}  // namespace halvane
