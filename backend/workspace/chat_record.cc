/*
 * Holds one chat's JSON object, whose shape the constructor settles once so the other methods can
 * use it directly.
 */
#include "workspace/chat_record.h"

#include "workspace/chat_store.h"

namespace halvane {

ChatRecord::ChatRecord(Json doc) : doc_(std::move(doc)) {
  if (!doc_.is_object()) doc_ = Json::object();
  // The const accessors use at(), which throws on a missing key; a null "messages" also becomes an
  // empty list.
  for (const char* key : {"messages", "llm_messages"})
    if (!doc_.contains(key) || !doc_[key].is_array()) doc_[key] = Json::array();
}

std::string ChatRecord::id() const { return json_member_text(doc_, "id"); }
std::string ChatRecord::title() const { return json_member_text(doc_, "title"); }
void ChatRecord::set_title(std::string title) { doc_["title"] = std::move(title); }
std::string ChatRecord::model() const { return json_member_text(doc_, "model"); }
void ChatRecord::set_model(std::string model) { doc_["model"] = std::move(model); }
void ChatRecord::set_updated_at(std::string when) { doc_["updated_at"] = std::move(when); }

// Unlike title() and model(), this replaces empty values with defaults; "llm_messages" is left
// out.
Json ChatRecord::public_view() const { return public_chat_record(doc_); }

}  // namespace halvane
