// The chat record store: one JSON file per conversation, kept per user in the
// project's ".morva-lite/users/<user>/chats" folder, or in the user's
// "general-chats" folder when no project is open. A project's chat folder is
// reached through the project root (workspace/project_root.h): a link inside
// ".morva-lite" is refused with 403, never followed. Names and checks chat ids,
// creates, loads, saves (atomically), lists, renames and deletes records,
// derives titles, and shapes the summaries and public records the web
// interface receives. Every call names the request (whose chats, which
// project). The store does not make prompts itself: whoever creates or
// loads a record passes the current system prompt's text in.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

inline constexpr const char* NEW_CHAT_TITLE = "Новый чат";

// 32 to 36 characters, each a lower-case hexadecimal digit or "-".
bool valid_chat_id(std::string_view id);
// A fresh random (version 4) UUID in its 36-character lower-case form.
std::string new_chat_id();
// AppError 400 "Invalid chat id" unless valid_chat_id.
void check_chat_id(std::string_view id);

// The current chat folder: the project's chat folder of the request user, or
// the user's general chat folder with no project.
fs::path chat_dir(const RequestScope& rq);
fs::path chat_dir_for(const RequestScope& rq, const fs::path& project_root);
// Checked file paths (AppError 400 "Invalid chat id" before any file access).
fs::path chat_file_path_for(const RequestScope& rq, const fs::path& project_root, std::string_view id);
fs::path chat_file_path(const RequestScope& rq, std::string_view id);

// Runs of white space become one blank; empty gives "Новый чат"; longer than
// 64 characters is cut, trailing blanks dropped and "..." added.
std::string chat_title_from_message(std::string_view text);

// A new record (saved) with the given title, or "Новый чат".
Json create_chat_record(const RequestScope& rq, const std::optional<std::string>& title,
                        std::string_view system_prompt);
// The same record, not yet saved.
Json new_chat_record(const std::optional<std::string>& title, std::string_view system_prompt);
// The record of the current chat folder with defaults filled in and its
// "id" set to `id` (the file's own name, whatever the file says inside), so
// that a save of it goes back to the same file; AppError 400/404/500 for a
// bad id, a missing file, a file that is not JSON.
Json load_chat_record(const RequestScope& rq, std::string_view id, std::string_view system_prompt);
// Writes the record into the current chat folder, replacing the file in one
// step through a temporary file unique to this save. With `flush` false the
// file is not waited for on the disk: the rename still makes it whole or
// absent for any crash of the program, but a power cut may lose it (for the
// saves a later flushed save supersedes within the same turn).
void save_chat_record(const RequestScope& rq, const Json& record, bool flush = true);

Json chat_summary(const Json& record, std::string_view file_stem);
Json public_chat_record(const Json& record);
// Summaries of the chat files ("<id>.json") of a folder, newest first; a
// file that is not valid JSON is left out. Read through the folder's index
// (workspace/chat_index.h): only new and changed chats are read.
Json list_chat_records_in_dir(const fs::path& folder);
Json list_chat_records_for(const RequestScope& rq, const fs::path& project_root);
Json list_chat_records(const RequestScope& rq);
// json_dumps(list_chat_records(rq)), made without building the list.
std::string list_chat_records_text(const RequestScope& rq);
// Sets out["chats"] to what `list` answers; when a chat folder is refused
// (a link inside ".morva-lite"), an empty list and out["chats_error"] with
// the message, so one hostile project never breaks a whole answer.
void put_chat_list(Json& out, const std::function<Json()>& list);

// Deletes a chat: from `project_root`'s chat folder when given, from the
// general chat folder when `general`, else from the current chat folder.
// Answers {"ok": true, "id": id}; AppError 400 / 404 "Chat not found".
Json delete_chat_record(const RequestScope& rq, std::string_view id,
                        const std::optional<fs::path>& project_root = std::nullopt, bool general = false);

// Renames a chat of the current folder to the first 80 characters of the
// trimmed title; AppError 400 "title is required" when it is empty.
Json rename_chat_record(const RequestScope& rq, std::string_view id, const Json& title,
                        std::string_view system_prompt);

}  // namespace halvane
