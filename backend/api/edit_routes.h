// Routes of the edit history: the agent's edits of a chat by turn, the text
// of a backup, and reverting an edit or a whole turn. All act on the request
// user's saved workspace and go through the sandbox like the file routes.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

// GET /api/chats/<id>/edits
void get_chat_edits_route(Handler& h, RequestScope& rq);
// GET /api/edits/backup?path=.morva-lite/backups/<stamp>/<path>
void get_edit_backup_route(Handler& h, RequestScope& rq);
// POST /api/edits/revert {chat_id, edit | turn, force}
void post_edit_revert_route(Handler& h, RequestScope& rq);

}  // namespace halvane
