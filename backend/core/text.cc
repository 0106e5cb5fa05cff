/*
 * Counts, cuts, trims and quotes UTF-8 text by code point, and draws random bytes from the kernel.
 * The text functions walk the bytes with the decoders of common/utf8.h, and a malformed byte
 * stalls no loop: it is counted or copied singly, ends the trimming, or is repaired beforehand.
 * truncate builds on utf8_length and utf8_prefix, while trim and collapse_whitespace share
 * is_space_cp.
 */
#include "core/text.h"

#include <sys/random.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "core/digest.h"
#include "core/settings.h"

namespace halvane {

std::size_t utf8_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) { ++i; continue; }
    std::size_t n = utf8_sequence_length(text, i);
    // A length of 0 marks an invalid byte; stepping over it by one keeps the loop from hanging.
    // The letter a, a two-byte letter and a stray 0xFF give 3.
    i += n ? n : 1;
  }
  return count;
}

std::string utf8_prefix(std::string_view text, std::size_t limit) {
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < limit) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n = c < 0x80 ? 1 : utf8_sequence_length(text, i);
    i += n ? n : 1;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string truncate(std::string_view text, std::size_t limit) {
  std::size_t total = utf8_length(text);
  if (total <= limit) return std::string(text);
  std::string out = utf8_prefix(text, limit);
  // The number is the code points left out: 25 with a limit of 10 give "[truncated 15 chars]". The
  // note comes on top of limit, so the result is longer than limit.
  out += "\n\n[truncated " + std::to_string(total - limit) + " chars]";
  return out;
}

std::string truncate(std::string_view text) {
  return truncate(text, static_cast<std::size_t>(settings().max_tool_chars));
}

namespace {

bool is_space_cp(char32_t c) {
  auto cp = static_cast<utf8proc_int32_t>(c);
  // These are control characters by Unicode category, so the category test below would miss them;
  // that test adds blanks such as U+00A0.
  if (cp == 0x1C || cp == 0x1D || cp == 0x1E || cp == 0x1F || cp == 0x85) return true;
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == ' ') return true;
  auto cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string trim(std::string_view text) {
  // Decode into (offset, code point) pairs only at the edges.
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char ch = utf8_decode(text, begin);
    if (!ch.length || !is_space_cp(ch.code_point)) break;
    begin += ch.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Goes back from the last byte over at most three continuation bytes (10xxxxxx) to where the
    // last character begins. For U+3000, stored as E3 80 80, start ends up at end - 3.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    Utf8Char ch = utf8_decode(text.substr(0, end), start);
    // The decoded character must fill the whole span up to end; stray continuation bytes do not,
    // so trimming stops and keeps them.
    if (ch.length != end - start || !is_space_cp(ch.code_point)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Char ch = utf8_decode(text, i);
    if (ch.length && is_space_cp(ch.code_point)) {
      pending_space = true;
      i += ch.length;
      continue;
    }
    std::size_t len = ch.length ? ch.length : 1;
    // The blank is written only once another character follows and something precedes it, so runs
    // at both ends vanish: " a \n b " gives "a b".
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

namespace {

// Printable as a text display shows it: everything but controls, format,
// surrogate, private-use and unassigned characters and separators other
// than the ordinary blank.
bool printable_cp(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return true;
  }
}

}  // namespace

std::string quoted_form(std::string_view raw) {
  std::string text = utf8_repair(raw);
  bool has_single = text.find('\'') != std::string::npos;
  bool has_double = text.find('"') != std::string::npos;
  char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, n] = utf8_decode(text, i);
    if (!n) {  // cannot happen after the repair; keep the byte as is
      out += text[i++];
      continue;
    }
    std::string_view seq(text.data() + i, n);
    i += n;
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == static_cast<char32_t>(quote)) {
      out += '\\';
      out += quote;
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (printable_cp(cp)) {
      out.append(seq);
    } else {
      char buf[16];
      if (cp < 0x100)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
      else if (cp < 0x10000)
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      else
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out += quote;
  return out;
}

void random_bytes(unsigned char* out, std::size_t size) {
  // The kernel's generator, which OpenSSL's would seed from anyway: asking
  // it spares each process OpenSSL's set-up (its configuration file, its
  // generator tables) on the first temporary file it writes.
  for (std::size_t got = 0; got < size;) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; got keeps the
    // progress and the loop asks for the rest.
    ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("random number generator failed");
    got += static_cast<std::size_t>(n);
  }
}

std::string random_hex(std::size_t bytes) {
  std::string buf(bytes, '\0');
  random_bytes(reinterpret_cast<unsigned char*>(buf.data()), buf.size());
  return hex_lower(buf);
}

}  // namespace halvane
