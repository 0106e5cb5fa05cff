#include "agent/running_turns.h"

#include <map>
#include <mutex>

#include "core/app_error.h"

namespace halvane {

namespace {

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<std::atomic<bool>>>& turns() {
  static std::map<std::string, std::shared_ptr<std::atomic<bool>>> map;
  return map;
}

// User ids are sanitised and chat ids checked: neither holds a NUL.
std::string key_of(const std::string& user, const std::string& chat_id) {
  std::string key = user;
  key += '\0';
  key += chat_id;
  return key;
}

}  // namespace

RunningTurn::RunningTurn(std::string user, std::string chat_id)
    : key_(key_of(user, chat_id)), stop_(std::make_shared<std::atomic<bool>>(false)) {
  std::lock_guard lock(g_mutex);
  if (!turns().emplace(key_, stop_).second)
    throw AppError("В этом чате ещё пишется ответ. Дождитесь его конца или остановите его.", 409);
}

RunningTurn::~RunningTurn() {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_);
  if (it != turns().end() && it->second == stop_) turns().erase(it);
}

bool turn_running(const std::string& user, const std::string& chat_id) {
  std::lock_guard lock(g_mutex);
  return turns().count(key_of(user, chat_id)) > 0;
}

bool request_turn_stop(const std::string& user, const std::string& chat_id) {
  std::lock_guard lock(g_mutex);
  auto it = turns().find(key_of(user, chat_id));
  if (it == turns().end()) return false;
  it->second->store(true);
  return true;
}

}  // namespace halvane
