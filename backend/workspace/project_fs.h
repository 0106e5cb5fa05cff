// Opening folders below a known folder without ever following a link: the
// names are walked from that folder in one openat2 call with
// RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS where the kernel offers it, else
// one openat with O_NOFOLLOW per name. A link met anywhere on the way, even
// one swapped in a moment ago, stops the walk with ELOOP instead of carrying
// it somewhere else. The sandbox reaches every project file this way.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace halvane {

// Opens the folder named by the first `count` of `parts` below the folder
// `dirfd` (each part one plain name: no "/", "." or ".."). `flags` are the
// open flags of the last folder (O_PATH or O_RDONLY; O_DIRECTORY, O_NOFOLLOW
// and O_CLOEXEC are added). Returns the descriptor, or -1 with errno: ELOOP
// when a link is in the way, ENOENT when a name is missing, ENOTDIR when a
// name is something other than a folder. With `create`, missing folders are
// made (mode 0777 less the umask) and entered the same way.
int open_dir_below(int dirfd, const std::vector<std::string>& parts, std::size_t count, int flags,
                   bool create = false);

// Whether walks may use openat2 (on by default when the kernel has it);
// tests turn it off to try the per-name walk on the same cases.
void set_openat2_allowed(bool allowed);
bool openat2_in_use();

}  // namespace halvane
