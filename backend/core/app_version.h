// The application version, read once at start from "app-version.json".
#pragma once

#include "core/json.h"
#include "core/settings.h"

namespace halvane {

// The first usable version file among MORVA_LITE_VERSION_FILE, APP_ROOT and
// APP_DIR; its "version" text (or "0.0.0") is the app version.
Json read_app_version(const EnvLookup& env, const Folders& dirs);
std::string app_version_text(const Json& info);

const Json& app_version_info();
const std::string& app_version();
void install_app_version(Json info);

}  // namespace halvane
