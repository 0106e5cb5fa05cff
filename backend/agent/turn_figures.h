// The figures shown under a streamed answer: pieces streamed (each piece of
// an Ollama stream is one token, so they count as tokens, marked as an
// estimate), the time spent streaming them (between a step's first and last
// piece, so tool runs do not count), and how full the context was when the
// last request was sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/json.h"

namespace halvane {

class TurnFigures {
 public:
  // `n` pieces that arrived together.
  void note_pieces(std::int64_t n);
  // The running step ended: the time until the next piece does not count.
  void end_step() { in_step_ = false; }
  void set_context(std::int64_t tokens, std::optional<std::int64_t> length) {
    context_tokens_ = tokens;
    context_length_ = length;
  }
  std::int64_t context_tokens() const { return context_tokens_; }
  const std::optional<std::int64_t>& context_length() const { return context_length_; }
  // {tokens, seconds, tokens_per_second (null when too little streamed to
  // say), context_tokens, context_length, estimated: true}.
  Json to_json() const;

 private:
  std::int64_t pieces_ = 0;
  std::int64_t intervals_ = 0;
  double streaming_seconds_ = 0;
  bool in_step_ = false;
  std::chrono::steady_clock::time_point last_piece_;
  std::int64_t context_tokens_ = 0;
  std::optional<std::int64_t> context_length_;
};

}  // namespace halvane
