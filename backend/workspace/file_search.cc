#include "workspace/file_search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/fs_util.h"
#include "core/settings.h"
#include "core/text.h"
#include "workspace/glob_match.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"
#include "workspace/text_codec.h"


namespace halvane {

namespace {

// Files and folders a walk goes through between two searches of the
// backlog: enough to keep the second thread busy while the walking thread
// lists a folder, few enough that little is held open at once.
constexpr std::size_t BACKLOG = 32;

std::string join_name(const std::string& dir, const std::string& name) {
  return dir + (dir.back() == '/' ? "" : "/") + name;
}

// True when the extension of a plain name is one of BINARY_EXTENSIONS, in
// any letter case. The extensions are ASCII, and no other letter lower-cases
// to an ASCII one but U+212A (to "k") and U+0130 (to "i" and a combining
// dot), which no extension holds; so ASCII lower case tells the same as
// file_extension without building a path for every file.
bool has_binary_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string_view ext = name.substr(dot);
  char lower[16];
  if (ext.size() > sizeof lower) return false;
  for (std::size_t i = 0; i < ext.size(); ++i)
    lower[i] = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] + ('a' - 'A')) : ext[i];
  return BINARY_EXTENSIONS.count(std::string(lower, ext.size())) > 0;
}

// One file to search, in the order of the walk, with its hits once searched.
struct FileJob {
  std::shared_ptr<const UniqueFd> dir;  // the folder it is opened from
  std::string name;
  std::string path;  // for links only: where they lead is looked up by path
  std::string display;
  bool is_link = false;
  bool done = false;
  Json hits = Json::array();
};

// Walks the tree on the calling thread and searches the files it lists on
// that thread and one more. Files wait in a queue in walk order; each is
// searched on its own, and the hits of the queue's finished head are moved
// into the results in that order, so the threads only change who does the
// work. Once the results are full, walking and searching stop.
class TreeSearch {
 public:
  TreeSearch(const SearchRequest& req, Json& results)
      : req_(req),
        pattern_(req.glob),
        match_all_(req.glob.find_first_not_of('*') == std::string::npos),
        results_(results),
        walker_matcher_(req.query, req.max_results),
        helper_matcher_(req.query, req.max_results) {
    walker_matcher_.set_cancel(&stop_);
    helper_matcher_.set_cancel(&stop_);
  }

  // Without full access: folders and files are opened from the root without
  // following links, and links are followed only after a fresh look at where
  // they lead.
  bool anchored = false;
  std::optional<ProjectRoot> project;

  std::optional<std::vector<std::string>> parts_below_root(const fs::path& p) const {
    if (!req_.root || !path_is_within(p, *req_.root)) return std::nullopt;
    std::vector<std::string> parts;
    for (const auto& part : p.lexically_relative(*req_.root))
      if (!part.empty() && part != ".") parts.push_back(part.string());
    return parts;
  }

  // Opens a regular file (or what a link leads to) below `dirfd` for reading.
  int open_file(int dirfd, const std::string& path, const std::string& name, bool is_link) const {
    if (!anchored) return ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (!is_link) return ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
    auto real = resolve_real_path(path);
    auto parts = real ? parts_below_root(*real) : std::nullopt;
    if (!parts || parts->empty()) return -1;
    UniqueFd dir = project->open_dir(*parts, parts->size() - 1, O_PATH);
    if (!dir) return -1;
    return ::openat(dir.get(), parts->back().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  }

  // Searches the folder `fd` (taken over) and everything below it.
  void run(int fd, const std::string& dir, const std::optional<std::string>& dir_display) {
    std::thread helper;
    try {
      helper = std::thread([this] { help(); });
    } catch (const std::system_error&) {
      // No second thread: the walking thread searches everything itself.
    }
    struct Joiner {
      TreeSearch& search;
      std::thread& thread;
      ~Joiner() {
        if (!thread.joinable()) return;
        {
          std::lock_guard<std::mutex> lock(search.mu_);
          search.walk_done_ = true;
        }
        search.wake_.notify_all();
        thread.join();
      }
    } joiner{*this, helper};
    try {
      walk(fd, dir, dir_display);
    } catch (...) {
      fail(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      walk_done_ = true;
    }
    wake_.notify_all();
    work_off(0);
    if (helper.joinable()) helper.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  bool candidate(const std::string& name, const std::string& display) const {
    return match_all_ || pattern_.matches(name) || pattern_.matches(display);
  }

  // Display path of a non-link entry below a folder with a known display.
  static std::string child_display(const std::optional<std::string>& dir_display, const std::string& dir,
                                   const std::string& name) {
    if (!dir_display) return join_name(dir, name);
    return *dir_display == "." ? name : *dir_display + "/" + name;
  }

  void fail(std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!error_) error_ = error;
    stop_ = true;
    wake_.notify_all();
  }

  std::size_t unclaimed() const { return base_ + jobs_.size() - next_; }

  // Takes the next file of the queue; call with mu_ held and unclaimed() > 0.
  FileJob& claim(std::size_t& limit) {
    FileJob& job = jobs_[next_ - base_];
    ++next_;
    // The files before it cannot leave it more room than this.
    limit = req_.max_results - results_.size();
    return job;
  }

  void search(FileJob& job, std::size_t limit, LineMatcher& matcher) {
    try {
      if (!stop_) {
        int file = open_file(job.dir->get(), job.path, job.name, job.is_link);
        job.dir.reset();
        matcher.set_limit(limit);
        if (file >= 0) matcher.search_fd(file, job.display, job.hits);
      }
    } catch (...) {
      fail(std::current_exception());
    }
    std::lock_guard<std::mutex> lock(mu_);
    job.done = true;
    job.dir.reset();
    while (!jobs_.empty() && jobs_.front().done && !stop_) {
      for (auto& hit : jobs_.front().hits) {
        if (results_.size() >= req_.max_results) break;
        results_.push_back(std::move(hit));
      }
      if (results_.size() >= req_.max_results) {
        stop_ = true;
        wake_.notify_all();
      }
      jobs_.pop_front();
      ++base_;
    }
  }

  // The walking thread's share: searches files while more than `backlog` wait.
  void work_off(std::size_t backlog) {
    for (;;) {
      std::size_t limit = 0;
      FileJob* job;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_ || unclaimed() <= backlog) return;
        job = &claim(limit);
      }
      search(*job, limit, walker_matcher_);
    }
  }

  // The second thread: searches files until the walk is over and the queue empty.
  void help() {
    for (;;) {
      std::size_t limit = 0;
      FileJob* job;
      {
        std::unique_lock<std::mutex> lock(mu_);
        wake_.wait(lock, [this] { return stop_ || walk_done_ || unclaimed() > 0; });
        if (stop_ || unclaimed() == 0) return;
        job = &claim(limit);
      }
      search(*job, limit, helper_matcher_);
    }
  }

  // Lists a folder straight from its descriptor, a large batch of entries
  // per call.
  struct Entry {
    std::string name;
    bool is_link;
  };
  void list(int fd, std::vector<Entry>& files, std::vector<std::string>& dirs) {
    if (dirents_.empty()) dirents_.resize(64 * 1024);
    for (;;) {
      ssize_t got = ::getdents64(fd, dirents_.data(), dirents_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;  // what could not be listed is passed over
      for (ssize_t at = 0; at < got;) {
        auto* e = reinterpret_cast<const struct dirent64*>(dirents_.data() + at);
        at += e->d_reclen;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        unsigned char type = e->d_type;
        if (type == DT_UNKNOWN) {
          struct stat st {};
          if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            type = DT_REG;  // unknown: treated as a file, which fails to open
          } else {
            type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
          }
        }
        if (type == DT_DIR) {
          dirs.emplace_back(name);
        } else if (type == DT_LNK) {
          struct stat st {};
          // links to folders are never entered
          if (!(::fstatat(fd, name, &st, 0) == 0 && S_ISDIR(st.st_mode))) files.push_back({name, true});
        } else {
          files.push_back({name, false});
        }
      }
    }
  }

  void walk(int fd, const std::string& dir, const std::optional<std::string>& dir_display) {
    auto folder = std::make_shared<const UniqueFd>(fd);
    // Files (links among them) in the order the folder lists them.
    std::vector<Entry> files;
    std::vector<std::string> dirs;
    list(fd, files, dirs);
    std::vector<FileJob> batch;
    auto add = [&](const std::string& name, bool link) {
      FileJob job;
      if (link) {
        std::string path = join_name(dir, name);
        auto real = resolve_real_path(path);
        bool inside = real && req_.root && path_is_within(*real, *req_.root);
        // Without full access a link may not carry the search out of the project.
        if (!inside && !req_.full_access) return;
        job.display = display_path(path, req_.root);
        job.path = std::move(path);
        job.is_link = true;
      } else {
        job.display = child_display(dir_display, dir, name);
      }
      if (!candidate(name, job.display) || has_binary_extension(name)) return;
      job.dir = folder;
      job.name = name;
      batch.push_back(std::move(job));
    };
    for (const auto& f : files) add(f.name, f.is_link);
    if (!batch.empty()) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        for (auto& job : batch) jobs_.push_back(std::move(job));
      }
      wake_.notify_one();
    }
    work_off(BACKLOG);

    for (const auto& sub : dirs) {
      if (stop_) return;
      if (sub[0] == '.' || IGNORED_DIRS.count(sub)) continue;
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (anchored ? O_NOFOLLOW : 0);
      int child = ::openat(fd, sub.c_str(), flags);
      if (child < 0) continue;
      std::string path = join_name(dir, sub);
      walk(child, path, dir_display ? std::optional<std::string>(child_display(dir_display, dir, sub)) : std::nullopt);
    }
  }

  const SearchRequest& req_;
  GlobPattern pattern_;
  bool match_all_;
  Json& results_;  // guarded by mu_ while the helper runs
  LineMatcher walker_matcher_, helper_matcher_;
  std::vector<char> dirents_;

  std::mutex mu_;
  std::condition_variable wake_;  // for the helper: files queued, the walk over, or stop
  std::deque<FileJob> jobs_;      // not yet merged, in walk order
  std::size_t base_ = 0;          // walk index of jobs_.front()
  std::size_t next_ = 0;          // walk index of the next file to claim
  bool walk_done_ = false;
  std::atomic<bool> stop_{false};
  std::exception_ptr error_;
};

}  // namespace

Json find_in_files(const fs::path& start, const SearchRequest& request) {
  Json results = Json::array();
  TreeSearch search(request, results);
  std::optional<std::vector<std::string>> below;
  if (!request.full_access && request.root) {
    try {
      search.project.emplace(*request.root);
      below = search.parts_below_root(start);
    } catch (const std::system_error&) {
      // a project folder that cannot be opened: searched as a plain path
    }
    search.anchored = below.has_value();
  }
  // The starting point itself, reached as the sandbox reaches files: its
  // folder first, then the entry, looked at before anything is opened.
  UniqueFd parent;
  std::string name(1, '.');
  int nofollow = 0;
  if (search.anchored && below->empty()) {
    parent.reset(::openat(search.project->fd(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  } else if (search.anchored) {
    parent = search.project->open_dir(*below, below->size() - 1, O_PATH);
    name = below->back();
    nofollow = O_NOFOLLOW;
  } else {
    fs::path folder = start.has_filename() ? start.parent_path() : start;
    parent.reset(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (start.has_filename()) name = start.filename().string();
  }
  if (!parent) return results;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) return results;
  if (!S_ISDIR(st.st_mode)) {
    if (!S_ISREG(st.st_mode) || BINARY_EXTENSIONS.count(file_extension(start))) return results;
    int file = ::openat(parent.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | nofollow);
    if (file >= 0) LineMatcher(request.query, request.max_results).search_fd(file, display_path(start, request.root), results);
    return results;
  }
  int dir = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow);
  if (dir < 0) return results;
  std::optional<std::string> top_display;
  if (request.root && path_is_within(start, *request.root)) top_display = display_path(start, request.root);
  search.run(dir, start.string(), top_display);
  return results;
}

}  // namespace halvane
