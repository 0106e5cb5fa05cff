// Reasoning models write their reasoning before the answer, between
// "<think>" and "</think>". ThinkSplitter parts a streamed text into the two
// as it arrives (a tag split over pieces is held back until it is whole);
// split_think does the same for a whole text. Only a "<think>" that opens the
// text (after blanks) counts: a tag in the middle of an answer is the answer's.
#pragma once

#include <string>
#include <string_view>

namespace halvane {

struct ThinkParts {
  std::string answer;
  std::string reasoning;
};

class ThinkSplitter {
 public:
  // The parts of `piece` that are known by now.
  ThinkParts feed(std::string_view piece);
  // Whatever was held back, at the end of the text (an unclosed reasoning
  // stays reasoning).
  ThinkParts finish();

 private:
  enum class State { start, thinking, after_think, answer };
  void take(std::string_view text, ThinkParts& out);
  State state_ = State::start;
  std::string held_;
};

ThinkParts split_think(std::string_view text);

}  // namespace halvane
