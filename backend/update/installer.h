// Downloading and installing a verified update. The artifact the signed
// manifest offers is streamed into the update cache folder through an
// exclusive owner-only temporary file, checked against the manifest's size
// and SHA-256, and only then given its final name; any failure removes the
// temporary file. Installation reads the archive through first and refuses
// one that holds a way out of the installation (update_archive.h), then
// writes a bash script into the cache folder and starts it detached; the
// script unpacks the update, stops the backend (and the desktop window),
// puts the new version in place and starts it.
//
// Flows built here (Linux): the AppImage bundle ("linux-appimage") and the
// portable archive copied over the installation folder (every other style).
// The Windows installer and macOS bundle flows are not part of this build.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/settings.h"

namespace halvane {

namespace fs = std::filesystem;

// USER_DATA_DIR/updates, created with its parents.
fs::path update_cache_dir();

struct DownloadedUpdate {
  fs::path path;
  std::string name;
  std::int64_t size = 0;
};

// Removes the temporary download files a crash left in the cache folder
// (those no running download holds); returns how many. Called at start.
std::size_t remove_stale_update_downloads();

// Fetches and verifies the manifest, refuses a version that is not newer
// (409), downloads the chosen artifact and checks it.
DownloadedUpdate download_verified_update_file();

// A value as a POSIX shell word: unchanged when made of safe characters,
// '' when empty, else single-quoted.
std::string shell_quote(std::string_view value);

// HALVANE_UPDATE_STYLE (trimmed, lower-cased), HALVANE_UPDATE_TARGET
// (trimmed) and HALVANE_DESKTOP_PID (digits only, else empty).
std::string desktop_update_style(const EnvLookup& env);
std::string desktop_update_target(const EnvLookup& env);
std::string desktop_process_pid(const EnvLookup& env);

// What an update script is told.
struct UpdateScriptValues {
  fs::path archive;
  fs::path target;
  std::string launcher = "halvane.sh";
  long server_pid = 0;
  std::string desktop_pid;
  // The program folder's runtime folder, relative to the target; a portable
  // update never touches it.
  std::string keep_folder;
};

std::string appimage_update_script(const UpdateScriptValues& values);
std::string portable_update_script(const UpdateScriptValues& values);

// Why this copy cannot install an update itself (it was not started from a
// portable folder nor by the desktop program's bundle); nullopt when it can.
// The reason is the text an install would fail with.
std::optional<std::string> why_updates_cannot_install();

// POST /api/update/install: downloads, then starts the matching flow.
Json install_verified_update();
Json install_wharf_bundle_update(const fs::path& file, const std::string& name, std::int64_t size,
                                 const std::string& style, const std::string& target);

}  // namespace halvane
