// web_search: asks the configured search service of the Serper kind.
#include <algorithm>

#include "agent/tools/registry.h"
#include "agent/tools/tool_args.h"
#include "core/app_error.h"
#include "core/http_client.h"
#include "core/settings.h"
#include "core/text.h"

namespace halvane {

namespace {

// Sends a query to the configured search service and reshapes its JSON answer for the model. The
// tool normalizes the arguments, posts them with the key from the settings, and turns connection
// failures, non-2xx statuses and unreadable bodies into AppErrors. From a good answer it copies a
// fixed set of fields, with null for absent ones, so the result has the same keys whatever the
// service left out. The facts function then draws the query and a result count from it.
constexpr double SEARCH_TIMEOUT_SECONDS = 20;

// Uses find because operator[] on a const object requires the key to exist.
Json field_or_null(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? Json() : *it;
}

// The objects of a list member; a missing, null or non-list member is empty.
std::vector<const Json*> object_items(const Json& data, const char* key) {
  // The pointers refer into `data`, which must stay alive and unchanged while they are used.
  std::vector<const Json*> out;
  auto it = data.find(key);
  if (it == data.end() || !it->is_array()) return out;
  for (const Json& item : *it)
    if (item.is_object()) out.push_back(&item);
  return out;
}

}  // namespace

namespace {

Json web_search_schema() {
  return function_schema("web_search",
              "Search the internet through the configured search provider for current or external information. "
              "Use this for news, fresh facts, library/product info, docs discovery, or anything outside the local "
              "project. Return links in the final answer when you use it.",
              {{"query", "string", nullptr},
               {"num_results", "integer", "1 to 20 results."},
               {"gl", "string", "Google country code, for example us, ru, de."},
               {"hl", "string", "Interface language, for example ru or en."}},
              {"query"});
}

// query, num_results (8), gl ("us"), hl ("ru") -> query, results, news,
// answer_box, knowledge_graph, people_also_ask, summary.
Json web_search_tool(const ToolContext&, const Json& args) {
  ToolArgs a("web_search", args, {"query", "num_results", "gl", "hl"});
  // Trimmed before the emptiness check, so a query of spaces alone is refused with 400 and no
  // request is sent.
  std::string query = trim(a.required_text("query"));
  std::int64_t num = a.whole("num_results", 8, 8);
  std::string gl = a.text("gl", "us");
  std::string hl = a.text("hl", "ru");

  if (query.empty()) throw AppError("query is required", 400);
  const std::string& key = settings().search_api_key;
  // 503 tells a service that was never configured from one that failed, which gives 502 below.
  if (key.empty()) throw AppError("Ключ поиска в интернете не настроен.", 503);
  // 50 becomes 20 and -1 becomes 1; 0 has already become 8 in whole(). The same number later caps
  // both lists.
  num = std::clamp<std::int64_t>(num, 1, 20);
  // text() gives its default for an absent argument only, so null or "" still needs the fallback
  // here.
  if (gl.empty()) gl = "us";
  if (hl.empty()) hl = "ru";
  gl = utf8_prefix(gl, 8);
  hl = utf8_prefix(hl, 8);

  Json body = Json::object();
  body["q"] = query;
  body["num"] = num;
  body["gl"] = gl;
  body["hl"] = hl;
  HttpRequest request;
  request.method = "POST";
  request.url = settings().search_api_url;
  request.headers = {{"Content-Type", "application/json"}, {"X-API-KEY", key}};
  request.body = json_dumps(body);
  request.has_body = true;
  request.timeout_seconds = SEARCH_TIMEOUT_SECONDS;
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const HttpConnectError& e) {
    throw AppError(std::string("Сервис поиска недоступен: ") + e.what(), 502);
  }
  if (response.status < 200 || response.status >= 300) {
    // A service that echoes the request would put the key into the text the
    // model and the user see.
    std::string text = utf8_repair(response.body);
    // Each search resumes 3 characters on, just past the inserted "***", so the replacement is not
    // scanned again. The key is not empty here, as checked above; an empty one would match at
    // every position.
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 3))
      text.replace(at, key.size(), "***");
    throw AppError("Ошибка сервиса поиска HTTP " + std::to_string(response.status) + ": " + text, 502);
  }
  Json data = json_parse_or_discarded(utf8_repair(response.body));
  // Valid JSON that is a list or a bare value is refused too, since the lookups below need an
  // object.
  if (data.is_discarded() || !data.is_object()) throw AppError("Сервис поиска вернул некорректный JSON", 502);

  auto organic = object_items(data, "organic");
  Json results = Json::array();
  // The service may send more than was asked for, so the list is cut at num. With num 8 and 10
  // items, the first 8 are kept in the service's order.
  for (std::size_t i = 0; i < organic.size() && static_cast<std::int64_t>(i) < num; ++i) {
    Json item = Json::object();
    for (const char* k : {"title", "link", "snippet", "date", "position"}) item[k] = field_or_null(*organic[i], k);
    results.push_back(std::move(item));
  }
  // News gets its own limit of num, so a result can hold up to num web results and num news items
  // together.
  auto news_items = object_items(data, "news");
  Json news = Json::array();
  for (std::size_t i = 0; i < news_items.size() && static_cast<std::int64_t>(i) < num; ++i) {
    Json item = Json::object();
    for (const char* k : {"title", "link", "snippet", "date", "source"}) item[k] = field_or_null(*news_items[i], k);
    news.push_back(std::move(item));
  }

  Json result = Json::object();
  result["query"] = query;
  result["results"] = std::move(results);
  result["news"] = std::move(news);
  // These three blocks are passed on as the service shaped them, or as null.
  result["answer_box"] = field_or_null(data, "answerBox");
  result["knowledge_graph"] = field_or_null(data, "knowledgeGraph");
  result["people_also_ask"] = field_or_null(data, "peopleAlsoAsk");
  result["summary"] = "Found " + std::to_string(organic.size()) + " web results for " + quoted_form(query);
  return result;
}


Json web_search_facts(const Json& result) {
  Json facts = Json::object({{"kind", "web_searched"}});
  facts["query"] = result.value("query", Json(""));
  // Counts the results kept in the list; news items are not included.
  facts["results"] = result.contains("results") && result["results"].is_array() ? result["results"].size() : 0;
  return facts;
}

}  // namespace

const ToolSpec WEB_SEARCH_TOOL = {
    "web_search", ToolOffer::always, web_search_schema, web_search_tool, "web_search", false, "Поиск в интернете",
    "- web_search ищет в интернете через настроенный поисковый сервис. Используется для свежих фактов, новостей, "
    "внешней документации, версий библиотек, продуктов и всего, что может измениться. Если использован "
    "web_search, в финальном ответе нужны ссылки.",
    web_search_facts,
};

}  // namespace halvane
