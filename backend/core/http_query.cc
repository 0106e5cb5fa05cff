/*
 * Turns a raw request target and body text into a path, a Query and a checked JSON object.
 * split_request_target cuts the target and hands the part after "?" to Query::parse, which runs
 * percent_decode on each key and value it keeps; lookups then search those pairs in order.
 * parse_json_body stands apart and reports bad input as AppError 400.
 */
#include "core/http_query.h"

#include "common/hex.h"
#include "core/app_error.h"
#include "core/text.h"

namespace halvane {

// Decoded characters are not looked at again: "%2B" gives "+", not a blank, and "%2541" gives
// "%41". A "%" without two hex digits after it stays as it is.
std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Invalid UTF-8 from decoded escapes is replaced, as a text decoder would.
  return utf8_repair(out);
}

// Splits before decoding, so an encoded "&" or "=" (%26, %3D) stays inside its key or value.
Query Query::parse(std::string_view qs, bool keep_empty) {
  Query q;
  std::size_t start = 0;
  // For the last part amp is qs.size(), so start becomes size + 1 and the loop ends.
  while (start <= qs.size()) {
    std::size_t amp = qs.find('&', start);
    if (amp == std::string_view::npos) amp = qs.size();
    std::string_view part = qs.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (keep_empty) q.items_.emplace_back(percent_decode(part, true), "");
      continue;
    }
    std::string value = percent_decode(part.substr(eq + 1), true);
    if (value.empty() && !keep_empty) continue;
    q.items_.emplace_back(percent_decode(part.substr(0, eq), true), std::move(value));
  }
  return q;
}

RequestTarget split_request_target(std::string_view target, std::string_view method) {
  std::size_t q = target.find('?');
  RequestTarget out;
  // The path stays percent-encoded; without a "?" q is npos and substr takes the whole target.
  out.path = std::string(target.substr(0, q));
  std::string_view qs = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  out.query = Query::parse(qs, method == "DELETE");
  return out;
}

std::optional<std::string> Query::get(std::string_view key) const {
  for (const auto& [k, v] : items_)
    if (k == key) return v;
  return std::nullopt;
}

std::string Query::get_or(std::string_view key, std::string fallback) const {
  auto v = get(key);
  // A key kept with an empty value gives "", not the fallback.
  return v ? *v : fallback;
}

Json parse_json_body(std::string_view raw) {
  if (raw.empty()) raw = "{}";
  if (!utf8_valid(raw)) throw AppError("Request body is not valid UTF-8", 400);
  // A byte-order mark is itself valid UTF-8, so the check above lets it through.
  if (raw.rfind("\xEF\xBB\xBF", 0) == 0)
    throw AppError("Invalid JSON body: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)", 400);
  Json parsed;
  try {
    parsed = json_parse(raw);
  } catch (const JsonSyntaxError& e) {
    throw AppError(std::string("Invalid JSON body: ") + e.what(), 400);
  }
  if (!parsed.is_object()) throw AppError("JSON body must be an object", 400);
  return parsed;
}

}  // namespace halvane
