#include "workspace/file_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include "core/app_error.h"
#include "core/text.h"
#include "core/fs_util.h"
#include "workspace/project_paths.h"
#include "workspace/project_root.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

std::string local_iso_seconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// Lists a folder tree. Without full access every folder is opened from the
// one above it without following links; a link to a folder is entered only
// when it leads inside the project, and then from the root again.
class Lister {
 public:
  Lister(std::optional<fs::path> root, bool anchored, bool include_hidden)
      : root_(std::move(root)), anchored_(anchored && root_), hidden_(include_hidden) {
    if (anchored_) {
      try {
        project_.emplace(*root_);
      } catch (const std::system_error&) {
        anchored_ = false, blocked_ = true;
      }
    }
  }

  Json entries = Json::array();

  bool full() const { return entries.size() >= MAX_LIST_ENTRIES; }

  void add_error(const fs::path& path, int err) { add_error(path, display_path(path, root_), err); }

  void add_error(const fs::path&, const std::string& shown, int err) {
    Json e = Json::object();
    e["path"] = shown;
    e["type"] = "error";
    e["error"] = system_message(err);
    entries.push_back(std::move(e));
  }

  void add_entry(const fs::path& path, const struct stat& st) { add_entry(path, display_path(path, root_), st); }

  void add_entry(const fs::path& path, const std::string& shown, const struct stat& st) {
    bool dir = S_ISDIR(st.st_mode);
    Json e = Json::object();
    e["path"] = shown;
    e["name"] = path.filename().string();
    e["type"] = dir ? "dir" : "file";
    e["size"] = dir ? 0 : static_cast<std::int64_t>(st.st_size);
    e["modified"] = local_iso_seconds(st.st_mtime);
    entries.push_back(std::move(e));
  }

  // Opens a folder of the walk for reading: -1 with errno when it cannot be.
  int open_top(const fs::path& folder) {
    if (blocked_) {
      errno = EACCES;
      return -1;
    }
    if (!anchored_) return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return open_inside(folder);
  }

  // How a folder of the walk is shown: its display path, and whether it lies
  // inside the project, so that its plain children are shown as
  // "{folder}/{name}" without resolving each of them again.
  struct Shown {
    std::string text;
    bool inside = false;
  };

  Shown shown_for(const fs::path& folder) const {
    Shown s{display_path(folder, root_), false};
    if (root_) {
      auto real = resolve_real_path(folder);
      s.inside = real && path_is_within(*real, *root_);
    }
    return s;
  }

  void walk(int fd, const fs::path& folder, std::int64_t remaining) { walk(fd, folder, shown_for(folder), remaining); }

  void walk(int fd, const fs::path& folder, const Shown& shown, std::int64_t remaining) {
    UniqueFd owned(fd);
    if (full()) return;
    DIR* d = ::fdopendir(::dup(fd));
    if (!d) {
      add_error(folder, shown.text, errno);
      return;
    }
    struct Child {
      std::string name, key;
      bool dir, link;
    };
    // The type comes from the folder entry itself; only links and entries of
    // unknown type are asked with a status call (which follows links).
    std::vector<Child> children;
    while (struct dirent* e = ::readdir(d)) {
      const char* raw = e->d_name;
      if (raw[0] == '.' && (raw[1] == 0 || (raw[1] == '.' && raw[2] == 0))) continue;
      if (!hidden_ && raw[0] == '.') continue;
      Child c{raw, {}, e->d_type == DT_DIR, e->d_type == DT_LNK};
      if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
        struct stat st {};
        c.dir = ::fstatat(fd, raw, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (e->d_type == DT_UNKNOWN) {
          struct stat lst {};
          c.link = ::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        }
      }
      if (c.dir && IGNORED_DIRS.count(c.name)) continue;
      c.key = unicode_lower(utf8_repair(c.name));
      children.push_back(std::move(c));
    }
    ::closedir(d);
    // Only as many children as the list can still take are put in order.
    auto before = [](const Child& a, const Child& b) {
      if (a.dir != b.dir) return a.dir;
      return a.key < b.key;
    };
    std::size_t room = MAX_LIST_ENTRIES - entries.size();
    if (children.size() > room) {
      std::nth_element(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(room), children.end(), before);
      children.resize(room);
    }
    std::sort(children.begin(), children.end(), before);
    for (const auto& c : children) {
      if (full()) return;
      fs::path p = folder / c.name;
      Shown child_shown;
      if (shown.inside && !c.link)
        child_shown = {shown.text == "." ? c.name : shown.text + "/" + c.name, true};
      else if (!root_)
        child_shown = {p.string(), false};
      else
        child_shown = shown_for(p);
      struct stat st {};
      if (::fstatat(fd, c.name.c_str(), &st, 0) != 0) {
        add_error(p, child_shown.text, errno);
        continue;
      }
      add_entry(p, child_shown.text, st);
      if (!S_ISDIR(st.st_mode) || remaining <= 1) continue;
      int child = -1;
      if (!anchored_) {
        child = ::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else if (!c.link) {
        child = ::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } else {
        // A link may not carry the listing out of the project.
        auto real = resolve_real_path(p);
        if (!real || !path_is_within(*real, *root_)) continue;
        child = open_inside(*real);
      }
      if (child < 0) {
        add_error(p, child_shown.text, errno);
        continue;
      }
      walk(child, p, child_shown, remaining - 1);
    }
  }

 private:
  int open_inside(const fs::path& folder) {
    auto below = parts_below_root(folder);
    if (!below) {
      errno = ELOOP;
      return -1;
    }
    return project_->open_dir(*below, below->size(), O_RDONLY).release();
  }

  std::optional<std::vector<std::string>> parts_below_root(const fs::path& p) const {
    if (!path_is_within(p, *root_)) return std::nullopt;
    std::vector<std::string> parts;
    auto rel = p.lexically_relative(*root_);
    for (const auto& part : rel)
      if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
  }

  std::optional<fs::path> root_;
  bool anchored_;
  bool blocked_ = false;
  bool hidden_;
  std::optional<ProjectRoot> project_;
};

}  // namespace

Json list_entries(const RequestScope& rq, const fs::path& target, const struct stat& st, std::int64_t depth,
                  bool include_hidden) {
  Lister lister(rq.workspace(), !rq.full_access(), include_hidden);
  if (!S_ISDIR(st.st_mode)) {
    lister.add_entry(target, st);
  } else {
    int fd = lister.open_top(target);
    if (fd < 0)
      lister.add_error(target, errno);
    else
      lister.walk(fd, target, depth);
  }
  return std::move(lister.entries);
}

}  // namespace halvane
