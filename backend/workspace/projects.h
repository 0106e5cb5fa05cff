// Projects: opening and closing the user's project folder, each user's list
// of recently opened projects ("recent-projects.json", at most 20, one entry
// per project key), the project list of the side panel (the general entry
// first, then each project with its chats) and browsing the machine's folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* NO_PROJECT_NAME = "Без проекта";
inline constexpr std::size_t MAX_RECENT_PROJECTS = 20;
inline constexpr std::size_t MAX_BROWSE_FOLDERS = 250;

// Name of the open project, or "Без проекта".
std::string project_name(const RequestScope& rq);
// Summary of the given folder, else of the open project, else the
// no-project summary.
Json project_summary(const RequestScope& rq, const std::optional<fs::path>& folder = std::nullopt);
// The first entry of every project list: the chats without a project.
Json general_project_summary(const RequestScope& rq);

// The cleaned list: valid entries only, resolved, one per key, at most 20,
// "exists" recomputed. A missing or damaged file reads as empty.
Json load_recent_projects(const RequestScope& rq);
// Writes the first 20 entries, replacing the file in one step.
void save_recent_projects(const RequestScope& rq, const Json& list);

// The resolved absolute path in lower case ("" for an empty path).
std::string project_path_key(const fs::path& path);
std::string project_path_key(std::string_view path);

// Puts the folder first in the recent list, or refreshes its entry in place.
void remember_project(const RequestScope& rq, const fs::path& folder);
// The same for the current user, written later by write_remembered_project
// so that the program's start waits for no disk flush; any use of the list
// before then writes it first. A failure is logged, the list left as it was.
void remember_project_later(const RequestScope& rq, const fs::path& folder);
void write_remembered_project();
// Drops the folder from the recent list and closes it when it is open.
Json forget_project(RequestScope& rq, std::string_view path);
// Opens a folder as the user's project (an empty path closes the project).
Json open_project(RequestScope& rq, std::string_view path);
Json list_projects_with_chats(const RequestScope& rq);

Json get_roots();
Json browse_folders(const RequestScope& rq, std::string_view path = "");

}  // namespace halvane
