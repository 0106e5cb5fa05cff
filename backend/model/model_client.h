// The client of the Ollama-compatible model server: whole and streamed chat
// steps on "/v1/chat/completions" (model/chat_model.h), JSON requests to
// the native "/api/" routes, model listing and download, the API-key headers
// and the mapping of server failures onto AppError. When the endpoint cannot
// be reached at all, the client asks endpoint recovery to bring it back and
// retries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "core/json.h"
#include "model/chat_model.h"

namespace halvane {

inline constexpr const char* INVALID_API_KEY_MESSAGE = "Невалидный API-ключ. Требуется новый ключ в настройках.";

// The live base URL (model_server_url) followed directly by `route`.
std::string ollama_url(std::string_view route = "");

// True unless the base URL's host is empty, "localhost", "::1" or "127.0.0.1":
// of the live address, or of `base`.
bool model_endpoint_requires_api_key();
bool model_endpoint_requires_api_key(std::string_view base);

// AppError 401 when a key is required and the live key is empty or blank.
void require_model_api_key();

// Adds "X-Halvane-Key", "X-Local-Morva-Key" and "Authorization: Bearer" with
// the live key; adds nothing when there is no key. The model client sends
// them only to the model server's own origin: a redirect elsewhere goes on
// without them.
void add_ollama_headers(HttpHeaders& headers);
inline constexpr const char* MODEL_KEY_HEADERS[] = {"X-Halvane-Key", "X-Local-Morva-Key", "Authorization"};

// The text with every occurrence of the live model key replaced by "***":
// for error texts that carry what a peer answered (a server may echo the
// request's headers).
std::string redact_model_key(std::string text);

// 401/403: AppError 401 with the key message; any other status: AppError 502
// "Ollama HTTP <status>: <body>", the key redacted from the body.
[[noreturn]] void raise_ollama_http_error(int status, std::string_view body);

// One JSON exchange with the model server: POST with a payload, GET without.
// An empty answer body gives {}. Recovers an unreachable endpoint once.
// `on_wait` is called now and then while the answer is awaited; what it
// throws ends the exchange.
Json ollama_request_json(std::string_view route, const std::optional<Json>& payload = std::nullopt,
                         double timeout_seconds = 600, const std::function<void()>& on_wait = {});

// The chat request body; `tools` (the OpenAI "tools" list, or null for none)
// is offered with "tool_choice" "auto". The caller decides which tools.
Json chat_request_body(const Json& messages, const std::string& model, double temperature, const Json& tools,
                       bool stream);

// One chat step with the model server on "/v1/chat/completions": streamed
// through `listener` when `step.stream`, else asked whole (the reply is then
// parsed here: choices[0].message's text parted from its "<think>" text and
// "reasoning", and its "tool_calls"). A whole answer without choices is
// AppError 502 when tools were offered, and an empty reply without them.
// An unreachable endpoint is recovered (and a stream restarted) a few times.
ModelReply ollama_chat_reply(const ModelStep& step, ReplyListener& listener);

// The model server at the live address with the live key, as a ChatModel.
ChatModel& model_server();

// Names the server lists on "/api/tags" ("name", else "model", else "").
std::set<std::string> ollama_model_names();

// Pulls the model unless listed (blocks until the download ends); true when
// it had to be downloaded.
bool ensure_ollama_model(const std::string& model);

// {"models": [{name, size, modified_at}], "default_model"} for GET /api/models.
Json get_models();

// The context window of `model` as the model server reports it on
// "/api/show": the "num_ctx" it runs the model with when one is set, else the
// model's own "<family>.context_length". Asked once per server and model
// (failures too); nullopt when the server does not say.
std::optional<std::int64_t> model_context_length(const std::string& model);

// Tries the model server at `base` (not necessarily the live one) with the
// live key, changing nothing: {"ok", "endpoint", "requires_model_api_key",
// "model_api_key_configured", "version", "models"}, and on failure "error"
// (the text the other calls would give) and "status". Each answer may take
// 5 seconds.
Json probe_model_server(const std::string& base);

}  // namespace halvane
