/*
 * Copies an already open file into a freshly made backup folder and gives back the path to show
 * for it. make_backup claims a stamp folder, works out the path below it, fills a temporary file
 * there and renames it into place. Folders and files are reached through descriptors, while full
 * paths serve for messages. Failures leave as exceptions, and TempGuard then removes the
 * unfinished copy, though the stamp folder stays.
 */
#include "workspace/project_backups.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/fs_util.h"
#include "workspace/project_paths.h"
#include "workspace/project_root.h"

namespace halvane {

namespace {

// The highest suffix still tried: "-10000" is attempted, the next round throws.
constexpr int MAX_STAMP_SUFFIX = 10000;
// A name may already fill the 255 bytes Linux file systems usually allow, so a temporary name
// built on all of it would not fit.
constexpr std::size_t TEMP_STEM_BYTES = 96;

// Local time can repeat when clocks are set back; make_backup's suffixes cover that as well.
std::string local_stamp(const char* format) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Reads from the descriptor's current offset and never seeks, so `from` must stand at its start
// for a whole copy, and is left at its end.
void copy_fd(int from, int to, const fs::path& source, const fs::path& target) {
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_path_error(errno, "cannot read", source);
    }
    if (n == 0) return;
    write_all(to, std::string_view(buf, static_cast<std::size_t>(n)), target);
  }
}

}  // namespace

// For EEXIST, "cannot create" and /a/b, what() reads "cannot create '/a/b': File exists".
[[noreturn]] void throw_path_error(int err, const std::string& what, const fs::path& path) {
  throw std::system_error(err, std::generic_category(), what + " '" + path.string() + "'");
}

// `cut` is the first byte dropped; while it is a UTF-8 continuation byte, the cut moves back.
// Sixty two-byte letters make a stem of 121 bytes: byte 96 is the second half of a letter, so the
// cut falls to 95, leaving the dot and 47 letters.
std::string temp_stem(const std::string& name) {
  std::string stem = "." + name;
  if (stem.size() > TEMP_STEM_BYTES) {
    std::size_t cut = TEMP_STEM_BYTES;
    while (cut > 1 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

std::string make_backup(int src, const struct stat& st, const fs::path& real, const fs::path& root) {
  fs::path backups_path = root / STATE_DIR_NAME / "backups";
  // Never entered through a link: a ".morva-lite" or "backups" that is one
  // must not carry copies of project files anywhere else.
  UniqueFd backups = ProjectRoot(root).open_state_dir({"backups"}, O_PATH, true);
  // Each backup gets a folder of its own, made new here: nothing planted in
  // advance can be in it, and a second backup within the same second keeps
  // the first one.
  std::string base = local_stamp("%Y%m%d-%H%M%S"), stamp;
  // mkdirat both tests and claims the name, so two backups running at once cannot get the same
  // folder: the loser sees EEXIST and tries the next suffix.
  for (int n = 1;; ++n) {
    if (n > MAX_STAMP_SUFFIX) throw_path_error(EEXIST, "cannot create a backup folder in", backups_path);
    stamp = n == 1 ? base : base + "-" + std::to_string(n);
    if (::mkdirat(backups.get(), stamp.c_str(), 0777) == 0) break;
    if (errno != EEXIST) throw_path_error(errno, "cannot create", backups_path / stamp);
  }
  std::vector<std::string> parts;
  if (auto below = parts_below(real, root)) {
    parts = part_names(*below);
  } else {
    // Colons are dropped from each part, so "a:b" becomes "ab" and a part that was only a colon
    // vanishes.
    parts.push_back("external");
    for (const auto& p : name_parts(real)) {
      std::string part = p.string();
      std::erase(part, ':');
      if (!part.empty()) parts.push_back(part);
    }
  }
  // Happens when `real` is the root itself. Past this point parts.back() and parts.end() - 1 rely
  // on at least one part.
  if (parts.empty()) throw_path_error(EISDIR, "cannot back up", real);
  std::vector<std::string> folders = {stamp};
  folders.insert(folders.end(), parts.begin(), parts.end() - 1);
  fs::path target = backups_path / stamp;
  for (const auto& p : parts) target /= p;
  UniqueFd dir(open_dir_below(backups.get(), folders, folders.size(), O_PATH, true));
  if (!dir) {
    if (errno == ELOOP) throw_state_link("backups/" + stamp);
    throw_path_error(errno, "cannot create", target.parent_path());
  }

  // Declared after `dir`, so it is destroyed first and its unlinkat still has an open folder
  // descriptor.
  TempGuard tmp{dir.get(), temp_file_name(temp_stem(parts.back()))};
  // Mode 0600 keeps the contents to the owner until the original mode is set after copying.
  UniqueFd out(::openat(dir.get(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw_path_error(errno, "cannot create", target);
  copy_fd(src, out.get(), real, target);
  ::fchmod(out.get(), st.st_mode & 07777);
  // Set after the copying, since each write would move the modification time again.
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  ::futimens(out.get(), times);
  // Flushed before the rename, so that the final name does not appear ahead of its data after a
  // crash.
  if (::fsync(out.get()) != 0) throw_path_error(errno, "cannot flush", target);
  // release() gives up ownership first, so the descriptor is not closed a second time by `out`,
  // and an error from close is still reported.
  if (::close(out.release()) != 0) throw_path_error(errno, "cannot close", target);
  if (::renameat(dir.get(), tmp.name.c_str(), dir.get(), parts.back().c_str()) != 0)
    throw_path_error(errno, "cannot create", target);
  tmp.armed = false;
  std::string shown = ".morva-lite/backups/" + stamp;
  for (const auto& p : parts) shown += "/" + p;
  return shown;
}

}  // namespace halvane
