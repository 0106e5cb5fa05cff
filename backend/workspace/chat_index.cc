#include "workspace/chat_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "core/fs_util.h"
#include "core/settings.h"
#include "workspace/chat_store.h"
#include "workspace/project_root.h"

namespace halvane {

namespace {

// ---- The fields of one chat file, read by a scanner ----

// Walks a chat file's JSON text once, checking it as strictly as the
// library's parser does (the same grammar, escapes, UTF-8 rules, number
// range and nesting limit), without building anything: only the values of
// the members the list shows are handed to the parser, and the elements of
// "messages" are counted. A file of mostly file contents is read at the
// speed of a byte loop instead of the parser's per-character lexer.
class FieldsScanner {
 public:
  FieldsScanner(std::string_view text, ChatFields& out)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), out_(out) {}

  bool run() {
    if (end_ - p_ >= 3 && p_[0] == 0xEF && p_[1] == 0xBB && p_[2] == 0xBF) p_ += 3;  // a BOM, as the parser allows
    space();
    if (!top_object()) return false;
    space();
    return p_ == end_;
  }

 private:
  enum class Member { other, id, title, created_at, updated_at, model, messages };

  void space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool top_object() {
    if (p_ == end_ || *p_ != '{') return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      const unsigned char* key_start = p_;
      if (!string()) return false;
      Member member = member_of(key_start, p_);
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      const unsigned char* value_start = p_;
      if (member == Member::messages && p_ < end_ && *p_ == '[') {
        std::uint64_t count = 0;
        if (!array(1, &count)) return false;
        out_.message_count = count;
      } else {
        if (!value(1)) return false;
        if (member != Member::other && !keep(member, value_start, p_)) return false;
      }
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      space();
    }
  }

  // The member a key names; keys with escapes are read by the parser.
  Member member_of(const unsigned char* b, const unsigned char* e) const {
    std::string_view raw(reinterpret_cast<const char*>(b) + 1, static_cast<std::size_t>(e - b) - 2);
    std::string decoded;
    if (raw.find('\\') != std::string_view::npos) {
      Json k = Json::parse(b, e, nullptr, false);
      if (!k.is_string()) return Member::other;
      decoded = k.get<std::string>();
      raw = decoded;
    }
    if (raw == "id") return Member::id;
    if (raw == "title") return Member::title;
    if (raw == "created_at") return Member::created_at;
    if (raw == "updated_at") return Member::updated_at;
    if (raw == "model") return Member::model;
    if (raw == "messages") return Member::messages;
    return Member::other;
  }

  bool keep(Member member, const unsigned char* b, const unsigned char* e) {
    Json v = Json::parse(b, e, nullptr, false);
    if (v.is_discarded()) return false;
    switch (member) {
      case Member::id: out_.id = json_text(v); break;
      case Member::title: out_.title = json_text(v); break;
      case Member::model: out_.model = json_text(v); break;
      case Member::created_at: out_.created_at = std::move(v); break;
      case Member::updated_at: out_.updated_at = std::move(v); break;
      case Member::messages: out_.message_count = 0; break;  // not a list
      case Member::other: break;
    }
    return true;
  }

  // One value at nesting `depth` (the arrays and objects around it).
  bool value(std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return string();
      case '{': return object(depth);
      case '[': return array(depth, nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  bool object(std::size_t depth) {
    if (++depth > JSON_MAX_DEPTH) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"' || !string()) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      if (!value(depth)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      space();
    }
  }

  bool array(std::size_t depth, std::uint64_t* count) {
    if (++depth > JSON_MAX_DEPTH) return false;
    ++p_;
    space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (count) ++*count;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      space();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::memcmp(p_, w.data(), w.size()) != 0) return false;
    p_ += w.size();
    return true;
  }

  static bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, and finite as a double
  // when it is no whole number of 64 bits (the parser refuses overflow).
  bool number() {
    const unsigned char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool simple = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      simple = false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      simple = false;
    }
    if (simple && p_ - start <= 18) return true;
    Json v = Json::parse(start, p_, nullptr, false);
    return !v.is_discarded();
  }

  static int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int code_unit() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    p_ += 4;
    return v;
  }

  // A string from its opening quote to past its closing one.
  bool string() {
    ++p_;
    for (;;) {
      // Plain ASCII runs first, eight bytes at a time where none needs a look.
      while (end_ - p_ >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
        std::uint64_t quote = w ^ (ones * '"'), slash = w ^ (ones * '\\');
        std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) | (w - ones * 0x20) | w;
        if (special & highs) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (!escape()) return false;
      } else if (c < 0x80) {
        ++p_;
      } else if (!utf8()) {
        return false;
      }
    }
  }

  bool escape() {
    ++p_;
    if (p_ == end_) return false;
    unsigned char c = *p_++;
    switch (c) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return true;
      case 'u': break;
      default: return false;
    }
    int u = code_unit();
    if (u < 0) return false;
    if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      int low = code_unit();
      if (low < 0xDC00 || low > 0xDFFF) return false;
    }
    return true;
  }

  // One UTF-8 sequence of two to four bytes (RFC 3629: no overlong forms,
  // no surrogates, nothing above U+10FFFF).
  bool utf8() {
    unsigned char c = *p_;
    int more;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      more = 2;
    } else if (c == 0xED) {
      more = 2, hi = 0x9F;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else {
      return false;
    }
    if (end_ - p_ <= more) return false;
    if (p_[1] < lo || p_[1] > hi) return false;
    for (int i = 2; i <= more; ++i)
      if (p_[i] < 0x80 || p_[i] > 0xBF) return false;
    p_ += more + 1;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
  ChatFields& out_;
};

// ---- The index file ----

struct Entry {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t stamp_ns = 0;  // when the file was read
  std::optional<ChatFields> fields;  // nullopt: not a chat (left out)
  // Kept in memory only: the summary as JSON text and its sort key (the
  // text of "updated_at"), made when first listed.
  std::string text, sort_key;
  // The list that last saw the file.
  std::uint64_t seen = 0;
};

using Entries = std::unordered_map<std::string, Entry>;

std::int64_t ns_of(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// Whether the file was already older than the racy window when it was read.
bool settled(const Entry& e) { return e.stamp_ns - e.mtime_ns >= CHAT_INDEX_RACY_NS; }

// A summary counts when settled and not read in the future (a clock set
// back, or an index from elsewhere).
bool trusted(const Entry& e, std::int64_t now) { return settled(e) && e.stamp_ns <= now; }

bool same_fields(const std::optional<ChatFields>& a, const std::optional<ChatFields>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->id == b->id && a->title == b->title && a->model == b->model && a->created_at == b->created_at &&
         a->updated_at == b->updated_at && a->message_count == b->message_count;
}

bool is_chat_file_name(std::string_view name) {
  return name.size() > 5 && name.ends_with(".json") && valid_chat_id(name.substr(0, name.size() - 5));
}

// Up to `limit` bytes of `fd`; nullopt when it holds more or cannot be read.
std::optional<std::string> read_bounded(int fd, std::size_t size_hint, std::size_t limit) {
  std::string out;
  out.resize(std::min(size_hint, limit) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() > limit) return std::nullopt;
      out.resize(std::min(out.size() * 2, limit + 1));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > limit) return std::nullopt;
  out.resize(have);
  return out;
}

std::optional<ChatFields> fields_from_index(const Json& j) {
  if (!j.is_array() || j.size() != 6 || !j[0].is_string() || !j[1].is_string() || !j[4].is_string() ||
      !j[5].is_number_unsigned())
    return std::nullopt;
  ChatFields f;
  f.id = j[0].get<std::string>();
  f.title = j[1].get<std::string>();
  f.created_at = j[2];
  f.updated_at = j[3];
  f.model = j[4].get<std::string>();
  f.message_count = j[5].get<std::uint64_t>();
  return f;
}

Json fields_to_index(const ChatFields& f) {
  return Json::array({f.id, f.title, f.created_at, f.updated_at, f.model, f.message_count});
}

// The entries of the folder's index file; empty when there is none or it
// is not one this version wrote, and any entry of the wrong shape dropped.
// `whole` tells whether the file is fine as it is (or missing).
Entries read_index(int dirfd, bool& whole) {
  Entries out;
  whole = false;
  UniqueFd fd = open_regular_at(dirfd, CHAT_INDEX_NAME, O_RDONLY);
  if (!fd) {
    whole = errno == ENOENT;
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > CHAT_INDEX_MAX_BYTES)
    return out;
  std::optional<std::string> text = read_bounded(fd.get(), static_cast<std::size_t>(st.st_size), CHAT_INDEX_MAX_BYTES);
  if (!text) return out;
  Json j = json_parse_or_discarded(*text);
  if (!j.is_array() || j.size() != 3 || j[0] != CHAT_INDEX_TAG || j[1] != CHAT_INDEX_VERSION || !j[2].is_array())
    return out;
  whole = true;
  for (const Json& row : j[2]) {
    if (!row.is_array() || row.size() != 5 || !row[0].is_string() || !row[1].is_number_unsigned() ||
        !row[2].is_number_integer() || !row[3].is_number_integer()) {
      whole = false;
      continue;
    }
    std::string name = row[0].get<std::string>();
    if (!is_chat_file_name(name)) {
      whole = false;
      continue;
    }
    Entry e;
    e.size = row[1].get<std::uint64_t>();
    e.mtime_ns = row[2].get<std::int64_t>();
    e.stamp_ns = row[3].get<std::int64_t>();
    if (!row[4].is_null()) {
      e.fields = fields_from_index(row[4]);
      if (!e.fields) {
        whole = false;
        continue;
      }
    }
    if (!out.emplace(std::move(name), std::move(e)).second) whole = false;
  }
  return out;
}

std::string index_text(const Entries& entries) {
  Json rows = Json::array();
  for (const auto& [name, e] : entries)
    rows.push_back(Json::array({name, e.size, e.mtime_ns, e.stamp_ns, e.fields ? fields_to_index(*e.fields) : Json()}));
  return json_dumps(Json::array({CHAT_INDEX_TAG, CHAT_INDEX_VERSION, std::move(rows)}));
}

// Which index file a folder's cached entries were read from (or written
// as): a file replaced or changed since is read again.
struct IndexFile {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const IndexFile&) const = default;
};

IndexFile index_file_of(int dirfd) {
  IndexFile f;
  struct stat st {};
  if (::fstatat(dirfd, CHAT_INDEX_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) return f;
  f.exists = true;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.size = st.st_size;
  f.mtime_ns = ns_of(st.st_mtim);
  f.ctime_ns = ns_of(st.st_ctim);
  return f;
}

// ---- The entries of recent folders, kept in memory ----

// The entries of one folder as last read or written, and the index file
// they match. One list of a folder at a time works on them.
struct FolderCache {
  std::mutex lock;
  bool loaded = false;
  IndexFile file;
  Entries entries;
  std::uint64_t lists = 0;
  std::string default_model;  // the one the summary texts were made with
};

struct FolderKey {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderKey&) const = default;
};

constexpr std::size_t MAX_CACHED_FOLDERS = 32;

std::mutex caches_lock;
// Most recently used first.
std::list<std::pair<FolderKey, std::shared_ptr<FolderCache>>> caches;

std::shared_ptr<FolderCache> cache_for(const FolderKey& key) {
  std::lock_guard<std::mutex> guard(caches_lock);
  for (auto it = caches.begin(); it != caches.end(); ++it) {
    if (it->first == key) {
      caches.splice(caches.begin(), caches, it);
      return caches.front().second;
    }
  }
  caches.emplace_front(key, std::make_shared<FolderCache>());
  if (caches.size() > MAX_CACHED_FOLDERS) caches.pop_back();
  return caches.front().second;
}

// Reads the fields of one chat file with the size and time it had when read;
// nullopt when it cannot be read at all (gone, a link, no permission).
std::optional<Entry> read_entry(int dirfd, const std::string& name) try {
  UniqueFd fd = open_regular_at(dirfd, name, O_RDONLY);
  if (!fd) return std::nullopt;
  Entry e;
  e.stamp_ns = now_ns();  // before the content: a later write has a later time
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.mtime_ns = ns_of(st.st_mtim);
  std::optional<std::string> text = read_bounded(fd.get(), e.size, static_cast<std::size_t>(-1) / 2);
  if (!text) return std::nullopt;
  e.fields = read_chat_fields(*text);
  return e;
} catch (const std::exception&) {
  return std::nullopt;  // e.g. a file too large to hold
}

}  // namespace

std::optional<ChatFields> read_chat_fields(std::string_view text) {
  ChatFields out;
  if (!FieldsScanner(text, out).run()) return std::nullopt;
  return out;
}

Json chat_summary_of(const ChatFields& f, std::string_view file_stem) {
  Json s = Json::object();
  s["id"] = f.id.empty() ? std::string(file_stem) : f.id;
  s["title"] = f.title.empty() ? std::string(NEW_CHAT_TITLE) : f.title;
  s["created_at"] = f.created_at;
  s["updated_at"] = f.updated_at;
  s["model"] = f.model.empty() ? settings().default_model : f.model;
  s["message_count"] = f.message_count;
  return s;
}

namespace {

using Listed = std::vector<Entries::iterator>;

// Brings the folder's entries up to date with its files (reading only new
// and changed ones, writing the index when anything changed) and hands
// `use` the entry of every chat file, in the folder's order, while the
// folder's entries are held.
void with_listed_entries(int dirfd, const fs::path& shown, const std::function<void(const Listed&)>& use) {
  struct stat folder_st {};
  if (::fstat(dirfd, &folder_st) != 0) return;
  UniqueFd listing(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = listing ? ::fdopendir(listing.get()) : nullptr;
  if (!d) return;
  listing.release();  // the stream owns it now
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);

  std::shared_ptr<FolderCache> cache = cache_for({folder_st.st_dev, folder_st.st_ino});
  std::lock_guard<std::mutex> guard(cache->lock);
  IndexFile file = index_file_of(dirfd);
  bool changed = false;
  if (!cache->loaded || !(cache->file == file)) {
    bool whole = false;
    cache->entries = read_index(dirfd, whole);
    changed = !whole;
    cache->file = file;
    cache->loaded = true;
  }
  Entries& entries = cache->entries;
  std::uint64_t list = ++cache->lists;
  std::int64_t now = now_ns();
  Listed listed;
  listed.reserve(entries.size());
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (!is_chat_file_name(name)) continue;
    if (ent->d_type != DT_REG && ent->d_type != DT_UNKNOWN) continue;  // links and folders are no chats
    struct stat st {};
    if (::fstatat(dirfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    auto it = entries.find(std::string(name));
    if (it == entries.end() || it->second.size != static_cast<std::uint64_t>(st.st_size) ||
        it->second.mtime_ns != ns_of(st.st_mtim) || !trusted(it->second, now)) {
      std::optional<Entry> e = read_entry(dirfd, std::string(name));
      if (!e) continue;  // gone meanwhile or unreadable: not listed
      if (it == entries.end()) {
        it = entries.emplace(std::string(name), std::move(*e)).first;
        changed = true;
      } else {
        Entry& old = it->second;
        if (old.size != e->size || old.mtime_ns != e->mtime_ns || settled(old) != settled(*e) ||
            !same_fields(old.fields, e->fields))
          changed = true;
        old = std::move(*e);
      }
    }
    it->second.seen = list;
    listed.push_back(it);
  }
  // Entries no list saw this time are files that are gone.
  if (listed.size() != entries.size()) {
    changed = true;
    std::erase_if(entries, [list](const auto& kv) { return kv.second.seen != list; });
  }
  if (changed) {
    try {
      write_file_atomic_at(dirfd, CHAT_INDEX_NAME, index_text(entries), 0644, "chat-index", shown / CHAT_INDEX_NAME);
      cache->file = index_file_of(dirfd);
    } catch (const std::exception&) {
      // A folder that cannot be written (read only, full) still lists; the
      // entries are kept here for the next list.
    }
  }
  const std::string& model = settings().default_model;
  if (cache->default_model != model) {
    for (auto& [name, e] : entries) e.text.clear();
    cache->default_model = model;
  }
  use(listed);
}

std::string_view stem_of(const std::string& name) { return std::string_view(name).substr(0, name.size() - 5); }

}  // namespace

std::vector<Json> indexed_chat_summaries(int dirfd, const fs::path& shown) {
  std::vector<Json> out;
  with_listed_entries(dirfd, shown, [&](const Listed& listed) {
    out.reserve(listed.size());
    for (auto it : listed)
      if (it->second.fields) out.push_back(chat_summary_of(*it->second.fields, stem_of(it->first)));
  });
  return out;
}

std::string indexed_chat_list_text(int dirfd, const fs::path& shown) {
  std::string out = "[";
  with_listed_entries(dirfd, shown, [&](const Listed& listed) {
    std::vector<const Entry*> order;
    order.reserve(listed.size());
    std::size_t bytes = 2;
    for (auto it : listed) {
      Entry& e = it->second;
      if (!e.fields) continue;
      if (e.text.empty()) {
        e.text = json_dumps(chat_summary_of(*e.fields, stem_of(it->first)));
        e.sort_key = json_text(e.fields->updated_at);
      }
      order.push_back(&e);
      bytes += e.text.size() + 1;
    }
    // Newest first; equal times keep the folder's order.
    std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->sort_key > b->sort_key; });
    out.reserve(bytes);
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i) out += ',';
      out += order[i]->text;
    }
  });
  out += ']';
  return out;
}

}  // namespace halvane
