#include "agent/turn_figures.h"

#include <algorithm>
#include <cmath>

namespace halvane {

namespace {

// The least streaming a tokens-per-second figure is given for.
constexpr std::int64_t MIN_RATE_INTERVALS = 5;
constexpr double MIN_RATE_SECONDS = 0.2;

}  // namespace

void TurnFigures::note_pieces(std::int64_t n) {
  n = std::max<std::int64_t>(1, n);
  auto now = std::chrono::steady_clock::now();
  if (in_step_) streaming_seconds_ += std::chrono::duration<double>(now - last_piece_).count();
  intervals_ += in_step_ ? n : n - 1;
  in_step_ = true;
  last_piece_ = now;
  pieces_ += n;
}

Json TurnFigures::to_json() const {
  Json out = Json::object();
  out["tokens"] = pieces_;
  out["seconds"] = std::round(streaming_seconds_ * 100) / 100;
  // A handful of pieces that arrived together says nothing about speed.
  bool measurable = intervals_ >= MIN_RATE_INTERVALS && streaming_seconds_ >= MIN_RATE_SECONDS;
  out["tokens_per_second"] = measurable ? Json(std::round(intervals_ / streaming_seconds_ * 10) / 10) : Json();
  out["context_tokens"] = context_tokens_;
  out["context_length"] = context_length_ ? Json(*context_length_) : Json();
  out["estimated"] = true;
  return out;
}

}  // namespace halvane
