// HTTP routes of the project files: read and write one file (/api/file),
// the file tree (/api/tree) and the project search (/api/search). Each reads
// the request and answers with the result of the file operation.
#pragma once

#include "core/http_server.h"
#include "workspace/request_scope.h"

namespace halvane {

void get_file_route(Handler& h, RequestScope& rq);
void post_file_route(Handler& h, RequestScope& rq);
void get_tree_route(Handler& h, RequestScope& rq);
void get_search_route(Handler& h, RequestScope& rq);

}  // namespace halvane
