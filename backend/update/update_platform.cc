/*
 * Turns the system and machine names of uname into a platform identifier, widens it into the order
 * of platforms to try, and derives or checks package file names. The identifier's spelling ties
 * the steps together. Fallbacks compare it whole, while file names go by its prefix and its
 * "arm64" ending.
 */
#include "update/update_platform.h"

#include <sys/utsname.h>

#include "core/app_error.h"
#include "core/text.h"
#include "update/update_version.h"

namespace halvane {

std::string update_platform_identifier(std::string_view system, std::string_view machine) {
  std::string m = ascii_lower(machine);
  bool arm = m == "arm64" || m == "aarch64" || m.rfind("arm", 0) == 0;
  std::string arch = arm ? "arm64" : "x64";
  if (system == "Windows") return "windows-" + arch;
  if (system == "Darwin") return "macos-" + arch;
  if (system == "Linux") return "linux-" + arch;
  // Other systems keep their machine name, so "FreeBSD" with "amd64" gives "freebsd-amd64".
  return ascii_lower(system) + "-" + (m.empty() ? std::string("unknown") : m);
}

std::string current_update_platform() {
  struct utsname u {};
  // The empty machine name is no ARM name, so a failed uname yields "linux-x64".
  if (::uname(&u) != 0) return update_platform_identifier("Linux", "");
  return update_platform_identifier(u.sysname, u.machine);
}

std::vector<std::string> update_platform_fallbacks(const std::string& platform) {
  std::vector<std::string> order{platform};
  // Skipping what is already listed keeps the platform itself first and each identifier single:
  // "linux-arm64" gives linux-arm64, linux-x64, windows-x64, macos-x64.
  auto add = [&](const std::string& id) {
    for (const auto& have : order)
      if (have == id) return;
    order.push_back(id);
  };
  if (platform == "windows-arm64") add("windows-x64");
  if (platform == "linux-arm64") add("linux-x64");
  if (platform == "macos-arm64") add("macos-x64");
  add("windows-x64");
  add("linux-x64");
  add("macos-x64");
  return order;
}

std::string default_update_filename(const std::string& version, const std::string& platform) {
  std::string arch = platform.ends_with("arm64") ? "arm64" : "x64";
  // The Windows name carries no architecture, so windows-arm64 and windows-x64 share one name per
  // version.
  if (platform.rfind("windows", 0) == 0) return "HalvaneInstall_" + version + ".exe";
  if (platform.rfind("macos", 0) == 0) return "Halvane_macos_" + arch + "_" + version + ".tar.gz";
  if (platform.rfind("linux", 0) == 0) return "Halvane_linux_" + arch + "_" + version + ".tar.gz";
  return "Halvane_" + platform + "_" + version + ".tar.gz";
}

bool is_safe_update_filename(std::string_view name) {
  // "." and ".." pass the character rule but name folders, not files.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name)
    if (!ascii_alnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

std::string versioned_update_filename(const std::string& version, const std::string& platform) {
  if (!is_file_name_version(version)) throw AppError("Update manifest contains an unsafe version", 502);
  return default_update_filename(version, platform);
}

}  // namespace halvane
