/*
 * Finds the program's version information in a JSON file and keeps the installed copy for the
 * whole process. read_app_version only returns what it found; the accessors give "0.0.0" until
 * install_app_version stores a result.
 */
#include "core/app_version.h"

#include <vector>

#include "core/fs_util.h"
#include "core/text.h"

namespace halvane {

// The first place holding a valid JSON object wins, the environment's file before the two folders;
// an unreadable or malformed file just passes the turn to the next.
Json read_app_version(const EnvLookup& env, const Folders& dirs) {
  std::vector<fs::path> places;
  if (auto v = env("MORVA_LITE_VERSION_FILE"); v && !v->empty()) places.push_back(expand_user(*v));
  places.push_back(dirs.app_root / "app-version.json");
  places.push_back(dirs.app_dir / "app-version.json");
  for (const auto& place : places) {
    try {
      std::string data = read_file(place);
      std::string_view view(data);
      if (view.substr(0, 3) == "\xEF\xBB\xBF") view.remove_prefix(3);
      if (!utf8_valid(view)) continue;
      Json parsed = Json::parse(view.begin(), view.end(), nullptr, false);
      if (parsed.is_discarded() || !parsed.is_object()) continue;
      // A numeric 12 becomes "12"; an object without a version gets "0.0.0" and still wins.
      parsed["version"] = app_version_text(parsed);
      return parsed;
    } catch (const std::exception&) {
      continue;
    }
  }
  return Json{{"version", "0.0.0"}};
}

std::string app_version_text(const Json& info) {
  if (!info.contains("version") || !json_truthy(info.at("version"))) return "0.0.0";
  return json_text(info.at("version"));
}

namespace {
Json& info_storage() {
  static Json info = Json{{"version", "0.0.0"}};
  return info;
}
std::string& version_storage() {
  static std::string v = "0.0.0";
  return v;
}
}  // namespace

const Json& app_version_info() { return info_storage(); }
const std::string& app_version() { return version_storage(); }
void install_app_version(Json info) {
  // The text is taken first, because the next line moves info away.
  version_storage() = app_version_text(info);
  info_storage() = std::move(info);
}

}  // namespace halvane
