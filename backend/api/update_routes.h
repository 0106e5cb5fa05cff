// HTTP routes of updates: the status of the signed manifest, the verified
// download, and installation.
#pragma once

#include "core/http_server.h"

namespace halvane {

void get_update_route(Handler& h);
void get_update_download_route(Handler& h);
void post_update_install_route(Handler& h);

}  // namespace halvane
