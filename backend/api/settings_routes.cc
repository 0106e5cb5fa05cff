/*
 * Reports and changes the settings that the backend runs with. The configuration and health
 * answers are assembled from shared key groups, while the settings routes answer with
 * public_settings, which tells whether keys are set but not what they are. An address from a
 * request passes through chosen_server_url before it is saved or probed, so both routes accept and
 * refuse the same input.
 */
#include "api/settings_routes.h"

#include "model/model_client.h"
#include "core/app_version.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/text.h"
#include "common/url.h"
#include "workspace/projects.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

constexpr double HEALTH_PROBE_SECONDS = 5;

// A model server address from a request: normalised, or "" when `may_be_empty`
// and the text is empty or blank; anything else is refused with 400.
std::string chosen_server_url(const Json& value, bool may_be_empty) {
  // Null counts as empty text and goes on to the checks below; a number, a list or an object is
  // refused here.
  if (!value.is_string() && !value.is_null())
    throw AppError("Адрес сервера моделей должен быть строкой, например http://127.0.0.1:11434.", 400);
  std::string text = value.is_string() ? value.get<std::string>() : std::string();
  if (trim(text).empty() && may_be_empty) return "";
  if (auto url = normalized_server_url(text)) return *url;
  // The echoed input is cut at 200 bytes, which can split a multi-byte character such as a
  // Cyrillic letter; utf8_repair runs on the cut text so the message stays valid UTF-8.
  throw AppError("«" + utf8_repair(text.substr(0, 200)) +
                     "» — не адрес сервера моделей. Укажите адрес вида http://127.0.0.1:11434 "
                     "или https://сервер/путь (без пробелов, логина и параметров).",
                 400);
}

}  // namespace

Json public_settings() {
  const Settings& s = settings();
  Json out = Json::object();
  out["endpoint"] = model_server_url();
  out["endpoint_source"] = model_server_chosen() ? "app" : s.start_ollama_base_url_source;
  out["start_endpoint"] = s.start_ollama_base_url;
  out["local_endpoint"] = s.local_ollama_url;
  out["model_api_key_configured"] = !trim(model_api_key()).empty();
  out["requires_model_api_key"] = model_endpoint_requires_api_key();
  out["web_search_enabled"] = !s.search_api_key.empty();
  out["update_manifest_url"] = s.update_manifest_url;
  return out;
}

void add_project_keys(const RequestScope& rq, Json& out) {
  auto root = rq.workspace();
  out["project_name"] = project_name(rq);
  // With no project open the key is still there, holding an empty string.
  out["workspace"] = root ? root->string() : std::string();
  out["project"] = project_summary(rq);
}

void add_setup_keys(const RequestScope& rq, Json& out) {
  const Settings& s = settings();
  out["default_model"] = s.default_model;
  out["vision_model"] = s.vision_model;
  out["web_search_enabled"] = !s.search_api_key.empty();
  out["app_version"] = app_version();
  out["update_manifest_url"] = s.update_manifest_url;
  out["ollama_base_url"] = model_server_url();
  out["model_api_key_configured"] = !model_api_key().empty();
  out["requires_model_api_key"] = model_endpoint_requires_api_key();
  out["allow_commands"] = rq.commands_allowed();
  out["full_access"] = rq.full_access();
}

Json get_health(const RequestScope& rq) {
  Json out = Json::object();
  add_project_keys(rq, out);
  add_setup_keys(rq, out);
  out["server_time"] = now_iso();
  // A failed probe does not fail the health request: the exception's text goes into "ollama"
  // beside ok false, and the other keys are sent as usual.
  Json probe = Json::object({{"ok", false}});
  try {
    Json version = ollama_request_json("/api/version", std::nullopt, HEALTH_PROBE_SECONDS);
    probe = Json::object();
    probe["ok"] = true;
    // A reply without a version still counts as ok, with version null.
    probe["version"] = version.is_object() && version.contains("version") ? version["version"] : Json(nullptr);
  } catch (const std::exception& e) {
    probe = Json::object();
    probe["ok"] = false;
    probe["error"] = e.what();
  }
  out["ollama"] = std::move(probe);
  return out;
}

void get_health_route(Handler& h, RequestScope& rq) { h.send_json(get_health(rq)); }

void get_settings_route(Handler& h) { h.send_json(public_settings()); }

void post_settings_route(Handler& h) {
  const Json& body = h.body();
  // The address is checked before anything is written: a bad one changes
  // neither the key nor the address.
  std::optional<std::string> address;
  // An absent key leaves address at nullopt and the saved choice untouched; a blank one gives "",
  // which is still passed on to be saved.
  if (body.contains("ollama_base_url")) address = chosen_server_url(body["ollama_base_url"], true);
  std::string key = body.contains("model_api_key") ? trim(json_text(body["model_api_key"])) : "";
  bool clear = body.contains("clear_model_api_key") && json_truthy(body["clear_model_api_key"]);
  update_app_settings(key, clear);
  if (address) save_model_server_choice(*address);
  // Built after both writes, so the answer is read from the settings as they stand after the
  // change.
  h.send_json(public_settings());
}

// Saves nothing itself: it probes the address in the body, or the one in use when that is absent
// or blank.
void post_settings_check_route(Handler& h) {
  const Json& body = h.body();
  std::string address;
  if (body.contains("ollama_base_url")) address = chosen_server_url(body["ollama_base_url"], true);
  h.send_json(probe_model_server(address.empty() ? model_server_url() : address));
}

}  // namespace halvane
