/*
 * Turns JSON tool calls into work on project files and puts the outcome back into JSON. Each tool
 * reads its arguments through ToolArgs, resolves the path with resolve_user_path, and only then
 * touches the disk. Listing runs through Lister, which gathers entries in one shared array while
 * it recurses; that array's size is also the limit that stops the walk. Searching is handed to
 * find_in_files. Writing and patching both end in write_text_file, followed by a journal record
 * built from its result.
 */
#include "workspace/file_tools.h"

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
#include "core/tool_args.h"
#include "core/users.h"
#include "core/fs_util.h"
#include "workspace/edit_journal.h"
#include "workspace/file_search.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"

namespace halvane {

namespace {

constexpr std::size_t MAX_LIST_ENTRIES = 600;
constexpr std::int64_t MAX_LIST_DEPTH = 6;
constexpr std::int64_t MAX_READ_LINES = 1200;
constexpr std::int64_t MAX_SEARCH_RESULTS = 200;

// Gives local time without a zone suffix, such as 2024-03-05T09:07:00. That is 19 characters, so
// the buffer has ample room.
std::string local_iso_seconds(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

std::string system_message(int err) { return std::error_code(err, std::generic_category()).message(); }

// A string is used as it is, without quotes; any other JSON value goes through json_text, so a
// number can serve as a query or as file content.
std::string text_value(const Json& value) { return value.is_string() ? value.get<std::string>() : json_text(value); }

// Lists a folder tree. Without full access every folder is opened from the
// one above it without following links; a link to a folder is entered only
// when it leads inside the project, and then from the root again.
class Lister {
 public:
  // The anchored_ initializer tests the member root_, since the parameter has already been moved
  // from. If the project root cannot be opened, blocked_ makes open_top refuse every folder
  // instead of falling back to opening by plain path.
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

  // Error entries count toward the limit too, because they sit in the same array.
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
    // Folders report 0 because their st_size says nothing about their contents.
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

  // Resolves the real path, which costs file system calls, so walk uses it only where joining
  // names would not do. Without a root, inside stays false.
  Shown shown_for(const fs::path& folder) const {
    Shown s{display_path(folder, root_), false};
    if (root_) {
      auto real = resolve_real_path(folder);
      s.inside = real && path_is_within(*real, *root_);
    }
    return s;
  }

  void walk(int fd, const fs::path& folder, std::int64_t remaining) { walk(fd, folder, shown_for(folder), remaining); }

  // Takes ownership of fd and closes it on every return. The descriptor stays open through the
  // recursion because children are checked and opened relative to it. At a remaining of 1 or less
  // the folder's children are still listed, but none is entered.
  void walk(int fd, const fs::path& folder, const Shown& shown, std::int64_t remaining) {
    UniqueFd owned(fd);
    if (full()) return;
    // closedir also closes the descriptor the stream was given, so the stream gets a duplicate and
    // fd remains usable for the fstatat and openat calls below.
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
        // A link whose target cannot be reached counts as a non-folder here, so it sorts among the
        // files.
        c.dir = ::fstatat(fd, raw, &st, 0) == 0 && S_ISDIR(st.st_mode);
        if (e->d_type == DT_UNKNOWN) {
          struct stat lst {};
          // The first status call followed links, so a second one that does not is needed to learn
          // whether the entry itself is a link.
          c.link = ::fstatat(fd, raw, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
        }
      }
      // Matching folders, and links to folders with such a name, are left out of the listing
      // altogether; a plain file of the same name is kept.
      if (c.dir && IGNORED_DIRS.count(c.name)) continue;
      // The lower-case key is computed once per child, so the sort does not redo it for every
      // comparison.
      c.key = unicode_lower(utf8_repair(c.name));
      children.push_back(std::move(c));
    }
    ::closedir(d);
    // Only as many children as the list can still take are put in order.
    auto before = [](const Child& a, const Child& b) {
      if (a.dir != b.dir) return a.dir;
      return a.key < b.key;
    };
    // Cannot wrap below zero: full() was checked on entry and nothing has been added since. Each
    // child adds at least one entry, so no more than room children can be used. With 590 entries
    // and 50 children, the first 10 in order are kept and only those are sorted.
    std::size_t room = MAX_LIST_ENTRIES - entries.size();
    if (children.size() > room) {
      std::nth_element(children.begin(), children.begin() + static_cast<std::ptrdiff_t>(room), children.end(), before);
      children.resize(room);
    }
    std::sort(children.begin(), children.end(), before);
    for (const auto& c : children) {
      // Checked for every child, since the subtree of an earlier sibling may have used up the
      // room.
      if (full()) return;
      fs::path p = folder / c.name;
      Shown child_shown;
      // A plain child of an inside folder must be inside too, so joining names is enough: "src"
      // gives "src/a.cc", and the root's "." gives "a.cc" rather than "./a.cc". A link may lead
      // elsewhere and has to be resolved.
      if (shown.inside && !c.link)
        child_shown = {shown.text == "." ? c.name : shown.text + "/" + c.name, true};
      else if (!root_)
        child_shown = {p.string(), false};
      else
        child_shown = shown_for(p);
      struct stat st {};
      // Follows links, so a link is shown with its target's type, size and time, and a dangling
      // one becomes an error entry.
      if (::fstatat(fd, c.name.c_str(), &st, 0) != 0) {
        add_error(p, child_shown.text, errno);
        continue;
      }
      add_entry(p, child_shown.text, st);
      // With depth 2 the start folder is walked with 2 and its subfolders with 1, where descent
      // stops. This bound also ends cycles made of links.
      if (!S_ISDIR(st.st_mode) || remaining <= 1) continue;
      int child = -1;
      if (!anchored_) {
        child = ::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      } else if (!c.link) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after it was read
        // from the directory.
        child = ::openat(fd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      } else {
        // A link may not carry the listing out of the project.
        auto real = resolve_real_path(p);
        // The link keeps the entry added above; it is just not entered.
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
  // Returns a raw descriptor that the caller must close; walk does so. A path outside the root
  // gives -1 with ELOOP.
  int open_inside(const fs::path& folder) {
    auto below = parts_below_root(folder);
    if (!below) {
      errno = ELOOP;
      return -1;
    }
    return project_->open_dir(*below, below->size(), O_RDONLY).release();
  }

  // With root /p, the folder /p/src/lib gives "src" and "lib"; the root itself gives an empty
  // list, because its relative path is "." and that part is dropped.
  std::optional<std::vector<std::string>> parts_below_root(const fs::path& p) const {
    if (!path_is_within(p, *root_)) return std::nullopt;
    std::vector<std::string> parts;
    auto rel = p.lexically_relative(*root_);
    for (const auto& part : rel)
      if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
  }

  // Must stay declared before anchored_, whose initializer reads it.
  std::optional<fs::path> root_;
  bool anchored_;
  bool blocked_ = false;
  bool hidden_;
  std::optional<ProjectRoot> project_;
};

}  // namespace

Json list_files_tool(const Json& args) {
  ToolArgs a("list_files", args, {"path", "depth", "include_hidden"});
  std::string path = a.text("path", ".");
  std::int64_t depth = a.whole("depth", 2, 0);
  bool include_hidden = a.flag("include_hidden", false);

  fs::path target = resolve_user_path(path);
  std::optional<struct stat> st = project_path_status(target);
  if (!st) throw AppError("Path not found: " + path, 404);
  depth = std::clamp<std::int64_t>(depth, 0, MAX_LIST_DEPTH);

  std::optional<fs::path> root = workspace_root(false);
  Lister lister(root, !has_full_access(), include_hidden);
  // A start path that is not a folder yields a single entry for itself.
  if (!S_ISDIR(st->st_mode)) {
    lister.add_entry(target, *st);
  } else {
    int fd = lister.open_top(target);
    if (fd < 0)
      lister.add_error(target, errno);
    else
      lister.walk(fd, target, depth);
  }

  std::string shown = display_path(target, root);
  // Counted before the array is moved into the result.
  std::size_t n = lister.entries.size();
  Json result = Json::object();
  result["root"] = shown;
  result["entries"] = std::move(lister.entries);
  result["truncated"] = n >= MAX_LIST_ENTRIES;
  result["summary"] = "Listed " + std::to_string(n) + " entries under " + shown;
  return result;
}

Json read_file_tool(const Json& args) {
  ToolArgs a("read_file", args, {"path", "start_line", "max_lines"});
  std::string path = a.required_text("path");
  std::int64_t start = std::max<std::int64_t>(1, a.whole("start_line", 1, 1));
  std::int64_t max_lines = std::clamp<std::int64_t>(a.whole("max_lines", 400, 400), 1, MAX_READ_LINES);

  fs::path target = resolve_user_path(path);
  std::string text = read_text_file(target);
  // The lines are views into text, which must stay alive and unchanged until content is built.
  std::vector<std::string_view> lines = split_text_lines(text);
  auto total = static_cast<std::int64_t>(lines.size());

  std::string content;
  std::int64_t taken = 0;
  for (std::int64_t i = start; i <= total && taken < max_lines; ++i, ++taken) {
    if (taken) content += '\n';
    content += std::to_string(i);
    content += ": ";
    content.append(lines[static_cast<std::size_t>(i - 1)]);
  }
  // Start 5 with 3 lines taken ends at 7. When start lies past the last line nothing is taken, end
  // equals start, and truncated comes out false.
  std::int64_t end = taken ? start + taken - 1 : start;
  std::string shown = to_rel(target);
  Json result = Json::object();
  result["path"] = shown;
  result["start_line"] = start;
  result["end_line"] = end;
  result["total_lines"] = total;
  result["truncated"] = end < total;
  result["content"] = std::move(content);
  result["summary"] = "Read " + shown + " lines " + std::to_string(start) + "-" + std::to_string(end);
  return result;
}

Json search_files_tool(const Json& args) {
  ToolArgs a("search_files", args, {"query", "path", "glob", "max_results"});
  std::string query = text_value(a.required("query"));
  std::string path = a.text("path", ".");
  std::string glob = a.text("glob", "*");
  std::int64_t max_results = std::clamp<std::int64_t>(a.whole("max_results", 80, 80), 1, MAX_SEARCH_RESULTS);
  if (query.empty()) throw AppError("Search query is required", 400);

  fs::path target = resolve_user_path(path);
  if (!project_path_status(target)) throw AppError("Search path not found: " + path, 404);

  SearchRequest req;
  req.query = query;
  // SearchRequest requires a non-empty glob, so an empty one is widened to match every name.
  req.glob = glob.empty() ? "*" : glob;
  req.max_results = static_cast<std::size_t>(max_results);
  req.root = workspace_root(false);
  req.full_access = has_full_access();
  Json results = find_in_files(target, req);

  std::size_t n = results.size();
  Json result = Json::object();
  result["query"] = query;
  result["path"] = display_path(target, req.root);
  result["results"] = std::move(results);
  // The search stops at the limit, so reaching it exactly also counts as truncated; whether more
  // matches exist is not known.
  result["truncated"] = n >= req.max_results;
  result["summary"] = "Found " + std::to_string(n) + " matches for " + quoted_form(query);
  return result;
}

Json write_file_tool(const Json& args) {
  ToolArgs a("write_file", args, {"path", "content", "create_dirs"});
  std::string path = a.required_text("path");
  const Json& content = a.required("content");
  bool create_dirs = a.flag("create_dirs", true);
  // Refused before text_value, which would otherwise turn null into text to be written.
  if (content.is_null()) throw AppError("content is required", 400);
  fs::path target = resolve_user_path(path);
  std::string text = text_value(content);
  Json result = write_text_file(target, text, create_dirs);
  journal_tool_write("write_file", result, text);
  return result;
}

Json patch_file_tool(const Json& args) {
  ToolArgs a("patch_file", args, {"path", "find", "replace", "count"});
  std::string path = a.required_text("path");
  std::string find = text_value(a.required("find"));
  const Json& replace_value = a.required("replace");
  std::int64_t count = a.whole("count", 1, 1);
  // An empty find would match at every position without moving pos forward, so a negative count
  // would loop forever.
  if (find.empty()) throw AppError("find must be a non-empty string", 400);
  std::string replace = text_value(replace_value);

  fs::path target = resolve_user_path(path);
  std::string old_text = read_text_file(target);
  if (old_text.find(find) == std::string::npos)
    throw AppError("Text to replace was not found in " + to_rel(target), 404);

  std::string new_text;
  new_text.reserve(old_text.size());
  std::size_t pos = 0;
  std::int64_t done = 0;
  // A negative count replaces every occurrence and 0 replaces none. The search runs over old_text,
  // so inserted text is never matched again. Replacing "aa" with "b" in "aaaaa" without a limit
  // hits at 0 and 2, then the tail "a" is appended, giving "bba".
  while (count < 0 || done < count) {
    std::size_t at = old_text.find(find, pos);
    if (at == std::string::npos) break;
    new_text.append(old_text, pos, at - pos);
    new_text += replace;
    pos = at + find.size();
    ++done;
  }
  new_text.append(old_text, pos, std::string::npos);

  // Happens when replace equals find or count is 0; the file is then neither written nor
  // journaled.
  if (new_text == old_text) {
    std::string shown = to_rel(target);
    Json result = Json::object();
    result["path"] = shown;
    result["summary"] = "Patched " + shown;
    return result;
  }
  Json result = write_text_file(target, new_text, false);
  // Replaces the summary of the write, so the journal receives the patch wording.
  result["summary"] = "Patched " + result["path"].get<std::string>();
  journal_tool_write("patch_file", result, new_text);
  return result;
}

}  // namespace halvane
