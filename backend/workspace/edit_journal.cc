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
#include "workspace/project_root.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

thread_local EditTurn* g_turn = nullptr;

// Reverts are checked and then carried out; one at a time, so two clicks
// on the same turn cannot both pass the check and revert it twice.
std::mutex g_revert_lock;

const char* const BACKUPS_PREFIX = ".morva-lite/backups/";

void check_chat_id(std::string_view id) {
  if (!valid_chat_id(id)) throw AppError("Invalid chat id", 400);
}

bool is_hex(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// "20250131-140509", optionally followed by "-2", "-3", ...
bool valid_stamp(std::string_view s) {
  if (s.size() < 15 || !is_digits(s.substr(0, 8)) || s[8] != '-' || !is_digits(s.substr(9, 6))) return false;
  if (s.size() == 15) return true;
  return s[15] == '-' && s.size() <= 21 && is_digits(s.substr(16)) && s[16] != '0';
}

std::vector<std::string> split_slash(std::string_view s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = s.find('/', start);
    parts.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

// The backup folder of a display path ".morva-lite/backups/<stamp>/<path>"
// and the path itself; AppError 400 for any other form.
struct BackupPath {
  std::string stamp;
  std::vector<std::string> parts;
};

std::optional<BackupPath> parse_backup_path(std::string_view shown) {
  if (shown.rfind(BACKUPS_PREFIX, 0) != 0) return std::nullopt;
  if (shown.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts = split_slash(shown.substr(std::string_view(BACKUPS_PREFIX).size()));
  if (parts.size() < 2 || !valid_stamp(parts[0])) return std::nullopt;
  for (const auto& p : parts)
    if (p.empty() || p == "." || p == "..") return std::nullopt;
  BackupPath out;
  out.stamp = parts[0];
  out.parts.assign(parts.begin() + 1, parts.end());
  return out;
}

// A backup reached from the open project's ".morva-lite/backups" one
// folder at a time, whatever the access mode: a link anywhere on the way or
// at the file itself is refused, never followed.
struct BackupFile {
  UniqueFd fd;
  struct stat st {};
};

BackupFile open_backup(const std::string& shown) {
  auto parsed = parse_backup_path(shown);
  if (!parsed) throw AppError("Not a backup: " + shown, 400);
  ProjectRoot root = ProjectRoot::open_existing(*workspace_root(true));
  std::vector<std::string> folders = {"backups", parsed->stamp};
  folders.insert(folders.end(), parsed->parts.begin(), parsed->parts.end() - 1);
  UniqueFd dir = root.open_state_dir(folders, O_PATH);
  if (!dir) throw AppError("Backup not found: " + shown, 404);
  BackupFile out;
  out.fd = open_regular_at(dir.get(), parsed->parts.back(), O_RDONLY);
  if (!out.fd) {
    if (errno == ELOOP) throw_state_link(shown.substr(std::string_view(STATE_DIR_NAME).size() + 1));
    if (errno == ENOENT) throw AppError("Backup not found: " + shown, 404);
    if (errno == EINVAL) throw AppError("Not a file: " + shown, 400);
    throw std::system_error(errno, std::generic_category(), "cannot open backup " + shown);
  }
  if (::fstat(out.fd.get(), &out.st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot inspect backup " + shown);
  return out;
}

std::string read_backup_bytes(const std::string& shown) {
  BackupFile b = open_backup(shown);
  return read_all(b.fd.get(), shown);
}

// The checked project path of a journal entry: a relative path (no "~", no
// "..") that resolves inside the open project, whatever the access mode.
// AppError 403 (or 400 for a malformed path) otherwise.
fs::path entry_target(const std::string& path) {
  if (path.empty() || path[0] == '/' || path[0] == '~' || path[0] == '\\')
    throw AppError("файл вне проекта (" + path + ")", 403);
  for (const auto& part : split_slash(path))
    if (part == "..") throw AppError("путь выходит из проекта (" + path + ")", 403);
  fs::path resolved = resolve_user_path(path, false);
  if (resolved == *workspace_root(true)) throw AppError("путь указывает на сам проект (" + path + ")", 400);
  return resolved;
}

// Why an entry cannot be trusted for a revert, or nothing when it is sound:
// its path must lie inside the project and its backup inside the project's
// backups. A line a repository forged fails here and stays unrevertable.
std::optional<AppError> entry_damage(const Json& e) {
  try {
    entry_target(e["path"].get<std::string>());
  } catch (const AppError& err) {
    return err;
  }
  if (e["backup"].is_string() && !parse_backup_path(e["backup"].get<std::string>()))
    return AppError("резервная копия не в .morva-lite/backups проекта (" + e["backup"].get<std::string>() + ")", 400);
  return std::nullopt;
}

// The raw bytes of a project file (no line-end or UTF-8 changes), reached
// from the project root without leaving it, whatever the access mode.
std::string read_project_bytes(const fs::path& path) {
  struct stat st {};
  UniqueFd fd = open_project_file(path, st, "File not found", "Not a file", Reach::project_only);
  return read_all(fd.get(), path);
}

// What a path holds now: absent, or the SHA-256 of its bytes ("" when it is
// something that cannot be read as a file).
struct FileState {
  bool exists = false;
  std::string sha256;
};

FileState file_state(const fs::path& path) {
  FileState state;
  try {
    state.sha256 = sha256_hex(read_project_bytes(path));
    state.exists = true;
  } catch (const AppError& e) {
    if (e.status() != 404) {
      if (e.status() != 400) throw;
      state.exists = true;  // a folder or a device where the file was
    }
  }
  return state;
}

bool holds(const FileState& state, const Json& entry) {
  const Json& sha = entry["sha256"];
  if (sha.is_null()) return !state.exists;
  return state.exists && state.sha256 == sha.get<std::string>();
}

// An entry is used only when its members have the types written here; a
// hand-edited or forged line with anything else is skipped. Paths are not
// trusted either: every use goes through the sandbox again.
bool well_formed(const Json& e) {
  if (!e.is_object()) return false;
  auto text = [&](const char* k) { return e.contains(k) && e[k].is_string(); };
  auto text_or_null = [&](const char* k) { return e.contains(k) && (e[k].is_string() || e[k].is_null()); };
  if (!text("id") || !is_hex(e["id"].get<std::string>(), 16, 16)) return false;
  if (!text("turn") || !is_hex(e["turn"].get<std::string>(), 16, 16)) return false;
  if (!text("tool") || !text("path") || !text("at")) return false;
  std::string tool = e["tool"].get<std::string>();
  if (tool != "write_file" && tool != "patch_file" && tool != "revert") return false;
  std::string path = e["path"].get<std::string>();
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  if (!text_or_null("backup") || !text_or_null("sha256")) return false;
  if (e["sha256"].is_string() && !is_hex(e["sha256"].get<std::string>(), 64, 64)) return false;
  if (tool == "revert" && (!text("reverts") || !is_hex(e["reverts"].get<std::string>(), 16, 16))) return false;
  return true;
}

// The journal folder of the request user, opened from the project root
// without following links; -1 with errno when it cannot be (ENOENT: none).
UniqueFd open_edits_dir(const fs::path& root, bool create) {
  return ProjectRoot::open_existing(root).open_state_dir({"users", current_user_id(), "edits"}, O_PATH, create);
}

std::string journal_name(std::string_view chat_id) { return std::string(chat_id) + ".jsonl"; }

void append_line(const fs::path& root, std::string_view chat_id, const Json& entry) {
  fs::path file = edit_journal_path(root, chat_id);
  UniqueFd dir = open_edits_dir(root, true);
  UniqueFd fd = open_regular_at(dir.get(), journal_name(chat_id), O_RDWR | O_APPEND | O_CREAT);
  if (!fd) {
    if (errno == ELOOP)
      throw_state_link(ProjectRoot::state_display({"users", current_user_id(), "edits", journal_name(chat_id)}));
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

Json read_entries(const fs::path& root, std::string_view chat_id) {
  Json out = Json::array();
  UniqueFd dir = open_edits_dir(root, false);
  if (!dir) return out;
  UniqueFd fd = open_regular_at(dir.get(), journal_name(chat_id), O_RDONLY);
  if (!fd) {
    if (errno == ENOENT || errno == EINVAL) return out;
    if (errno == ELOOP)
      throw_state_link(ProjectRoot::state_display({"users", current_user_id(), "edits", journal_name(chat_id)}));
    throw std::system_error(errno, std::generic_category(), "cannot open the edit journal");
  }
  std::string data = read_all(fd.get(), edit_journal_path(root, chat_id));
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

EditTurnScope::EditTurnScope(EditTurn turn) : turn_(std::move(turn)), previous_(g_turn) { g_turn = &turn_; }
EditTurnScope::~EditTurnScope() { g_turn = previous_; }
void EditTurnScope::set_step(std::int64_t step) { turn_.step = step; }

std::string new_edit_turn_id() { return random_hex(8); }

fs::path edit_journal_path(const fs::path& project_root, std::string_view chat_id) {
  check_chat_id(chat_id);
  return project_root / ".morva-lite" / "users" / current_user_id() / "edits" / journal_name(chat_id);
}

void journal_tool_write(const char* tool, const Json& result, const std::string& content) {
  if (!g_turn || !valid_chat_id(g_turn->chat_id)) return;
  if (!result.is_object() || !result.contains("bytes") || !result.contains("path")) return;
  auto root = workspace_root(false);
  if (!root) return;  // no project, no backups to go back to
  try {
    Json e = entry_base(g_turn->turn, g_turn->chat_id);
    e["message_index"] = g_turn->message_index;
    e["asked_at"] = g_turn->asked_at;
    e["step"] = g_turn->step;
    e["tool"] = tool;
    e["path"] = result["path"];
    e["backup"] = result.value("backup", Json());
    e["created"] = e["backup"].is_null();
    e["sha256"] = sha256_hex(content);
    e["bytes"] = result["bytes"];
    e["at"] = now_iso();
    append_line(*root, g_turn->chat_id, e);
  } catch (const std::exception& e) {
    std::cerr << "[" << now_clock() << "] edit journal: " << e.what() << std::endl;
  }
}

Json read_edit_journal(std::string_view chat_id) {
  check_chat_id(chat_id);
  return read_entries(*workspace_root(true), chat_id);
}

void append_edit_entry(std::string_view chat_id, const Json& entry) {
  check_chat_id(chat_id);
  append_line(*workspace_root(true), chat_id, entry);
}

Json chat_edits(std::string_view chat_id) {
  Json entries = read_edit_journal(chat_id);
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
      s = file_state(entry_target(path));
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
    std::optional<AppError> damage = entry_damage(e);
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

Json edit_backup_text(const std::string& backup_path) {
  BackupFile b = open_backup(backup_path);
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

Json revert_edits(std::string_view chat_id, const std::optional<std::string>& edit_id,
                  const std::optional<std::string>& turn, bool force) {
  check_chat_id(chat_id);
  if (!edit_id && !turn) throw AppError("edit or turn is required", 400);
  std::lock_guard<std::mutex> lock(g_revert_lock);
  Json entries = read_edit_journal(chat_id);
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
    std::optional<AppError> damage = entry_damage(e);
    if (damage && !first_damage) first_damage = damage;
    return damage.has_value();
  });
  if (targets.empty())
    throw AppError(std::string("Эту правку нельзя откатить: ") + first_damage->what(), first_damage->status());
  for (const Json& e : targets) {
    Step s;
    s.entry = e;
    s.path = entry_target(e["path"].get<std::string>());
    if (e["backup"].is_string()) s.restore = read_backup_bytes(e["backup"].get<std::string>());
    // Only the last edit of each file meets the file as it is now; the
    // earlier ones meet what reverting the later ones leaves.
    if (!force && checked.insert(s.path.string()).second && !holds(file_state(s.path), e))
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
      Json written = write_text_file(s.path, *s.restore, true, Reach::project_only);
      r["backup"] = written["backup"];
      r["created"] = written["backup"].is_null();
      r["sha256"] = sha256_hex(*s.restore);
      r["bytes"] = written["bytes"];
    } else {
      std::optional<std::string> moved = move_to_backups(s.path, Reach::project_only);
      r["backup"] = moved ? Json(*moved) : Json(nullptr);
      r["created"] = false;
      r["sha256"] = nullptr;
      r["bytes"] = 0;
    }
    r["at"] = now_iso();
    r["reverts"] = s.entry["id"];
    append_edit_entry(chat_id, r);
    done.push_back(std::move(r));
  }
  Json answer = Json::object();
  answer["ok"] = true;
  answer["turn"] = revert_turn;
  answer["reverted"] = std::move(done);
  return answer;
}

}  // namespace halvane
