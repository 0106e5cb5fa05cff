/*
 * Turns the lines of a streamed answer into text, reasoning and tool calls. line() cleans a line
 * and offers its payload to fast_chunk(), which walks it with simdjson; a chunk that declines goes
 * through a full JSON parse. Both routes end in give(), which adds to the complete answer and,
 * through hold(), to a buffer that end_of_read() hands to the listener. Lines are to be fed in
 * arrival order, with end_of_read() after each network read and finish() once at the end, or the
 * last pieces stay held.
 */
#include "model/chat_stream_parser.h"

#include <simdjson.h>

#include "core/app_error.h"
#include "core/text.h"

namespace halvane {

namespace {

// ASCII white space is by far the common case; anything else goes through
// the Unicode-aware trim.
std::string_view trim_view(std::string_view s, std::string& storage) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A byte of 0x80 or more at either end may belong to a Unicode space, so only then is a copy
  // made. The returned view points into `storage` in that case, and `storage` must outlive it.
  if (!s.empty() && (static_cast<unsigned char>(s.front()) >= 0x80 || static_cast<unsigned char>(s.back()) >= 0x80)) {
    storage = trim(s);
    return storage;
  }
  return s;
}

// Null counts as empty and a non-string becomes its JSON text, so arguments sent as an object
// rather than a string are still kept.
std::string json_piece(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return json_dumps(value);
}

}  // namespace

void ToolCallAccumulator::add(const Json& fragment) {
  if (!fragment.is_object()) return;
  std::int64_t index = 0;
  if (auto it = fragment.find("index"); it != fragment.end()) index = json_whole_number(*it).value_or(0);
  auto found = calls_.find(index);
  if (found == calls_.end()) {
    Entry entry;
    auto id = fragment.find("id");
    std::string first_id = id != fragment.end() ? json_piece(*id) : "";
    // A call whose first fragment has no id gets a random one, so calls() never gives an empty id.
    // A non-empty id in a later fragment replaces it.
    entry.id = first_id.empty() ? "call_" + random_hex(4) : first_id;
    found = calls_.emplace(index, std::move(entry)).first;
  } else if (auto id = fragment.find("id"); id != fragment.end()) {
    std::string later_id = json_piece(*id);
    if (!later_id.empty()) found->second.id = std::move(later_id);
  }
  auto function = fragment.find("function");
  if (function == fragment.end() || !function->is_object()) return;
  if (auto name = function->find("name"); name != function->end()) found->second.name += json_piece(*name);
  // Arguments arrive cut anywhere and are joined unparsed: {"pa and then th":1} become {"path":1}.
  if (auto args = function->find("arguments"); args != function->end()) found->second.arguments += json_piece(*args);
}

Json ToolCallAccumulator::calls() const {
  Json out = Json::array();
  for (const auto& [index, entry] : calls_) {
    if (entry.name.empty()) continue;
    out.push_back({{"id", entry.id},
                   {"type", "function"},
                   {"function", {{"name", entry.name}, {"arguments", entry.arguments}}}});
  }
  return out;
}

// Kept from chunk to chunk so that its buffers are reused. Defined here, which keeps simdjson out
// of the header; the destructor therefore has to be in this file too, where the type is complete.
struct ChatStreamParser::FastReader {
  simdjson::ondemand::parser parser;
  std::string padded;  // the chunk, with the room simdjson reads past its end
};

ChatStreamParser::ChatStreamParser(ReplyListener& listener, bool with_tools)
    : listener_(listener), with_tools_(with_tools), fast_(std::make_unique<FastReader>()) {}

ChatStreamParser::~ChatStreamParser() = default;

void ChatStreamParser::hold(Held kind, const std::string& piece) {
  // A change of kind flushes first, which keeps the order of arrival: reasoning "a", "b" and then
  // text "c" reach the listener as reasoning("ab", 2), then text("c", 1).
  if (held_ != kind) end_of_read();
  held_ = kind;
  held_text_ += piece;
  ++held_pieces_;
}

void ChatStreamParser::end_of_read() {
  if (held_ == Held::none) return;
  Held kind = held_;
  std::string text = std::move(held_text_);
  std::int64_t pieces = held_pieces_;
  // The buffer is emptied before the listener is called: if the listener throws, a later call
  // cannot give the same piece twice.
  held_ = Held::none;
  held_text_.clear();
  held_pieces_ = 0;
  if (kind == Held::token) {
    listener_.text(std::move(text), pieces);
  } else {
    listener_.reasoning(std::move(text), pieces);
  }
}

void ChatStreamParser::give(const ThinkParts& parts) {
  if (!parts.reasoning.empty()) {
    reasoning_ += parts.reasoning;
    hold(Held::reasoning, parts.reasoning);
  }
  if (!parts.answer.empty()) {
    text_ += parts.answer;
    hold(Held::token, parts.answer);
  }
}

void ChatStreamParser::finish() {
  give(think_.finish());
  end_of_read();
}

// Every return of false comes before the first give(), so the whole parse can start the chunk
// again without doubling text. Keep it so when adding cases.
bool ChatStreamParser::fast_chunk(std::string_view data) {
  namespace od = simdjson::ondemand;
  std::string& padded = fast_->padded;
  padded.assign(data);
  padded.append(simdjson::SIMDJSON_PADDING, ' ');
  od::document doc;
  // The length passed is the chunk's alone; the added spaces count only as capacity.
  if (fast_->parser.iterate(simdjson::padded_string_view(padded.data(), data.size(), padded.size())).get(doc))
    return false;
  od::object root;
  od::array choices;
  if (doc.get_object().get(root) || root.find_field_unordered("choices").get_array().get(choices)) return false;
  od::object delta;
  bool any = false;
  for (auto choice : choices) {
    od::object first;
    if (choice.get_object().get(first) || first.find_field_unordered("delta").get_object().get(delta)) return false;
    any = true;
    break;
  }
  if (!any) return true;  // no choices: nothing to take, as the whole parse finds
  std::string_view content, thought[2];
  for (auto field : delta) {
    std::string_view key;
    if (field.unescaped_key().get(key)) return false;
    // Slots 1 and 2 become thought[0] and thought[1], so reasoning goes out before content
    // whatever the order of the keys, as in the whole parse. Values are only collected in this
    // loop, since a later field may still make the chunk decline.
    int slot = key == "content" ? 0 : key == "reasoning" ? 1 : key == "reasoning_content" ? 2 : key == "tool_calls" ? 3 : -1;
    if (slot < 0) continue;
    od::value value;
    if (field.value().get(value)) return false;
    od::json_type type;
    if (value.type().get(type)) return false;
    // A null field is skipped, so a null "content" or "tool_calls" does not force the slower
    // parse.
    if (type == od::json_type::null) continue;
    if (slot == 3 || type != od::json_type::string) return false;  // tool calls and oddities: the whole parse
    std::string_view text;
    if (value.get_string().get(text)) return false;
    (slot == 0 ? content : thought[slot - 1]) = text;
  }
  // The views point into the parser's buffer, valid until the next chunk.
  for (std::string_view t : thought)
    if (!t.empty()) give(ThinkParts{"", std::string(t)});
  if (!content.empty()) give(think_.feed(content));
  return true;
}

bool ChatStreamParser::line(std::string_view raw) {
  std::string repaired, trimmed_storage, data_storage;
  if (!utf8_valid(raw)) {
    repaired = utf8_repair(raw);
    // The views below may point into these three local strings, which is why they are declared at
    // the top of the function.
    raw = repaired;
  }
  std::string_view text = trim_view(raw, trimmed_storage);
  // Blank lines and other event-stream fields are passed over, and reading goes on.
  if (text.size() < 5 || text.substr(0, 5) != "data:") return true;
  std::string_view data = trim_view(text.substr(5), data_storage);
  if (data == "[DONE]") return false;
  // Checked before either parser sees the data; this is the one malformed input that ends the
  // stream, with an AppError.
  if (std::string deep = json_depth_error(data); !deep.empty())
    throw AppError("Ollama returned JSON nested too deeply: " + deep, 502);
  if (fast_chunk(data)) return true;
  // Parsing without exceptions: broken JSON gives a discarded value, and the chunk is skipped
  // rather than failing the answer.
  Json chunk = Json::parse(data, nullptr, false);
  if (chunk.is_discarded() || !chunk.is_object()) return true;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return true;
  const Json& first = (*choices)[0];
  if (!first.is_object()) return true;
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return true;

  // Reasoning as its own delta (Ollama's "reasoning", others' "reasoning_content").
  for (const char* key : {"reasoning", "reasoning_content"}) {
    auto thought = delta->find(key);
    if (thought != delta->end() && thought->is_string() && !thought->get_ref<const std::string&>().empty())
      give(ThinkParts{"", thought->get<std::string>()});
  }
  auto content = delta->find("content");
  if (content != delta->end() && content->is_string() && !content->get_ref<const std::string&>().empty())
    give(think_.feed(content->get_ref<const std::string&>()));
  if (!with_tools_) return true;
  auto fragments = delta->find("tool_calls");
  if (fragments == delta->end() || !fragments->is_array()) return true;
  for (const Json& fragment : *fragments) {
    if (!tool_delta_sent_) {
      tool_delta_sent_ = true;
      // Text held so far goes out first, so the listener hears it before the tool call that
      // followed it. An empty "tool_calls" array never gets here.
      end_of_read();
      listener_.tool_call_started();
    }
    calls_.add(fragment);
  }
  return true;
}

}  // namespace halvane
