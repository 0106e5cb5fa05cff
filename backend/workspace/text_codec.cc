/*
 * Works through text from front to back, copying what needs no change and rewriting or cutting at
 * the rest. No state is kept between calls. The lines from split_text_lines are views into its
 * input, which must outlive them, while the other functions return strings of their own. Lowering
 * can change byte lengths, so an offset in lowered text need not fit the original.
 */
#include "workspace/text_codec.h"

#include <cstring>

#include <utf8proc.h>

#include "common/utf8.h"

namespace halvane {

namespace {

void append_utf8(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace

std::string unify_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  return out;
}

std::string unify_line_ends(std::string&& text) {
  // Without a CR the buffer is moved out, at the cost of one scan and no copy.
  if (!std::memchr(text.data(), '\r', text.size())) return std::move(text);
  return unify_line_ends(std::string_view(text));
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      ++i;
      continue;
    }
    Utf8Char ch = utf8_decode(text, i);
    // Stepping one byte keeps the loop advancing and lets decoding resume right after the bad
    // byte.
    if (!ch.length) {  // not valid UTF-8: keep the byte
      out += text[i++];
      continue;
    }
    i += ch.length;
    auto cp = static_cast<utf8proc_int32_t>(ch.code_point);
    // utf8proc_tolower maps one code point to one, so this two-code-point result is written by
    // hand.
    if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
      out += "i\xCC\x87";
      continue;
    }
    append_utf8(out, utf8proc_tolower(cp));
  }
  return out;
}

std::vector<std::string_view> split_text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0, i = 0;
  auto end_line = [&](std::size_t at, std::size_t width) {
    lines.push_back(text.substr(start, at - start));
    start = at + width;
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      std::size_t w = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      end_line(i, w);
      i += w;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      end_line(i, 2);
      i += 2;
    } else if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      end_line(i, 3);
      i += 3;
    } else {
      ++i;
    }
  }
  // For "a\n\nb\n" the loop yields "a", "" and "b" and leaves start at 5, the size, so no fourth
  // line is added.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The check covers the whole text, so one invalid byte limits lowering to ASCII everywhere.
std::string lower_any(std::string_view text) { return utf8_valid(text) ? unicode_lower(text) : ascii_lower(text); }

}  // namespace halvane
