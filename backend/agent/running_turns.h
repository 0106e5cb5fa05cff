// The streamed chat turns running now, one at most per user and chat. A
// second turn on a chat whose answer is still being written is refused
// (its save at the end would overwrite the other's), a chat opened again
// (after a reload) can tell that its answer is still coming, and the user's
// Stop reaches the turn from another request. A turn may also wait for the
// user's decision on one step (an approval): the question is kept here so
// that a page opened later can show it, and the decision, posted by another
// request, wakes the turn. Kept in memory only: a turn ends with the backend.
//
// Thread safety: the turn runs on its request's thread while Stop, the
// decision and the chat's reopening come on others; every entry is guarded
// by one mutex, and the turn waits on a condition variable.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"

namespace halvane {

// Thrown inside a turn when the user asked it to stop.
struct TurnStopRequested {};

// How a wait for the user's decision ended.
enum class ApprovalOutcome { approved, declined, timed_out, stopped };

struct TurnControl;  // the shared state of one running turn

// A turn's entry, held for as long as the turn runs.
class RunningTurn {
 public:
  // AppError 409 when the chat already has a running turn.
  RunningTurn(std::string user, std::string chat_id);
  ~RunningTurn();
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;

  bool stop_requested() const;

  // Keeps `question` (an object with a text "id") as the turn's pending
  // approval, to be decided from now on (also before the turn waits).
  void ask_approval(const Json& question) const;
  // Waits until the user decides the pending question, asks the turn to
  // stop, or `limit` passes. The question is withdrawn whatever the outcome.
  ApprovalOutcome await_approval(std::chrono::milliseconds limit) const;

 private:
  std::string key_;
  std::shared_ptr<TurnControl> control_;
};

// Whether the user's chat has a turn running now.
bool turn_running(const std::string& user, const std::string& chat_id);
// Asks the user's running turn of the chat to stop; false when none runs.
bool request_turn_stop(const std::string& user, const std::string& chat_id);

// The question the user's running turn of the chat waits on, or null.
Json pending_approval(const std::string& user, const std::string& chat_id);

enum class DecideResult { decided, nothing_pending, unknown_id };
// Decides the pending approval `id` of the user's chat. A question is decided
// once: after that (or when the turn no longer waits) `nothing_pending`; a
// question other than the pending one is `unknown_id`.
DecideResult decide_approval(const std::string& user, const std::string& chat_id, const std::string& id,
                             bool approve);

}  // namespace halvane
