// The streamed chat turns running now, one at most per user, project and
// chat (two projects may hold chats of the same id: a cloned repository can
// ship a chat with any id, so a stop or a decision for a chat of one
// project never reaches a turn of another). A
// second turn on a chat whose answer is still being written is refused
// (its save at the end would overwrite the other's), a chat opened again
// (after a reload) can tell that its answer is still coming, and the user's
// Stop reaches the turn from another request. A turn may also wait for the
// user's decision on one step (an approval): the question is kept here so
// that a page opened later can show it, and the decision, posted by another
// request, wakes the turn. Kept in memory only: a turn ends with the backend.
// When the backend stops, every running turn is asked to stop (it saves what
// it has, marked "interrupted") and the stop waits, bounded, for them to end.
//
// Thread safety: the turn runs on its request's thread while Stop, the
// decision and the chat's reopening come on others; every entry is guarded
// by one mutex, and the turn waits on a condition variable.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

// Whose turn an entry is: the user, the project's real path (empty for the
// chats kept without a project) and the chat's id.
struct TurnKey {
  std::string user, project, chat_id;
};

// The key of the chat `chat_id` of the request's user and project (the
// request's project resolved to its real path, so two spellings of one
// folder name one project).
TurnKey turn_key(const RequestScope& rq, const std::string& chat_id);

// Thrown inside a turn when the user asked it to stop.
struct TurnStopRequested {};

// How a wait for the user's decision ended.
enum class ApprovalOutcome { approved, declined, timed_out, stopped };

struct TurnControl;  // the shared state of one running turn

// A turn's entry, held for as long as the turn runs.
class RunningTurn {
 public:
  // AppError 409 when the chat already has a running turn, 503 once the
  // backend is stopping.
  explicit RunningTurn(const TurnKey& key);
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

// The backend is stopping: every running turn is asked to stop (one that
// waits for a decision wakes with `stopped`) and no new turn starts.
void request_shutdown();
// Whether request_shutdown() was called.
bool shutdown_requested();
// Waits until no turn runs, or until `deadline`; true when none runs.
bool await_no_running_turns(std::chrono::steady_clock::time_point deadline);

// Whether the chat has a turn running now.
bool turn_running(const TurnKey& key);
// Asks the running turn of the chat to stop; false when none runs.
bool request_turn_stop(const TurnKey& key);

// The question the running turn of the chat waits on, or null.
Json pending_approval(const TurnKey& key);

enum class DecideResult { decided, nothing_pending, unknown_id };
// Decides the pending approval `id` of the chat. A question is decided
// once: after that (or when the turn no longer waits) `nothing_pending`; a
// question other than the pending one is `unknown_id`.
DecideResult decide_approval(const TurnKey& key, const std::string& id, bool approve);

}  // namespace halvane
