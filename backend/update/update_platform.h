// The platforms updates are published for: the identifier of this machine
// ("linux-x64", "macos-arm64", ...), the order in which a manifest's
// artifacts are tried, and the file names an update is saved under. Keeps
// no state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvane {

// "linux-x64", "macos-arm64", ... for a system name as uname reports it
// ("Linux", "Darwin", "Windows"; others kept as they are) and a machine name.
std::string update_platform_identifier(std::string_view system, std::string_view machine);
std::string current_update_platform();
std::vector<std::string> update_platform_fallbacks(const std::string& platform);
std::string default_update_filename(const std::string& version, const std::string& platform);

// A file name of letters, digits, ".", "_", "+" and "-", not "." or "..",
// 255 bytes at most: a name within the update cache folder.
bool is_safe_update_filename(std::string_view name);
// default_update_filename for a version that passes is_file_name_version;
// otherwise AppError "Update manifest contains an unsafe version", 502.
std::string versioned_update_filename(const std::string& version, const std::string& platform);

}  // namespace halvane
