/*
 * Compiles a wildcard pattern into tokens once and then matches texts against them. Pattern and
 * text both pass through decode_code_points and fold, so they are compared character by character
 * in the same form. The constructor fills the token list and matches only reads it, so one pattern
 * can be used for many texts.
 */
#include "workspace/glob_match.h"

#include <utf8proc.h>

#include "common/utf8.h"
#include "workspace/text_codec.h"

namespace halvane {

std::u32string decode_code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char32_t>(c);
      ++i;
      continue;
    }
    Utf8Char ch = utf8_decode(text, i);
    if (!ch.length) {  // an invalid byte stands for itself, apart from every character
      // Byte 0xFF becomes U+DCFF, so "?" can take a single invalid byte.
      out += static_cast<char32_t>(0xDC00 + c);
      ++i;
      continue;
    }
    out += ch.code_point;
    i += ch.length;
  }
  return out;
}

namespace {

char32_t fold(char32_t c) {
#ifdef _WIN32
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
#else
  return c;
#endif
}

}  // namespace

GlobPattern::GlobPattern(std::string_view pattern) {
  std::u32string p = decode_code_points(pattern);
  std::size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      // Runs of stars collapse into one, since a second star adds nothing.
      if (tokens_.empty() || tokens_.back().kind != Token::Star) tokens_.emplace_back(Token::Star);
    } else if (c == U'?') {
      tokens_.emplace_back(Token::Any);
    } else if (c == U'[') {
      // The set runs to the next "]"; a "]" right after "[" or "[!" belongs
      // to the set. Without a closing "]" the "[" is a plain character.
      std::size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      // Only "[" is consumed here; in "[ab" the "a" and "b" are then read as tokens of their own.
      if (j >= n) {
        Token t(Token::Literal);
        t.ch = fold(U'[');
        tokens_.push_back(t);
        continue;
      }
      Token t(Token::Set);
      std::size_t k = i;
      if (p[k] == U'!') {
        t.negated = true;
        ++k;
      }
      while (k < j) {
        // A "-" forms a range only with a character after it inside the set: "[a-z]" is a range,
        // while "[a-]" holds "a" and "-".
        if (k + 2 < j && p[k + 1] == U'-') {
          t.ranges.emplace_back(fold(p[k]), fold(p[k + 2]));
          k += 3;
        } else {
          t.ranges.emplace_back(fold(p[k]), fold(p[k]));
          ++k;
        }
      }
      tokens_.push_back(std::move(t));
      i = j + 1;
    } else {
      Token t(Token::Literal);
      t.ch = fold(c);
      tokens_.push_back(t);
    }
  }
}

// Expects c to be folded already, as the tokens are.
bool GlobPattern::token_matches(const Token& t, char32_t c) const {
  switch (t.kind) {
    case Token::Literal:
      return t.ch == c;
    case Token::Any:
      return true;
    case Token::Set: {
      bool in = false;
      for (const auto& [lo, hi] : t.ranges)
        if (lo <= c && c <= hi) {
          in = true;
          break;
        }
      return in != t.negated;
    }
    case Token::Star:
      break;
  }
  return false;
}

bool GlobPattern::matches(std::string_view text_utf8) const {
  std::u32string text = decode_code_points(text_utf8);
  for (auto& c : text) c = fold(c);
  // Every token but "*" takes exactly one character, so one remembered star
  // position is enough for backtracking.
  std::size_t ti = 0, si = 0;
  std::size_t star_t = std::u32string::npos, star_s = 0;
  while (si < text.size()) {
    if (ti < tokens_.size() && tokens_[ti].kind == Token::Star) {
      // The star first takes nothing; the position is kept so that it can grow later.
      star_t = ti++;
      star_s = si;
    } else if (ti < tokens_.size() && token_matches(tokens_[ti], text[si])) {
      ++ti;
      ++si;
    } else if (star_t != std::u32string::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. With
      // "*.cc" on "a.c.cc", the try at index 1 fails at index 3, the star grows to cover "a.c",
      // and the rest matches.
      ti = star_t + 1;
      si = ++star_s;
    } else {
      return false;
    }
  }
  while (ti < tokens_.size() && tokens_[ti].kind == Token::Star) ++ti;
  // The text is used up, so any token left other than a star means no match.
  return ti == tokens_.size();
}

}  // namespace halvane
