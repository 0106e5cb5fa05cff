#include "api/update_routes.h"

#include "update/installer.h"
#include "update/manifest.h"

namespace halvane {

// The status, and whether this copy can install it itself: a copy that
// cannot is offered the download only, with the reason.
void get_update_route(Handler& h) {
  Json status = update_status();
  std::optional<std::string> why = why_updates_cannot_install();
  status["can_install"] = !why;
  if (why) status["install_note"] = *why;
  h.send_json(status);
}

void get_update_download_route(Handler& h) {
  DownloadedUpdate d = download_verified_update_file();
  h.send_binary_file(d.path, d.name, static_cast<std::uintmax_t>(d.size));
}

void post_update_install_route(Handler& h) { h.send_json(install_verified_update()); }

}  // namespace halvane
