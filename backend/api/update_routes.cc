#include "api/update_routes.h"

#include "update/installer.h"
#include "update/manifest.h"

namespace halvane {

void get_update_route(Handler& h) { h.send_json(update_status()); }

void get_update_download_route(Handler& h) {
  DownloadedUpdate d = download_verified_update_file();
  h.send_binary_file(d.path, d.name, static_cast<std::uintmax_t>(d.size));
}

void post_update_install_route(Handler& h) { h.send_json(install_verified_update()); }

}  // namespace halvane
