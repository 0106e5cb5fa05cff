#include "workspace/chat_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <simdjson.h>

#include "core/crypto_library.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/install_key.h"
#include "core/settings.h"
#include "workspace/chat_store.h"
#include "workspace/project_root.h"

namespace halvane {

namespace {

// ---- The fields of one chat file ----

// Reads a chat file's summary members with simdjson's DOM parser: it checks
// the whole text (grammar, escapes, UTF-8, number range) and builds a tape
// without an allocation per value; only the members the list shows are
// made into Json. Whatever simdjson refuses is handed to the library's
// parser, which decides: simdjson refuses some texts the library takes
// (integers beyond 64 bits, for one) and both must agree.

// Texts up to this size are read by the thread's kept parser; a larger one
// gets a parser of its own, so that one long chat does not leave each
// thread holding about fifteen times its size.
constexpr std::size_t KEPT_PARSER_BYTES = 4u << 20;

enum class Read { chat, no_chat, refused };

// The members the list shows, as last given in the object.
struct Members {
  std::optional<simdjson::dom::element> id, title, created_at, updated_at, model, messages;

  std::optional<simdjson::dom::element>* slot(std::string_view key) {
    if (key == "id") return &id;
    if (key == "title") return &title;
    if (key == "created_at") return &created_at;
    if (key == "updated_at") return &updated_at;
    if (key == "model") return &model;
    if (key == "messages") return &messages;
    return nullptr;
  }
};

// The value as the library's parser reads the same text: strings directly,
// anything else through its minified text (same numbers, same types).
std::optional<Json> json_of(simdjson::dom::element e) {
  std::string_view s;
  if (e.get_string().get(s) == simdjson::SUCCESS) return Json(std::string(s));
  Json v = Json::parse(simdjson::minify(e), nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

Read read_with(simdjson::dom::parser& parser, std::string_view text, ChatFields& out) {
  // The same nesting limit as the library's parser (json_depth_error).
  if (parser.max_depth() != JSON_MAX_DEPTH &&
      parser.allocate(std::max(text.size(), simdjson::dom::MINIMAL_DOCUMENT_CAPACITY), JSON_MAX_DEPTH) !=
          simdjson::SUCCESS)
    return Read::refused;
  simdjson::dom::element root;
  if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return Read::refused;
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return Read::no_chat;
  // A key given twice counts with its last value, as in the library.
  Members found;
  for (simdjson::dom::key_value_pair field : object)
    if (auto* slot = found.slot(field.key)) *slot = field.value;
  using Text = std::pair<const std::optional<simdjson::dom::element>*, std::string*>;
  for (auto [member, to] : {Text{&found.id, &out.id}, Text{&found.title, &out.title}, Text{&found.model, &out.model}}) {
    if (!*member) continue;
    std::optional<Json> v = json_of(**member);
    if (!v) return Read::refused;
    *to = json_text(*v);
  }
  using Value = std::pair<const std::optional<simdjson::dom::element>*, Json*>;
  for (auto [member, to] : {Value{&found.created_at, &out.created_at}, Value{&found.updated_at, &out.updated_at}}) {
    if (!*member) continue;
    std::optional<Json> v = json_of(**member);
    if (!v) return Read::refused;
    *to = std::move(*v);
  }
  simdjson::dom::array list;
  if (found.messages && found.messages->get_array().get(list) == simdjson::SUCCESS) {
    out.message_count = list.size();
    if (out.message_count >= 0xFFFFFF) {  // the tape's count saturates there
      out.message_count = 0;
      for ([[maybe_unused]] simdjson::dom::element e : list) ++out.message_count;
    }
  }
  return Read::chat;
}

// The fields of a record the library's parser read.
ChatFields fields_of_record(const Json& record) {
  ChatFields f;
  f.id = json_member_text(record, "id");
  f.title = json_member_text(record, "title");
  f.model = json_member_text(record, "model");
  f.created_at = record.value("created_at", Json());
  f.updated_at = record.value("updated_at", Json());
  auto it = record.find("messages");
  if (it != record.end() && it->is_array()) f.message_count = it->size();
  return f;
}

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

// The index file's text is signed with this installation's key: it is
// the JSON array ["halvane chat index", version, rows, "<mac>"], where the
// mac is the HMAC-SHA256, in hexadecimal, of the text that comes before
// `,"<mac>"]`. A repository can ship a chat-index.json, but not one this
// installation signed: a file whose mac does not match is not read at all.
constexpr std::size_t MAC_DIGITS = 64;
constexpr std::size_t MAC_TAIL = 2 + MAC_DIGITS + 2;  // ,"<mac>"]

// The mac of the signed part of an index text; nullopt without a key (or
// without libcrypto): then no index is trusted and none is written.
std::optional<std::string> index_mac(std::string_view signed_part) try {
  std::optional<std::string> key = install_key();
  if (!key) return std::nullopt;
  return hmac_sha256_hex(*key, signed_part);
} catch (const std::exception&) {
  return std::nullopt;
}

// Whether `text` ends with a mac of its signed part made with this
// installation's key.
bool signed_here(std::string_view text) {
  if (text.size() < MAC_TAIL || !text.ends_with("\"]") || text.substr(text.size() - MAC_TAIL, 2) != ",\"")
    return false;
  std::string_view mac = text.substr(text.size() - MAC_DIGITS - 2, MAC_DIGITS);
  std::optional<std::string> expected = index_mac(text.substr(0, text.size() - MAC_TAIL));
  return expected && equal_in_constant_time(*expected, mac);
}

// The entries of the folder's index file; empty when there is none or it
// is not one this installation signed with this version, and any entry of
// the wrong shape dropped. `whole` tells whether the file is fine as it is
// (or missing).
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
  if (!text || !signed_here(*text)) return out;
  Json j = json_parse_or_discarded(*text);
  if (!j.is_array() || j.size() != 4 || j[0] != CHAT_INDEX_TAG || j[1] != CHAT_INDEX_VERSION || !j[2].is_array())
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

// The signed text of the index; nullopt when it cannot be signed.
std::optional<std::string> index_text(const Entries& entries) {
  Json rows = Json::array();
  for (const auto& [name, e] : entries)
    rows.push_back(Json::array({name, e.size, e.mtime_ns, e.stamp_ns, e.fields ? fields_to_index(*e.fields) : Json()}));
  std::string text = json_dumps(Json::array({CHAT_INDEX_TAG, CHAT_INDEX_VERSION, std::move(rows)}));
  text.pop_back();  // the closing bracket
  std::optional<std::string> mac = index_mac(text);
  if (!mac) return std::nullopt;
  text += ",\"";
  text += *mac;
  text += "\"]";
  return text;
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
  std::string_view body = text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // a BOM, as the library allows
  ChatFields out;
  Read read;
  if (body.size() <= KEPT_PARSER_BYTES) {
    // parse() copies the text into the parser's own padded buffer, kept
    // and reused with the parser.
    thread_local simdjson::dom::parser parser;
    read = read_with(parser, body, out);
  } else {
    simdjson::dom::parser parser;
    read = read_with(parser, body, out);
  }
  if (read == Read::chat) return out;
  if (read == Read::no_chat) return std::nullopt;
  Json whole = json_parse_or_discarded(text);
  if (whole.is_discarded() || !whole.is_object()) return std::nullopt;
  return fields_of_record(whole);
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
      // Without a key to sign it no index is written (none would be read).
      if (std::optional<std::string> text = index_text(entries)) {
        write_file_atomic_at(dirfd, CHAT_INDEX_NAME, *text, 0644, "chat-index", shown / CHAT_INDEX_NAME);
        cache->file = index_file_of(dirfd);
      }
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
