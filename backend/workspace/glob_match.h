// Shell wildcard patterns as the search tool uses them: "*" matches any run
// of characters ("/" and a leading dot included), "?" one character, "[...]"
// one character of a set ("[!...]" one outside it); braces are plain text.
// The whole text must match. Letter case counts except on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);
  bool matches(std::string_view text) const;

 private:
  struct Token {
    enum Kind { Literal, Any, Star, Set };
    explicit Token(Kind k) : kind(k) {}
    Kind kind;
    char32_t ch = 0;                                // Literal
    bool negated = false;                           // Set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set
  };
  bool token_matches(const Token& t, char32_t c) const;
  std::vector<Token> tokens_;
};

// Code points of UTF-8 text; an invalid byte b stands for U+DC00 + b.
std::u32string decode_code_points(std::string_view text);

}  // namespace halvane
