/*
 * Reads and changes the approval choices inside a state object that the caller supplies. Both
 * approval_asked and with_approval_change go through approval_settings, which turns whatever is
 * stored into a full set of three values, so neither handles missing or malformed entries itself.
 */
#include "agent/approval_settings.h"

#include <string>

#include "agent/tools/registry.h"
#include "core/app_error.h"

namespace halvane {

namespace {

constexpr const char* CATEGORIES[] = {"writes", "commands", "web_search"};
constexpr const char* STATE_KEY = "approvals";

bool is_category(const std::string& key) {
  for (const char* c : CATEGORIES)
    if (key == c) return true;
  return false;
}

}  // namespace

const char* approval_category(std::string_view tool) {
  const ToolSpec* spec = find_tool(tool);
  // An unknown tool gives nullptr just like one without a category, so approval_asked returns
  // false for both.
  return spec ? spec->approval : nullptr;
}

Json approval_settings(const Json& state) {
  Json stored = state.is_object() && state.contains(STATE_KEY) ? state.at(STATE_KEY) : Json();
  Json out = Json::object();
  for (const char* c : CATEGORIES) {
    // Only the exact string "ask" counts; true or "ASK" reads as "allow".
    bool ask = stored.is_object() && stored.contains(c) && stored.at(c) == "ask";
    out[c] = ask ? "ask" : "allow";
  }
  return out;
}

bool approval_asked(const Json& state, std::string_view tool) {
  const char* category = approval_category(tool);
  return category && approval_settings(state)[category] == "ask";
}

Json with_approval_change(const Json& state, const Json& body) {
  if (!body.is_object())
    throw AppError("Ожидался объект JSON с ключами writes, commands или web_search и значениями \"ask\" или \"allow\".",
                   400);
  // Changes collect in this copy, so {"writes": "ask", "other": "ask"} throws without applying
  // writes.
  Json settings = approval_settings(state);
  for (auto it = body.begin(); it != body.end(); ++it) {
    if (!is_category(it.key()))
      throw AppError("Неизвестный вид действий «" + it.key() +
                         "». Укажите writes (запись файлов), commands (команды) или web_search (поиск в интернете).",
                     400);
    const Json& value = it.value();
    if (!value.is_string() || (value != "ask" && value != "allow"))
      throw AppError("Для «" + it.key() + "» подходит только \"ask\" (спрашивать) или \"allow\" (разрешать), а не " +
                         json_dumps(value) + ". Ничего не изменено.",
                     400);
    settings[it.key()] = value;
  }
  // Other keys of the state survive, while "approvals" is replaced whole, dropping unknown entries
  // stored there.
  Json next = state.is_object() ? state : Json::object();
  next[STATE_KEY] = std::move(settings);
  return next;
}

}  // namespace halvane
