#include "workspace/edit_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "common/time_format.h"
#include "core/app_error.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "workspace/chat_store.h"
#include "workspace/edit_entries.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {


// Reverts are checked and then carried out; one at a time, so two clicks
// on the same turn cannot both pass the check and revert it twice.
std::mutex g_revert_lock;

// The journal folder of the request user, opened from the project root
// without following links; -1 with errno when it cannot be (ENOENT: none).
UniqueFd open_edits_dir(const RequestScope& rq, const fs::path& root, bool create) {
  return ProjectRoot::open_existing(root).open_state_dir({"users", rq.user_id(), "edits"}, O_PATH, create);
}

std::string journal_name(std::string_view chat_id) { return std::string(chat_id) + ".jsonl"; }

void append_line(const RequestScope& rq, const fs::path& root, std::string_view chat_id, const Json& entry) {
  fs::path file = edit_journal_path(rq, root, chat_id);
  UniqueFd dir = open_edits_dir(rq, root, true);
  UniqueFd fd = open_regular_at(dir.get(), journal_name(chat_id), O_RDWR | O_APPEND | O_CREAT);
  if (!fd) {
    if (errno == ELOOP)
      throw_state_link(ProjectRoot::state_display({"users", rq.user_id(), "edits", journal_name(chat_id)}));
    throw std::system_error(errno, std::generic_category(), "cannot open the edit journal " + journal_name(chat_id));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect the edit journal " + journal_name(chat_id));
  std::string line = json_dumps(entry) + "\n";
  // A line torn by a crash is closed first, so it spoils only itself.
  if (st.st_size > 0) {
    char last = '\n';
    if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  write_all(fd.get(), line, file);
}

Json read_entries(const RequestScope& rq, const fs::path& root, std::string_view chat_id) {
  Json out = Json::array();
  UniqueFd dir = open_edits_dir(rq, root, false);
  if (!dir) return out;
  UniqueFd fd = open_regular_at(dir.get(), journal_name(chat_id), O_RDONLY);
  if (!fd) {
    if (errno == ENOENT || errno == EINVAL) return out;
    if (errno == ELOOP)
      throw_state_link(ProjectRoot::state_display({"users", rq.user_id(), "edits", journal_name(chat_id)}));
    throw std::system_error(errno, std::generic_category(), "cannot open the edit journal");
  }
  std::string data = read_all(fd.get(), edit_journal_path(rq, root, chat_id));
  std::set<std::string> ids;
  std::size_t start = 0;
  while (start < data.size()) {
    auto end = data.find('\n', start);
    if (end == std::string::npos) break;  // a torn last line
    Json e = json_parse_or_discarded(std::string_view(data).substr(start, end - start));
    start = end + 1;
    if (e.is_discarded() || !well_formed(e)) continue;
    if (!ids.insert(e["id"].get<std::string>()).second) continue;  // the first of two equal ids holds
    out.push_back(std::move(e));
  }
  return out;
}

// Which entries are reverted now: X is reverted by the latest revert entry
// aimed at it, unless that one has been reverted in turn.
struct RevertState {
  std::map<std::string, std::string> latest_revert;  // entry id -> revert entry id

  explicit RevertState(const Json& entries) {
    for (const Json& e : entries)
      if (e["tool"] == "revert") latest_revert[e["reverts"].get<std::string>()] = e["id"].get<std::string>();
  }

  // The active revert entry of `id`, or "".
  std::string reverted_by(const std::string& id) const {
    std::string current = id;
    std::set<std::string> seen;
    std::vector<std::string> chain;  // id, its revert, that one's revert, ...
    for (;;) {
      chain.push_back(current);
      auto it = latest_revert.find(current);
      if (it == latest_revert.end() || !seen.insert(current).second) break;
      current = it->second;
    }
    // The last of the chain stands, the one before it is reverted, the one
    // before that stands again, and so on: `id` is reverted when chain[1]
    // stands.
    std::size_t last = chain.size() - 1;
    if (last == 0) return "";
    return (last - 1) % 2 == 0 ? chain[1] : "";
  }
};

Json entry_base(const std::string& turn, const std::string& chat_id) {
  Json e = Json::object();
  e["id"] = random_hex(8);
  e["chat_id"] = chat_id;
  e["turn"] = turn;
  return e;
}

}  // namespace

std::string new_edit_turn_id() { return random_hex(8); }

fs::path edit_journal_path(const RequestScope& rq, const fs::path& project_root, std::string_view chat_id) {
  check_chat_id(chat_id);
  return project_root / ".morva-lite" / "users" / rq.user_id() / "edits" / journal_name(chat_id);
}

void journal_tool_write(const RequestScope& rq, const EditTurn& turn, const char* tool, const Json& result,
                        const std::string& content) {
  if (!valid_chat_id(turn.chat_id)) return;
  if (!result.is_object() || !result.contains("bytes") || !result.contains("path")) return;
  auto root = workspace_root(rq, false);
  if (!root) return;  // no project, no backups to go back to
  try {
    Json e = entry_base(turn.turn, turn.chat_id);
    e["message_index"] = turn.message_index;
    e["asked_at"] = turn.asked_at;
    e["step"] = turn.step;
    e["tool"] = tool;
    e["path"] = result["path"];
    e["backup"] = result.value("backup", Json());
    e["created"] = e["backup"].is_null();
    e["sha256"] = sha256_hex(content);
    e["bytes"] = result["bytes"];
    e["at"] = now_iso();
    append_line(rq, *root, turn.chat_id, e);
  } catch (const std::exception& e) {
    std::cerr << "[" << now_clock() << "] edit journal: " << e.what() << std::endl;
  }
}

Json read_edit_journal(const RequestScope& rq, std::string_view chat_id) {
  check_chat_id(chat_id);
  return read_entries(rq, *workspace_root(rq, true), chat_id);
}

void append_edit_entry(const RequestScope& rq, std::string_view chat_id, const Json& entry) {
  check_chat_id(chat_id);
  append_line(rq, *workspace_root(rq, true), chat_id, entry);
}

Json chat_edits(const RequestScope& rq, std::string_view chat_id) {
  Json entries = read_edit_journal(rq, chat_id);
  RevertState reverts(entries);
  std::map<std::string, Json> by_id;
  for (const Json& e : entries) by_id[e["id"].get<std::string>()] = e;

  // What each path holds now, looked at once per path.
  std::map<std::string, std::optional<FileState>> states;
  auto state_of = [&](const std::string& path) -> const std::optional<FileState>& {
    auto it = states.find(path);
    if (it != states.end()) return it->second;
    std::optional<FileState> s;
    try {
      s = file_state(rq, entry_target(rq, path));
    } catch (const std::exception&) {
      // outside the project now, or unreadable: not what was written
    }
    return states.emplace(path, s).first->second;
  };

  Json turns = Json::array();
  std::map<std::string, std::size_t> turn_at;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Json& e = entries[i];
    std::string path = e["path"].get<std::string>();
    Json out = e;
    std::optional<AppError> damage = entry_damage(rq, e);
    out["damaged"] = damage.has_value();
    if (damage) out["damage"] = damage->what();
    const auto& state = state_of(path);
    out["current"] = !damage && state ? holds(*state, e) : false;
    std::string by = reverts.reverted_by(e["id"].get<std::string>());
    out["reverted"] = !by.empty();
    out["reverted_by"] = by.empty() ? Json(nullptr) : Json(by);
    // What the edit wrote is what the next edit of the same file found.
    Json after = nullptr;
    for (std::size_t j = i + 1; j < entries.size(); ++j)
      if (entries[j]["path"] == e["path"]) {
        after = entries[j]["backup"];
        break;
      }
    out["after_backup"] = after;

    std::string turn = e["turn"].get<std::string>();
    auto at = turn_at.find(turn);
    if (at == turn_at.end()) {
      Json t = Json::object();
      t["turn"] = turn;
      t["kind"] = e["tool"] == "revert" ? "revert" : "agent";
      t["message_index"] = e.value("message_index", Json());
      t["asked_at"] = e.value("asked_at", Json());
      t["edits"] = Json::array();
      at = turn_at.emplace(turn, turns.size()).first;
      turns.push_back(std::move(t));
    }
    turns[at->second]["edits"].push_back(std::move(out));
  }
  for (Json& t : turns) {
    bool all = true;
    std::set<std::string> by_turns;
    for (const Json& e : t["edits"]) {
      if (!e["reverted"].get<bool>()) {
        all = false;
        continue;
      }
      by_turns.insert(by_id[e["reverted_by"].get<std::string>()]["turn"].get<std::string>());
    }
    t["reverted"] = all;
    t["reverted_by_turn"] = all && by_turns.size() == 1 ? Json(*by_turns.begin()) : Json(nullptr);
  }
  Json answer = Json::object();
  answer["chat_id"] = std::string(chat_id);
  answer["turns"] = std::move(turns);
  return answer;
}

Json edit_backup_text(const RequestScope& rq, const std::string& backup_path) {
  BackupFile b = open_backup(rq, backup_path);
  std::int64_t limit = settings().max_file_bytes;
  if (static_cast<std::int64_t>(b.st.st_size) > limit)
    throw AppError("File is too large to read (" + std::to_string(b.st.st_size) + " bytes, limit " +
                       std::to_string(limit) + ")",
                   413);
  std::string bytes = read_all(b.fd.get(), backup_path);
  if (BINARY_EXTENSIONS.count(file_extension(backup_path)) ||
      std::memchr(bytes.data(), 0, std::min<std::size_t>(bytes.size(), 4096)))
    throw AppError("Binary file is not readable as text: " + backup_path, 415);
  std::uintmax_t size = bytes.size();
  if (!utf8_valid(bytes)) bytes = utf8_repair(bytes);
  Json out = Json::object();
  out["path"] = backup_path;
  out["content"] = unify_line_ends(std::move(bytes));
  out["size"] = size;
  return out;
}

Json revert_edits(const RequestScope& rq, std::string_view chat_id, const std::optional<std::string>& edit_id,
                  const std::optional<std::string>& turn, bool force) {
  check_chat_id(chat_id);
  if (!edit_id && !turn) throw AppError("edit or turn is required", 400);
  std::lock_guard<std::mutex> lock(g_revert_lock);
  Json entries = read_edit_journal(rq, chat_id);
  RevertState reverts(entries);

  // The entries to revert, the last written first.
  std::vector<Json> targets;
  if (edit_id) {
    for (const Json& e : entries)
      if (e["id"] == *edit_id) targets.push_back(e);
    if (targets.empty()) throw AppError("Edit not found", 404);
    if (!reverts.reverted_by(*edit_id).empty()) throw AppError("Эта правка уже откачена", 409);
  } else {
    bool found = false;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      if ((*it)["turn"] != *turn) continue;
      found = true;
      if (reverts.reverted_by((*it)["id"].get<std::string>()).empty()) targets.push_back(*it);
    }
    if (!found) throw AppError("Turn not found", 404);
    if (targets.empty()) throw AppError("Этот ход уже откачен", 409);
  }

  // Everything is checked and read before the first file is touched: a
  // path that leads out, a backup that is not one, a file changed since.
  struct Step {
    Json entry;
    fs::path path;
    std::optional<std::string> restore;  // the bytes to write back; none: move the file away
  };
  std::vector<Step> steps;
  std::set<std::string> checked;
  std::vector<std::string> changed;
  // A damaged entry is never reverted: alone it is refused, in a turn it is
  // left as it is while the sound ones are reverted.
  std::optional<AppError> first_damage;
  std::erase_if(targets, [&](const Json& e) {
    std::optional<AppError> damage = entry_damage(rq, e);
    if (damage && !first_damage) first_damage = damage;
    return damage.has_value();
  });
  if (targets.empty())
    throw AppError(std::string("Эту правку нельзя откатить: ") + first_damage->what(), first_damage->status());
  for (const Json& e : targets) {
    Step s;
    s.entry = e;
    s.path = entry_target(rq, e["path"].get<std::string>());
    if (e["backup"].is_string()) s.restore = read_backup_bytes(rq, e["backup"].get<std::string>());
    // Only the last edit of each file meets the file as it is now; the
    // earlier ones meet what reverting the later ones leaves.
    if (!force && checked.insert(s.path.string()).second && !holds(file_state(rq, s.path), e))
      changed.push_back(e["path"].get<std::string>());
    steps.push_back(std::move(s));
  }
  if (!changed.empty()) {
    std::string list;
    for (const auto& p : changed) list += (list.empty() ? "" : ", ") + p;
    throw AppError("Файл изменён после правки агента: " + list +
                       ". Откат не выполнен; чтобы откатить всё равно, повторите с force.",
                   409);
  }

  std::string revert_turn = new_edit_turn_id();
  Json done = Json::array();
  for (const Step& s : steps) {
    Json r = entry_base(revert_turn, std::string(chat_id));
    r["tool"] = "revert";
    r["path"] = s.entry["path"];
    if (s.restore) {
      Json written = write_text_file(rq, s.path, *s.restore, true, Reach::project_only);
      r["backup"] = written["backup"];
      r["created"] = written["backup"].is_null();
      r["sha256"] = sha256_hex(*s.restore);
      r["bytes"] = written["bytes"];
    } else {
      std::optional<std::string> moved = move_to_backups(rq, s.path, Reach::project_only);
      r["backup"] = moved ? Json(*moved) : Json(nullptr);
      r["created"] = false;
      r["sha256"] = nullptr;
      r["bytes"] = 0;
    }
    r["at"] = now_iso();
    r["reverts"] = s.entry["id"];
    append_edit_entry(rq, chat_id, r);
    done.push_back(std::move(r));
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["turn"] = revert_turn;
  answer["reverted"] = std::move(done);
  return answer;
}

}  // namespace halvane
