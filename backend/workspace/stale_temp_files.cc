/*
 * Sweeps the data folders, then gathers the project folders into a set, so one shared by several
 * users is swept once, and returns the total removed; each sweep has a depth and an entry limit.
 */
#include "workspace/stale_temp_files.h"

#include <set>
#include <system_error>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/users.h"
#include "workspace/project_paths.h"

namespace halvane {

std::size_t remove_stale_temp_files_at_start() {
  constexpr int DATA_DEPTH = 8, PROJECT_DEPTH = 32;
  constexpr std::size_t DATA_ENTRIES = 100000, PROJECT_ENTRIES = 200000;
  const Folders& dirs = settings().dirs;
  std::size_t removed = remove_stale_temp_files(dirs.user_data_dir, DATA_DEPTH, DATA_ENTRIES, true);
  // A state folder inside the data folder is left to the sweep above.
  if (!path_is_within(dirs.app_state_dir, dirs.user_data_dir))
    removed += remove_stale_temp_files(dirs.app_state_dir, DATA_DEPTH, DATA_ENTRIES, true);

  std::set<fs::path> projects;
  if (!settings().cwd_workspace.empty()) projects.insert(resolve_path(settings().cwd_workspace));
  std::error_code ec;
  // Errors land in ec and end the loop without throwing; projects gathered so far are still swept.
  for (fs::directory_iterator it(dirs.users_dir, ec), end; !ec && it != end; it.increment(ec)) {
    try {
      if (auto ws = get_user_workspace(it->path().filename().string())) projects.insert(*ws);
    } catch (const std::exception&) {
      // an unreadable state file names no project
    }
  }
  for (const auto& project : projects)
    removed += remove_stale_temp_files(project, PROJECT_DEPTH, PROJECT_ENTRIES, false);
  return removed;
}

}  // namespace halvane
