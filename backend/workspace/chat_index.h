// The chat list of a folder without reading its chats whole. A chat file
// keeps, besides what the list shows, the whole conversation as the model
// saw it (file contents and command output), so reading every file for
// every list would cost time in proportion to the whole history. Instead:
//
// - what the list shows of a chat is read with simdjson's DOM parser,
//   which checks the whole file as the JSON library would (the library
//   decides whatever simdjson refuses) at a few GB/s; only those members
//   are made into Json, the rest (the messages' contents, "llm_messages")
//   is never built;
// - those summaries are kept in "chat-index.json" beside the chat files,
//   each with the size and modification time (nanoseconds) of the file it
//   was read from, so a list costs one folder read and one stat per file,
//   and reads only the chats that changed. A summary made less than
//   RACY_NS after its file's modification time is not trusted (a file
//   rewritten to the same size within one timestamp tick would look
//   unchanged), and is read again until it is older.
//
// The chat files stay the truth: the index is a cache, rebuilt whenever it
// is missing, unreadable, of another version, too big or of the wrong shape,
// and a list never fails because the index could not be written. A
// repository may ship any file there, also one whose rows match its chat
// files' sizes and times (a tarball unpacked with its times kept) but not
// their content: so the index is signed with this installation's key
// (HMAC-SHA256, core/install_key.h), and an index this installation did not
// sign is not read at all; every chat is read from its file instead. It is
// written in one step (unique temporary file and rename), never through a
// link. Its top level is an array, so a build that lists every "*.json"
// object leaves it out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* CHAT_INDEX_NAME = "chat-index.json";
inline constexpr const char* CHAT_INDEX_TAG = "halvane chat index";
inline constexpr int CHAT_INDEX_VERSION = 2;  // 2: signed
// An index file larger than this is not read (and is replaced): room for
// about 100,000 chats, while a planted one costs no more than a moment.
inline constexpr std::size_t CHAT_INDEX_MAX_BYTES = 32u << 20;
// How much older than its summary a file must be for the summary to count.
inline constexpr std::int64_t CHAT_INDEX_RACY_NS = 2'000'000'000;

// What the list shows of a chat, as stored in the file: the texts of "id",
// "title" and "model" (json_text), "created_at" and "updated_at" as they are
// (null when missing), and the length of "messages" (0 unless a list).
struct ChatFields {
  std::string id, title, model;
  Json created_at, updated_at;
  std::uint64_t message_count = 0;
};

// The fields of a chat file's text, read without building the rest; nullopt
// when the text is not a JSON object (or nests too deep), exactly when
// json_parse_or_discarded would not give one.
std::optional<ChatFields> read_chat_fields(std::string_view text);

// chat_summary of the record the fields come from.
Json chat_summary_of(const ChatFields& fields, std::string_view file_stem);

// The summaries of the chats ("<valid id>.json", regular files, never
// links) of the open folder `dirfd`, in the folder's order, through the
// folder's index; `shown` names the folder in errors.
std::vector<Json> indexed_chat_summaries(int dirfd, const fs::path& shown);

// The same summaries as the JSON text of the list, newest first (the order
// of list_chat_records_in_dir), made from summary texts kept in memory
// between lists: what a list of thousands of chats answers without
// building them again.
std::string indexed_chat_list_text(int dirfd, const fs::path& shown);

}  // namespace halvane
