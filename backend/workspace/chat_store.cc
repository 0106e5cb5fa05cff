#include "workspace/chat_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "core/app_error.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "workspace/chat_index.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

constexpr std::size_t TITLE_LIMIT = 64;
constexpr std::size_t RENAME_LIMIT = 80;

Json system_message(std::string_view system_prompt) {
  Json m = Json::object();
  m["role"] = "system";
  m["content"] = std::string(system_prompt);
  return m;
}

Json member_or_null(const Json& record, const char* key) {
  if (record.is_object() && record.contains(key)) return record.at(key);
  return nullptr;
}

std::string title_of(const Json& record) {
  std::string t = json_member_text(record, "title");
  return t.empty() ? NEW_CHAT_TITLE : t;
}

std::string model_of(const Json& record) {
  std::string m = json_member_text(record, "model");
  return m.empty() ? settings().default_model : m;
}

// The bytes of a chat file as the store sees them: corrupted unless a JSON
// object.
Json parse_chat_text(const std::string& data, const std::string& name) {
  Json parsed = json_parse_or_discarded(data);
  if (parsed.is_discarded() || !parsed.is_object()) throw AppError("Chat file is corrupted: " + name, 500);
  return parsed;
}

}  // namespace

bool valid_chat_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 36) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

std::string new_chat_id() {
  std::array<unsigned char, 16> b{};
  random_bytes(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // 8-4-4-4-12
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

fs::path chat_dir_for(const RequestScope& rq, const fs::path& project_root) {
  return project_root / STATE_DIR_NAME / "users" / rq.user_id() / "chats";
}

fs::path chat_dir(const RequestScope& rq) {
  if (auto root = rq.workspace()) return chat_dir_for(rq, *root);
  return general_chat_dir(rq.user_id());
}

void check_chat_id(std::string_view id) {
  if (!valid_chat_id(id)) throw AppError("Invalid chat id", 400);
}

namespace {

// "<id>.json", checked before any file is named by it.
std::string chat_file_name(std::string_view id) {
  check_chat_id(id);
  return std::string(id) + ".json";
}


// An open chat folder. A project's folder is reached from the project root
// without following links (workspace/project_root.h), so a repository whose
// ".morva-lite" holds links can never make the store read, write or delete
// anything outside it. The general folder lives in the user data folder.
struct ChatFolder {
  fs::path path;
  bool in_project = false;
  std::string user;  // whose folder it is
  UniqueFd fd;  // empty when the folder does not exist (and was not made)

  // A link met at an entry of the folder.
  [[noreturn]] void link_at(const std::string& name) const {
    if (in_project) throw_state_link(ProjectRoot::state_display({"users", user, "chats", name}));
    throw AppError("Chat file is a link: " + name, 403);
  }
};

ChatFolder open_chat_folder(const RequestScope& rq, const std::optional<fs::path>& project_root, bool create) {
  ChatFolder folder;
  folder.user = rq.user_id();
  if (project_root) {
    folder.path = chat_dir_for(rq, *project_root);
    folder.in_project = true;
    std::optional<ProjectRoot> root;
    try {
      root.emplace(ProjectRoot::open_existing(*project_root));
    } catch (const AppError& e) {
      if (create || e.status() != 404) throw;
      return folder;  // a project folder that is gone has no chats to read
    }
    folder.fd = root->open_state_dir({"users", rq.user_id(), "chats"}, O_RDONLY, create);
    return folder;
  }
  folder.path = general_chat_dir(rq.user_id());
  if (create) fs::create_directories(folder.path);
  folder.fd.reset(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.fd && errno != ENOENT)
    throw std::system_error(errno, std::generic_category(), "cannot open the chat folder");
  return folder;
}

ChatFolder open_current_chat_folder(const RequestScope& rq, bool create) {
  return open_chat_folder(rq, rq.workspace(), create);
}

// Reads and parses a chat file of an open folder; nullopt when it is
// missing. A file that is not a JSON object throws the corrupted-file error;
// a link is never followed.
std::optional<Json> read_chat_file(const ChatFolder& folder, const std::string& name) {
  if (!folder.fd) return std::nullopt;
  UniqueFd fd = open_regular_at(folder.fd.get(), name, O_RDONLY);
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) folder.link_at(name);
    if (errno == EINVAL) throw AppError("Chat file is corrupted: " + name, 500);
    throw std::system_error(errno, std::generic_category(), "cannot open chat " + name);
  }
  return parse_chat_text(read_all(fd.get(), folder.path / name), name);
}


}  // namespace

fs::path chat_file_path_for(const RequestScope& rq, const fs::path& project_root, std::string_view id) {
  return chat_dir_for(rq, project_root) / chat_file_name(id);
}

fs::path chat_file_path(const RequestScope& rq, std::string_view id) {
  std::string name = chat_file_name(id);  // before chat_dir reads the user's state
  return chat_dir(rq) / name;
}

std::string chat_title_from_message(std::string_view text) {
  std::string title = collapse_whitespace(text);
  if (title.empty()) return NEW_CHAT_TITLE;
  if (utf8_length(title) <= TITLE_LIMIT) return title;
  return trim(utf8_prefix(title, TITLE_LIMIT)) + "...";
}

Json create_chat_record(const RequestScope& rq, const std::optional<std::string>& title,
                        std::string_view system_prompt) {
  Json record = new_chat_record(title, system_prompt);
  save_chat_record(rq, record);
  return record;
}

Json new_chat_record(const std::optional<std::string>& title, std::string_view system_prompt) {
  std::string now = now_iso();
  std::string clean = trim(title.value_or(""));
  Json record = Json::object();
  record["id"] = new_chat_id();
  record["title"] = clean.empty() ? std::string(NEW_CHAT_TITLE) : clean;
  record["created_at"] = now;
  record["updated_at"] = now;
  record["model"] = settings().default_model;
  record["messages"] = Json::array();
  record["llm_messages"] = Json::array({system_message(system_prompt)});
  return record;
}

Json load_chat_record(const RequestScope& rq, std::string_view id, std::string_view system_prompt) {
  std::string name = chat_file_name(id);  // before the folder is looked up
  std::optional<Json> record = read_chat_file(open_current_chat_folder(rq, false), name);
  if (!record) throw AppError("Chat not found", 404);
  // The record belongs to the file the id named, whatever id it carries
  // inside (a cloned repository may ship a chat whose "id" names another
  // one): whoever saves it again writes this file, never another chat's.
  (*record)["id"] = std::string(id);
  if (!record->contains("messages") || !(*record)["messages"].is_array()) (*record)["messages"] = Json::array();
  if (!record->contains("llm_messages") || !(*record)["llm_messages"].is_array())
    (*record)["llm_messages"] = Json::array({system_message(system_prompt)});
  return std::move(*record);
}

void save_chat_record(const RequestScope& rq, const Json& record, bool flush) {
  std::string id = json_member_text(record, "id");
  std::string name = chat_file_name(id);
  ChatFolder folder = open_current_chat_folder(rq, true);
  // A temporary name unique to this save: two saves of one chat at the same
  // moment never write into each other's file, and the last rename wins.
  write_file_atomic_at(folder.fd.get(), name, json_pretty(record), 0644, name, folder.path / name, flush);
}

Json chat_summary(const Json& record, std::string_view file_stem) {
  Json s = Json::object();
  std::string id = json_member_text(record, "id");
  s["id"] = id.empty() ? std::string(file_stem) : id;
  s["title"] = title_of(record);
  s["created_at"] = member_or_null(record, "created_at");
  s["updated_at"] = member_or_null(record, "updated_at");
  s["model"] = model_of(record);
  const Json messages = member_or_null(record, "messages");
  s["message_count"] = messages.is_array() ? messages.size() : 0;
  return s;
}

Json public_chat_record(const Json& record) {
  Json p = Json::object();
  p["id"] = member_or_null(record, "id");
  p["title"] = title_of(record);
  p["created_at"] = member_or_null(record, "created_at");
  p["updated_at"] = member_or_null(record, "updated_at");
  p["model"] = model_of(record);
  Json messages = member_or_null(record, "messages");
  p["messages"] = messages.is_array() ? std::move(messages) : Json::array();
  return p;
}

namespace {

Json list_chat_folder(const ChatFolder& folder) {
  if (!folder.fd) return Json::array();
  std::vector<Json> summaries = indexed_chat_summaries(folder.fd.get(), folder.path);
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) order.emplace_back(json_text(summaries[i]["updated_at"]), i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  Json out = Json::array();
  for (const auto& [updated, i] : order) out.push_back(std::move(summaries[i]));
  return out;
}

}  // namespace

Json list_chat_records_in_dir(const fs::path& folder) {
  ChatFolder f;
  f.path = folder;
  f.fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return list_chat_folder(f);
}

Json list_chat_records_for(const RequestScope& rq, const fs::path& project_root) {
  return list_chat_folder(open_chat_folder(rq, project_root, false));
}

Json list_chat_records(const RequestScope& rq) { return list_chat_folder(open_current_chat_folder(rq, false)); }

std::string list_chat_records_text(const RequestScope& rq) {
  ChatFolder folder = open_current_chat_folder(rq, false);
  if (!folder.fd) return "[]";
  return indexed_chat_list_text(folder.fd.get(), folder.path);
}

void put_chat_list(Json& out, const std::function<Json()>& list) {
  try {
    out["chats"] = list();
  } catch (const AppError& e) {
    out["chats"] = Json::array();
    out["chats_error"] = e.what();
  }
}

Json delete_chat_record(const RequestScope& rq, std::string_view id, const std::optional<fs::path>& project_root,
                        bool general) {
  std::string name = chat_file_name(id);  // before any folder is looked up
  ChatFolder folder = project_root ? open_chat_folder(rq, project_root, false)
                      : general    ? open_chat_folder(rq, std::nullopt, false)
                                   : open_current_chat_folder(rq, false);
  if (!folder.fd) throw AppError("Chat not found", 404);
  struct stat st {};
  if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw AppError("Chat not found", 404);
  if (S_ISLNK(st.st_mode)) folder.link_at(name);
  if (!S_ISREG(st.st_mode)) throw AppError("Chat not found", 404);
  if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0) {
    if (errno == ENOENT) throw AppError("Chat not found", 404);
    throw std::system_error(errno, std::generic_category(), "cannot delete chat " + name);
  }
  Json out = Json::object();
  out["ok"] = true;
  out["id"] = std::string(id);
  return out;
}

Json rename_chat_record(const RequestScope& rq, std::string_view id, const Json& title,
                        std::string_view system_prompt) {
  Json record = load_chat_record(rq, id, system_prompt);
  std::string clean = trim(json_text(title));
  if (clean.empty()) throw AppError("title is required", 400);
  record["title"] = utf8_prefix(clean, RENAME_LIMIT);
  record["updated_at"] = now_iso();
  save_chat_record(rq, record);
  return public_chat_record(record);
}

}  // namespace halvane
