/*
 * Parts text into reasoning and answer with a small state machine that moves only forward: start,
 * thinking, after_think, answer. Text that cannot be assigned yet waits in held_ between calls of
 * feed, so finish must be called last to get it out. A splitter serves one text, since nothing
 * sets its state back.
 */
#include "model/think_tags.h"

#include <algorithm>

namespace halvane {

namespace {

constexpr std::string_view OPEN = "<think>";
constexpr std::string_view CLOSE = "</think>";

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the longest end of `text` that begins `tag` (a tag that may
// still be completed by the next piece).
std::size_t partial_tag_at_end(std::string_view text, std::string_view tag) {
  // A whole tag is left out of the search, as the caller has already looked for one.
  for (std::size_t n = std::min(text.size(), tag.size() - 1); n > 0; --n)
    if (text.substr(text.size() - n) == tag.substr(0, n)) return n;
  return 0;
}

}  // namespace

void ThinkSplitter::take(std::string_view text, ThinkParts& out) {
  while (!text.empty()) {
    switch (state_) {
      case State::start: {
        held_.append(text);
        text = {};
        std::string_view seen = held_;
        while (!seen.empty() && blank(seen.front())) seen.remove_prefix(1);
        if (seen.empty()) return;
        if (seen.size() < OPEN.size() && OPEN.substr(0, seen.size()) == seen) return;  // "<thi" so far
        if (seen.substr(0, OPEN.size()) == OPEN) {
          // Copied because `seen` points into held_, which is cleared next.
          std::string rest(seen.substr(OPEN.size()));
          held_.clear();
          state_ = State::thinking;
          text = {};
          take(rest, out);
          return;
        }
        // held_ is added, not `seen`, so blanks before a plain answer are kept.
        out.answer += held_;
        held_.clear();
        state_ = State::answer;
        return;
      }
      case State::thinking: {
        held_.append(text);
        text = {};
        std::size_t close = held_.find(CLOSE);
        if (close != std::string::npos) {
          out.reasoning += held_.substr(0, close);
          std::string rest = held_.substr(close + CLOSE.size());
          held_.clear();
          state_ = State::after_think;
          take(rest, out);
          return;
        }
        // After "<think>a</th", held_ is "a</th": four characters stay and "a" goes out. With
        // "ink>b" the tag is complete and "b" is answer.
        std::size_t keep = partial_tag_at_end(held_, CLOSE);
        out.reasoning += held_.substr(0, held_.size() - keep);
        held_.erase(0, held_.size() - keep);
        return;
      }
      case State::after_think: {
        // The blank lines between the reasoning and the answer are neither's.
        while (!text.empty() && blank(text.front())) text.remove_prefix(1);
        if (text.empty()) return;
        state_ = State::answer;
        // Leaves the switch only; the loop then handles the remaining text as answer.
        break;
      }
      case State::answer:
        out.answer.append(text);
        return;
    }
  }
}

ThinkParts ThinkSplitter::feed(std::string_view piece) {
  ThinkParts out;
  take(piece, out);
  return out;
}

ThinkParts ThinkSplitter::finish() {
  ThinkParts out;
  // In the start state the held text, such as a lone "<thi", turns out to be answer.
  if (state_ == State::thinking)
    out.reasoning = std::move(held_);
  else
    out.answer = std::move(held_);
  held_.clear();
  return out;
}

ThinkParts split_think(std::string_view text) {
  ThinkSplitter splitter;
  ThinkParts out = splitter.feed(text);
  ThinkParts rest = splitter.finish();
  out.answer += rest.answer;
  out.reasoning += rest.reasoning;
  return out;
}

}  // namespace halvane
