// Clearing up after writers that were killed mid-write: the temporary files
// they left in the user data folder and in the users' projects.
#pragma once

#include <cstddef>

namespace halvane {

// Removes the temporary files of writers that were killed mid-write: in the
// user data folder (state, secrets and chat files, including the older
// "{stem}.{32 hex}.tmp" form) and in every user's open project and the
// start-up project (project files and backups). Files of a process that
// still runs are kept, this one's included, so it may run beside requests.
// Called once at start, in the background once the server listens; returns
// how many were removed.
std::size_t remove_stale_temp_files_at_start();

}  // namespace halvane
