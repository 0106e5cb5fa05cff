/*
 * Fills one AppContext with fixed identity values, the window entry and the embedded page and
 * icons, checking each asset on the way so that an empty one stops the build of the context with
 * an exception naming it.
 */
#include "shell/app_context.h"

#include <stdexcept>

#include "shell/embedded_assets.h"

namespace halvane::shell {

namespace {

// The view points straight at the embedded bytes and copies nothing; its length comes from size,
// not from a terminator.
std::string_view asset(const unsigned char* data, std::size_t size, const char* name) {
  if (size == 0) throw std::runtime_error(std::string("embedded asset is empty: ") + name);
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace

AppContext build_app_context() {
  AppContext c;
  c.product_name = "Halvane";
  c.version = HALVANE_SHELL_VERSION;
  c.description = "Halvane desktop agent";
  c.identifier = "app.halvane.desktop";
  c.windows.push_back(WindowConfig{"main", "Halvane", 1440, 900, 980, 680});
  c.loading_html = asset(embedded::loading_html, embedded::loading_html_size, "loading.html");
  c.icons = {
      {32, asset(embedded::icon_32, embedded::icon_32_size, "icons/32x32.png")},
      {128, asset(embedded::icon_128, embedded::icon_128_size, "icons/128x128.png")},
      {256, asset(embedded::icon_256, embedded::icon_256_size, "icons/128x128@2x.png")},
      {512, asset(embedded::icon_512, embedded::icon_512_size, "icons/icon.png")},
  };
  return c;
}

}  // namespace halvane::shell
