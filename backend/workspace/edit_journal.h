// The edit journal: every file the agent writes during a chat turn, kept per
// chat beside the chats in the project's ".morva-lite/users/<user>/edits"
// folder as "<chat id>.jsonl", one JSON object a line, each line appended in
// one write (a torn last line is skipped by readers). An entry names the
// chat, the turn, the tool and its path, the backup of what the file held
// before (or that it was new), the SHA-256 of what was written, and when.
//
// On top of it: the edits of a chat by turn (with whether each file still
// holds what was written), the text of a backup, and the revert of one edit
// or a whole turn. A revert writes through the sandbox's normal write path,
// so what it replaces is backed up and the revert is itself an entry that
// can be reverted; a file the agent created is moved into the backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "workspace/request_scope.h"

namespace halvane {

namespace fs = std::filesystem;

// The chat turn the agent is running: the file tools journal their writes
// under it.
struct EditTurn {
  std::string chat_id;
  std::string turn;           // a fresh id per turn
  std::int64_t message_index = 0;  // the user's message in the chat's visible messages
  std::string asked_at;       // that message's timestamp
  std::int64_t step = 0;      // the index of the running call in the turn's steps
};

// A fresh turn id (16 hexadecimal digits).
std::string new_edit_turn_id();

// Called by the file tools after a write: journals it under `turn` when a
// project is open. `result` is the write
// result record, `content` the bytes written. A journal that cannot be
// written is reported on standard error and does not undo the write.
void journal_tool_write(const RequestScope& rq, const EditTurn& turn, const char* tool, const Json& result,
                        const std::string& content);

// The journal file of a chat in a project for the request user.
fs::path edit_journal_path(const RequestScope& rq, const fs::path& project_root, std::string_view chat_id);

// The well-formed entries of a chat's journal in the open project, in the
// order they were written; lines that are torn or malformed are skipped.
Json read_edit_journal(const RequestScope& rq, std::string_view chat_id);

// Appends one entry to a chat's journal in the open project.
void append_edit_entry(const RequestScope& rq, std::string_view chat_id, const Json& entry);

// GET /api/chats/<id>/edits: {chat_id, turns: [{turn, kind, message_index,
// asked_at, reverted, reverted_by_turn, edits: [entry + current, reverted,
// reverted_by, after_backup]}]}.
Json chat_edits(const RequestScope& rq, std::string_view chat_id);

// GET /api/edits/backup: {path, content, size} of a file in the project's
// backups, given as its display path ".morva-lite/backups/<stamp>/...".
// AppError 400 for anything else, 403 when it leads out of the backups.
Json edit_backup_text(const RequestScope& rq, const std::string& backup_path);

// POST /api/edits/revert: reverts one edit (`edit_id`) or every edit of a
// turn not yet reverted (`turn`, last first). Without `force`, a file that no
// longer holds what the edit wrote is refused with 409 before anything is
// touched. Answers {ok, turn, reverted: [the new entries]}.
Json revert_edits(const RequestScope& rq, std::string_view chat_id, const std::optional<std::string>& edit_id,
                  const std::optional<std::string>& turn, bool force);

}  // namespace halvane
