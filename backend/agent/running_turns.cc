/*
 * Keeps a registry of running chat turns and lets other threads stop them or answer their
 * questions. A RunningTurn adds its entry on construction and removes it on destruction; in
 * between, the turn publishes a question with ask_approval and then blocks in await_approval.
 * Stops, decisions and shutdown change the shared control under one mutex and signal a condition
 * variable. A second condition variable tells the shutdown wait that a turn has ended.
 */
#include "agent/running_turns.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "core/app_error.h"

namespace halvane {

// Guarded by g_mutex, like the map that holds it.
struct TurnControl {
  // Once set it stays set for the rest of the turn.
  bool stop = false;
  Json pending;                   // the question waited on, or null
  std::optional<bool> decision;   // the answer to `pending`, once given
};

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;  // a stop or a decision arrived
std::condition_variable g_ended;    // a turn ended
bool g_shutdown = false;            // the backend is stopping

std::map<std::string, std::shared_ptr<TurnControl>>& turns() {
  static std::map<std::string, std::shared_ptr<TurnControl>> map;
  return map;
}

// User ids are sanitised, chat ids checked and paths hold no NUL: the
// three parts never run into each other.
std::string key_of(const TurnKey& k) {
  // Without separators, user "ab" with project "c" would give the same key as "a" with "bc".
  std::string key = k.user;
  key += '\0';
  key += k.project;
  key += '\0';
  key += k.chat_id;
  return key;
}

}  // namespace

TurnKey turn_key(const RequestScope& rq, const std::string& chat_id) {
  TurnKey key{rq.user_id(), std::string(), chat_id};
  if (std::optional<fs::path> root = rq.workspace()) {
    std::error_code ec;
    fs::path real = fs::canonical(*root, ec);
    // A folder gone meanwhile keeps the name it was opened by.
    key.project = (ec ? *root : real).string();
  }
  return key;
}

RunningTurn::RunningTurn(const TurnKey& key) : key_(key_of(key)), control_(std::make_shared<TurnControl>()) {
  std::lock_guard lock(g_mutex);
  if (g_shutdown) throw AppError("Сервер останавливается: новый ответ не начат.", 503);
  // emplace leaves an existing entry alone. Throwing here means the destructor never runs for this
  // object, so the refused turn cannot remove the running one's entry.
  if (!turns().emplace(key_, control_).second)
    throw AppError("В этом чате ещё пишется ответ. Дождитесь его конца или остановите его.", 409);
}

RunningTurn::~RunningTurn() {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_);
  if (it != turns().end() && it->second == control_) turns().erase(it);
  g_ended.notify_all();
}

bool RunningTurn::stop_requested() const {
  std::lock_guard lock(g_mutex);
  return control_->stop;
}

void RunningTurn::ask_approval(const Json& question) const {
  std::lock_guard lock(g_mutex);
  control_->pending = question;
  // Clears any earlier answer, so that it cannot be taken as the answer to this question.
  control_->decision.reset();
}

ApprovalOutcome RunningTurn::await_approval(std::chrono::milliseconds limit) const {
  // The wait releases the mutex while it sleeps. The predicate is tested first, so a decision
  // given between ask_approval and this call returns at once.
  std::unique_lock lock(g_mutex);
  TurnControl& c = *control_;
  (void)g_changed.wait_for(lock, limit, [&c] { return c.stop || c.decision.has_value(); });
  // A decision wins over a stop when both have arrived by the time the turn wakes.
  ApprovalOutcome outcome = c.decision ? (*c.decision ? ApprovalOutcome::approved : ApprovalOutcome::declined)
                            : c.stop   ? ApprovalOutcome::stopped
                                       : ApprovalOutcome::timed_out;
  c.pending = Json();
  c.decision.reset();
  return outcome;
}

void request_shutdown() {
  std::lock_guard lock(g_mutex);
  g_shutdown = true;
  for (auto& [key, control] : turns()) control->stop = true;
  // All waiting turns share this condition variable, so all are woken and each tests its own
  // control.
  g_changed.notify_all();
}

bool shutdown_requested() {
  std::lock_guard lock(g_mutex);
  return g_shutdown;
}

bool await_no_running_turns(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(g_mutex);
  return g_ended.wait_until(lock, deadline, [] { return turns().empty(); });
}

bool turn_running(const TurnKey& key) {
  std::lock_guard lock(g_mutex);
  return turns().count(key_of(key)) > 0;
}

bool request_turn_stop(const TurnKey& key) {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_of(key));
  if (it == turns().end()) return false;
  it->second->stop = true;
  g_changed.notify_all();
  return true;
}

Json pending_approval(const TurnKey& key) {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_of(key));
  // An answered question is hidden at once, even before the turn has woken to withdraw it.
  if (it == turns().end() || it->second->decision) return Json();
  return it->second->pending;
}

DecideResult decide_approval(const TurnKey& key, const std::string& id, bool approve) {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_of(key));
  if (it == turns().end()) return DecideResult::nothing_pending;
  TurnControl& c = *it->second;
  // Refusing after a first decision or a stop means two pages answering the same question cannot
  // overwrite each other.
  if (!c.pending.is_object() || c.decision || c.stop) return DecideResult::nothing_pending;
  if (json_member_text(c.pending, "id") != id) return DecideResult::unknown_id;
  c.decision = approve;
  g_changed.notify_all();
  return DecideResult::decided;
}

}  // namespace halvane
