/*
 * Keeps a list of recently opened folders for each user and builds the JSON that describes
 * projects and their chats. Opening a folder saves it as the workspace and then records it in the
 * list; forgetting one takes it off the list and clears the workspace if it was the open one.
 * Changes to the list load a cleaned copy, edit it and replace the file, all under recent_lock. A
 * refresh put off at start-up waits in pending_remember until the next operation on a list writes
 * it, before doing its own work. Folders are matched by their resolved path in lower case.
 */
#include "workspace/projects.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "workspace/chat_store.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

// The error_code form does not throw for a missing or unreadable path; it gives false. Links to
// folders count as folders.
bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string folder_name(const fs::path& p) {
  std::string name = p.filename().string();
  // The root "/" has no last name, so its whole path serves as the name.
  return name.empty() ? p.string() : name;
}

// Expands "~" and resolves; nullopt when resolving fails.
std::optional<fs::path> resolve_text(std::string_view text) {
  try {
    return resolve_path(expand_user(text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Describes the state with no folder open, so `exists` is false. general_project_summary describes
// the same chats as a list entry and sets it to true.
Json no_project_summary(const RequestScope& rq) {
  Json s = Json::object();
  s["name"] = NO_PROJECT_NAME;
  s["path"] = "";
  s["chat_store"] = general_chat_dir(rq.user_id()).string();
  s["exists"] = false;
  s["no_project"] = true;
  return s;
}

}  // namespace

std::string project_name(const RequestScope& rq) {
  auto root = rq.workspace();
  return root ? folder_name(*root) : NO_PROJECT_NAME;
}

// Without `folder` the open workspace is described. The folder need not exist: its path is still
// resolved and `exists` tells the difference.
Json project_summary(const RequestScope& rq, const std::optional<fs::path>& folder) {
  std::optional<fs::path> target = folder ? folder : rq.workspace();
  if (!target) return no_project_summary(rq);
  fs::path resolved = resolve_path(*target);
  Json s = Json::object();
  s["name"] = folder_name(resolved);
  s["path"] = resolved.string();
  s["chat_store"] = chat_dir_for(rq, resolved).string();
  s["exists"] = is_folder(resolved);
  return s;
}

Json general_project_summary(const RequestScope& rq) {
  Json s = Json::object();
  s["name"] = NO_PROJECT_NAME;
  s["path"] = "";
  s["chat_store"] = general_chat_dir(rq.user_id()).string();
  s["exists"] = true;
  s["no_project"] = true;
  s["current"] = !rq.workspace().has_value();
  s["chats"] = list_chat_records_in_dir(general_chat_dir(rq.user_id()));
  return s;
}

// Paths that differ only in case share a key. An empty path keeps the empty key instead of being
// resolved.
std::string project_path_key(const fs::path& path) {
  if (path.empty()) return "";
  return lower_any(resolve_path(path).string());
}

std::string project_path_key(std::string_view path) {
  if (path.empty()) return "";
  return project_path_key(fs::path(std::string(path)));
}

namespace {

// A recent list is read, changed and written under this lock, so that two
// changes at once cannot lose one another.
std::mutex recent_lock;

// The start-up refresh of the open project's entry, until it is written.
struct PendingRemember {
  fs::path folder;
  std::string user;
};
// There is one slot for the whole process, whichever user it belongs to; a later request replaces
// one that is still waiting.
std::optional<PendingRemember> pending_remember;  // guarded by recent_lock

// The caller holds recent_lock. Entries without a usable path are dropped and the others rebuilt,
// so the callers can rely on every item having a resolved `path`, a name, `last_opened` (perhaps
// null) and `exists`.
Json load_recent_for(const std::string& user) {
  Json raw;
  try {
    raw = json_parse(read_file(recent_projects_file(user)));
  } catch (const std::exception&) {
    return Json::array();  // missing or damaged: an empty list
  }
  Json out = Json::array();
  if (!raw.is_array()) return out;
  std::unordered_set<std::string> seen;
  for (const Json& item : raw) {
    // The limit counts entries kept, so damaged or repeated ones in the file do not use up places.
    if (out.size() >= MAX_RECENT_PROJECTS) break;
    if (!item.is_object() || !item.contains("path") || !item["path"].is_string()) continue;
    const std::string& path = item["path"].get_ref<const std::string&>();
    if (path.empty()) continue;
    auto resolved = resolve_text(path);
    if (!resolved) continue;
    std::string key = lower_any(resolved->string());
    // Of two entries with the same key the first in the file stays.
    if (!seen.insert(key).second) continue;
    Json entry = Json::object();
    std::string name = item.contains("name") ? json_text(item["name"]) : "";
    entry["name"] = name.empty() ? folder_name(*resolved) : name;
    entry["path"] = resolved->string();
    entry["last_opened"] = item.contains("last_opened") ? item["last_opened"] : Json(nullptr);
    // Checked afresh on each load; the value stored in the file is not used.
    entry["exists"] = is_folder(*resolved);
    out.push_back(std::move(entry));
  }
  return out;
}

// The caller holds recent_lock. Entries past the limit are dropped from the end, and anything that
// is not an array is saved as an empty list.
void save_recent_for(const Json& list, const std::string& user) {
  Json kept = Json::array();
  if (list.is_array())
    for (const Json& item : list) {
      if (kept.size() >= MAX_RECENT_PROJECTS) break;
      kept.push_back(item);
    }
  fs::create_directories(user_state_dir(user));
  // Replaced in one step: a crash never leaves the list half-written.
  write_file_atomic(recent_projects_file(user), json_pretty(kept), 0644, "recent-projects");
}

void remember_for(const fs::path& folder, const std::string& user) {
  // Resolving comes before the list is loaded, so a failure here leaves the file untouched.
  fs::path resolved = resolve_path(folder);
  std::string key = lower_any(resolved.string());
  Json list = load_recent_for(user);
  Json entry = Json::object();
  entry["name"] = folder_name(resolved);
  entry["path"] = resolved.string();
  entry["last_opened"] = now_iso();
  entry["exists"] = true;
  bool replaced = false;
  for (auto& item : list) {
    if (lower_any(json_text(item["path"])) == key) {
      // A known project keeps its place in the list, but its name and time are overwritten. The
      // entry is copied here because it is moved from only when no match was found.
      item = entry;
      replaced = true;
      break;
    }
  }
  // A new project goes to the front; if the list was full, saving then drops the last one.
  if (!replaced) list.insert(list.begin(), std::move(entry));
  save_recent_for(list, user);
}

// Writes the start-up refresh if it is still pending; recent_lock is held.
// It is a convenience: a failure is logged and the list stays as it was.
void write_pending_remember() {
  if (!pending_remember) return;
  PendingRemember job = std::move(*pending_remember);
  // The slot is emptied before the attempt, so a failed write is not tried again by every later
  // call.
  pending_remember.reset();
  try {
    remember_for(job.folder, job.user);
  } catch (const std::exception& e) {
    std::cerr << "halvane-backend: cannot remember the project: " << e.what() << std::endl;
  }
}

}  // namespace

Json load_recent_projects(const RequestScope& rq) {
  std::lock_guard<std::mutex> lock(recent_lock);
  // Written first, so that the list returned already includes the start-up refresh when it is for
  // this user.
  write_pending_remember();
  return load_recent_for(rq.user_id());
}

void save_recent_projects(const RequestScope& rq, const Json& list) {
  std::lock_guard<std::mutex> lock(recent_lock);
  // `list` replaces everything stored for the user. Writing the pending entry before it keeps that
  // entry from being added to the new list afterwards.
  write_pending_remember();
  save_recent_for(list, rq.user_id());
}

void remember_project(const RequestScope& rq, const fs::path& folder) {
  std::lock_guard<std::mutex> lock(recent_lock);
  write_pending_remember();
  remember_for(folder, rq.user_id());
}

// Does no disk work. The folder and the user id are copied, so the request may be gone by the time
// the entry is written.
void remember_project_later(const RequestScope& rq, const fs::path& folder) {
  std::lock_guard<std::mutex> lock(recent_lock);
  pending_remember = PendingRemember{folder, rq.user_id()};
}

void write_remembered_project() {
  std::lock_guard<std::mutex> lock(recent_lock);
  write_pending_remember();
}

// The general entry comes first, then the recent projects in stored order, then the open project
// if the recent list lacks it.
Json list_projects_with_chats(const RequestScope& rq) {
  std::optional<fs::path> root = rq.workspace();
  std::string current_key = root ? project_path_key(*root) : "";
  Json out = Json::array();
  out.push_back(general_project_summary(rq));
  std::unordered_set<std::string> seen{""};
  bool current_listed = false;
  // The cleaned list holds resolved paths already, one per key.
  for (const Json& item : load_recent_projects(rq)) {
    std::string path = json_text(item["path"]);
    if (path.empty()) continue;
    fs::path resolved(path);
    // Lower-casing alone gives the same form of key as project_path_key, because the stored path
    // was resolved when the list was loaded.
    std::string key = lower_any(path);
    if (!seen.insert(key).second) continue;
    bool current = root && key == current_key;
    if (current) current_listed = true;
    Json entry = project_summary(rq, resolved);
    entry["last_opened"] = item.contains("last_opened") ? item["last_opened"] : Json(nullptr);
    entry["current"] = current;
    // The open project's chats come from the request itself, another folder's from its path. A
    // folder that is gone gets an empty list without a lookup.
    if (current)
      put_chat_list(entry, [&] { return list_chat_records(rq); });
    else if (is_folder(resolved))
      put_chat_list(entry, [&] { return list_chat_records_for(rq, resolved); });
    else
      entry["chats"] = Json::array();
    out.push_back(std::move(entry));
  }
  if (root && !current_listed) {
    Json entry = project_summary(rq, *root);
    entry["current"] = true;
    put_chat_list(entry, [&] { return list_chat_records(rq); });
    out.push_back(std::move(entry));
  }
  // The general entry counts towards the limit too, so a full recent list loses its last entry
  // here.
  if (out.size() > MAX_RECENT_PROJECTS) out.erase(out.begin() + MAX_RECENT_PROJECTS, out.end());
  return out;
}

Json open_project(RequestScope& rq, std::string_view path) {
  std::string text = trim(path);
  // An empty path closes the open project and leaves the recent list as it is.
  if (text.empty()) {
    rq.set_saved_workspace(std::nullopt);
    return no_project_summary(rq);
  }
  fs::path candidate = expand_user(text);
  // A relative path starts from the open project, or from the configured working folder when none
  // is open: with /w/app open, "lib" means /w/app/lib.
  if (candidate.is_relative()) {
    auto root = rq.workspace();
    candidate = (root ? *root : settings().cwd_workspace) / candidate;
  }
  fs::path resolved = resolve_path(candidate);
  std::error_code ec;
  auto st = fs::status(resolved, ec);
  if (!fs::exists(st)) throw AppError("Folder does not exist: " + resolved.string(), 404);
  if (!fs::is_directory(st)) throw AppError("Path is not a folder: " + resolved.string(), 400);
  // Reached only after both checks, so a path that is missing or not a folder leaves the open
  // project and the recent list unchanged.
  rq.set_saved_workspace(resolved);
  remember_project(rq, resolved);
  return project_summary(rq, resolved);
}

// Takes the project off the list only; its folder and chats are not deleted. A path that was not
// listed gives the same successful answer.
Json forget_project(RequestScope& rq, std::string_view path) {
  std::string text = trim(path);
  if (text.empty()) throw AppError("Project path is required", 400);
  fs::path resolved = resolve_path(expand_user(text));
  std::string key = lower_any(resolved.string());
  {
    // The lock covers just this block. list_projects_with_chats below takes it again through
    // load_recent_projects, and a std::mutex locked twice by one thread would hang or worse.
    std::lock_guard<std::mutex> lock(recent_lock);
    // A pending refresh of this very project must land before the removal, or it would put the
    // project back later.
    write_pending_remember();
    Json list = load_recent_for(rq.user_id());
    Json kept = Json::array();
    for (auto& item : list)
      if (lower_any(json_text(item["path"])) != key) kept.push_back(std::move(item));
    save_recent_for(kept, rq.user_id());
  }
  bool removed_current = false;
  if (auto root = rq.workspace(); root && project_path_key(*root) == key) {
    rq.set_saved_workspace(std::nullopt);
    removed_current = true;
  }
  Json out = Json::object();
  out["ok"] = true;
  out["removed"] = resolved.string();
  out["removed_current"] = removed_current;
  // Built after the workspace may have been cleared: it describes the still open project, or no
  // project if that was the one removed.
  out["project"] = project_summary(rq);
  Json projects = list_projects_with_chats(rq);
  out["projects"] = projects;
  // The same list goes out under two keys; the first took a copy, so it can be moved here.
  out["recent"] = std::move(projects);
  put_chat_list(out, [&] { return list_chat_records(rq); });
  return out;
}

Json get_roots() {
  Json roots = Json::array();
  roots.push_back({{"name", "/"}, {"path", "/"}, {"type", "root"}});
  fs::path home = home_dir();
  if (is_folder(home)) roots.push_back({{"name", folder_name(home)}, {"path", home.string()}, {"type", "home"}});
  return roots;
}

Json browse_folders(const RequestScope& rq, std::string_view path) {
  Json out = Json::object();
  // Without a path there is no folder to list, and the answer offers the starting points only.
  if (path.empty()) {
    out["path"] = "";
    out["parent"] = nullptr;
    out["roots"] = get_roots();
    out["folders"] = Json::array();
    return out;
  }
  fs::path folder = resolve_path(expand_user(path));
  if (!is_folder(folder)) throw AppError("Folder not found: " + folder.string(), 404);

  struct Child {
    std::string lower, name;
    fs::path path;
  };
  std::vector<Child> children;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    children.push_back({lower_any(name), name, it->path()});
  }
  // A failed open or step ends the loop with `ec` set, so a partly read folder is reported as an
  // error instead of being shown as complete.
  if (ec) throw AppError(ec.message() + ": '" + folder.string() + "'", 403);
  // The lower-case names were made once per child above. Names equal but for case keep the order
  // in which the folder gave them.
  std::stable_sort(children.begin(), children.end(), [](const Child& a, const Child& b) { return a.lower < b.lower; });

  static const std::unordered_set<std::string> skipped{"$Recycle.Bin", "System Volume Information", "__pycache__",
                                                       "node_modules"};
  Json folders = Json::array();
  for (const Child& child : children) {
    // Counts the entries kept, so hidden and skipped ones do not use up the limit.
    if (folders.size() >= MAX_BROWSE_FOLDERS) break;
    // The name tests come first because they need no disk access.
    if (child.name.empty() || child.name[0] == '.' || skipped.count(child.name)) continue;
    if (!is_folder(child.path)) continue;  // links to folders count as folders
    try {
      fs::path resolved = resolve_path(child.path);
      Json entry = Json::object();
      entry["name"] = child.name;
      // For a link the name shown is the link's own while the path is where it leads, so going
      // into it continues from the real folder.
      entry["path"] = resolved.string();
      entry["has_chats"] = is_folder(chat_dir_for(rq, resolved));
      folders.push_back(std::move(entry));
    } catch (const std::exception&) {
      continue;  // an entry that cannot be made is left out
    }
  }
  out["path"] = folder.string();
  fs::path parent = folder.parent_path();
  // The parent of "/" is "/" itself; null tells the caller there is nowhere further up.
  out["parent"] = parent == folder ? Json(nullptr) : Json(parent.string());
  out["roots"] = get_roots();
  out["folders"] = std::move(folders);
  return out;
}

}  // namespace halvane
