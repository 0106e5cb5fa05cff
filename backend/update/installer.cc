#include "update/installer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "core/app_error.h"
#include "core/app_version.h"
#include "core/crypto_library.h"
#include "core/digest.h"
#include "core/fs_util.h"
#include "core/http_client.h"
#include "core/process.h"
#include "core/text.h"
#include "update/manifest.h"
#include "update/update_archive.h"

namespace halvane {

namespace {

constexpr double DOWNLOAD_TIMEOUT_SECONDS = 120;
// A download in progress: "HalvaneUpdate-" + eight random characters + ".download".
constexpr std::string_view DOWNLOAD_PREFIX = "HalvaneUpdate-";
constexpr std::string_view DOWNLOAD_SUFFIX = ".download";
constexpr const char* INSTALLING_MESSAGE =
    "Обновление скачано и устанавливается. Приложение перезапустится автоматически.";

constexpr const char* NOT_PORTABLE_MESSAGE =
    "Эта копия Halvane запущена не из папки переносного архива (нет halvane.sh), обновите её вручную.";

std::string random_name_part(std::size_t length) {
  static const char* alphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
  std::string out;
  while (out.size() < length) {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    for (unsigned char c : b)
      if (c < 37 * 6 && out.size() < length) out += alphabet[c % 37];  // no bias
  }
  return out;
}

// The temporary download file: created new, owner-only; removed when the
// download does not finish.
class TempDownload {
 public:
  explicit TempDownload(const fs::path& folder) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      path_ = folder / (std::string(DOWNLOAD_PREFIX) + random_name_part(8) + std::string(DOWNLOAD_SUFFIX));
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_.reset(fd);
        // Held until the file is renamed or removed: a later start tells a
        // download a crash cut short from one still running by this lock.
        ::flock(fd, LOCK_EX | LOCK_NB);
        return;
      }
      if (errno != EEXIST) break;
    }
    int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + path_.string());
  }
  ~TempDownload() {
    fd_.reset();
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  TempDownload(const TempDownload&) = delete;
  TempDownload& operator=(const TempDownload&) = delete;

  int fd() const { return fd_.get(); }
  const fs::path& path() const { return path_; }
  void discard() {
    fd_.reset();
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // Flushes the file and gives it its final name.
  void commit(const fs::path& final_path) {
    if (::fsync(fd_.get()) != 0) {
      int err = errno;
      throw std::system_error(err, std::generic_category(), "cannot flush " + path_.string());
    }
    fd_.reset();
    std::error_code ec;
    fs::remove(final_path, ec);
    fs::rename(path_, final_path);
    kept_ = true;
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool kept_ = false;
};

// Writes an update script: new, owner-only, executable.
fs::path write_script(const fs::path& folder, const std::string& prefix, const std::string& text) {
  fs::path script = folder / (prefix + random_hex(16) + ".sh");
  UniqueFd fd(::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!fd) {
    int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + script.string());
  }
  write_all(fd.get(), text, script);
  return script;
}

// Starts a script with bash, the interpreter its first line names, detached.
void start_script(const fs::path& script, const fs::path& folder) {
  auto bash = find_program("bash");
  try {
    if (!bash) throw ProcessStartError("bash was not found");
    start_detached_process({bash->string(), script.string()}, folder);
  } catch (...) {
    std::error_code ec;
    fs::remove(script, ec);
    throw;
  }
}

std::string script_head(const UpdateScriptValues& v) {
  return "#!/usr/bin/env bash\n"
         "set -euo pipefail\n"
         "ARCHIVE=" + shell_quote(v.archive.string()) + "\n"
         "TARGET=" + shell_quote(v.target.string()) + "\n";
}

std::string pids(const UpdateScriptValues& v) {
  return "SERVER_PID=" + std::to_string(v.server_pid) + "\n"
         "DESKTOP_PID=" + shell_quote(v.desktop_pid) + "\n";
}

const char* UNPACK =
    "TMP=\"$(mktemp -d)\"\n"
    "cleanup() { rm -rf \"$TMP\"; rm -f \"$0\"; }\n"
    "trap cleanup EXIT\n"
    "tar -xzf \"$ARCHIVE\" -C \"$TMP\"\n";

const char* STOP =
    "kill -TERM \"$SERVER_PID\" 2>/dev/null || true\n"
    "if [ -n \"$DESKTOP_PID\" ]; then kill -TERM \"$DESKTOP_PID\" 2>/dev/null || true; fi\n";

// The archive is read through before a script is written, so that one the
// script should not unpack (update_archive.h) stops nothing. A refused file
// is removed: nothing can use it.
void check_archive(const fs::path& file) {
  try {
    check_update_archive(file);
  } catch (...) {
    std::error_code ec;
    fs::remove(file, ec);
    throw;
  }
}

Json installing_answer(const std::string& name, std::int64_t size) {
  Json out = Json::object();
  out["ok"] = true;
  out["installing"] = true;
  out["message"] = INSTALLING_MESSAGE;
  out["installer"] = name;
  out["size_bytes"] = size;
  return out;
}

}  // namespace

fs::path update_cache_dir() {
  fs::path dir = settings().dirs.user_data_dir / "updates";
  fs::create_directories(dir);
  return dir;
}

std::size_t remove_stale_update_downloads() {
  const fs::path dir = settings().dirs.user_data_dir / "updates";
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= DOWNLOAD_PREFIX.size() + DOWNLOAD_SUFFIX.size() || name.rfind(DOWNLOAD_PREFIX, 0) != 0 ||
        !name.ends_with(DOWNLOAD_SUFFIX))
      continue;
    // Only a regular file of ours, never through a link; and only when no
    // download holds its lock.
    UniqueFd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code remove_ec;
    if (fs::remove(it->path(), remove_ec)) ++removed;
  }
  return removed;
}

DownloadedUpdate download_verified_update_file() {
  Json manifest = fetch_update_manifest();
  std::string latest = manifest_version(manifest);
  if (!version_is_newer(latest, app_version())) throw AppError("No newer update is available", 409);
  Json artifact = select_update_artifact(manifest);

  std::string url = manifest_member_truthy(artifact, "versioned_installer_url") ? manifest_member_text(artifact, "versioned_installer_url")
                    : manifest_member_truthy(artifact, "installer_url")         ? manifest_member_text(artifact, "installer_url")
                                                                       : manifest_member_text(artifact, "url");
  std::string expected_hash = ascii_lower(trim(manifest_member_text(artifact, "sha256")));
  std::int64_t expected_size = artifact_size(artifact).value_or(0);
  // The name the file is kept and sent under: the manifest's own, checked
  // when it was selected, or one formed from its version, which must be
  // plain for that. Checked once more here, where it becomes a path.
  const std::string platform = manifest_member_text(artifact, "platform");
  std::string name = trim(manifest_member_text(artifact, "filename"));
  if (name.empty()) name = versioned_update_filename(latest, platform);
  if (!is_safe_update_filename(name)) throw AppError("Update manifest contains an unsafe filename for " + platform, 502);

  fs::path folder = update_cache_dir();
  TempDownload temp(folder);
  Sha256 digest;
  const std::int64_t limit = settings().max_update_download_bytes;
  std::int64_t total = 0;

  HttpRequest request;
  request.url = trim(url);
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout_seconds = DOWNLOAD_TIMEOUT_SECONDS;
  request.follow_redirects = true;
  request.on_data = [&](std::string_view piece) {
    total += static_cast<std::int64_t>(piece.size());
    if (total > limit) throw AppError("Update installer is too large", 502);
    write_all(temp.fd(), piece, temp.path());
    digest.update(piece);
  };
  HttpResponse response;
  try {
    response = http_send(request);
  } catch (const HttpConnectError& e) {
    temp.discard();
    throw AppError(std::string("Update installer is not reachable: ") + e.what(), 502);
  }
  if (response.status < 200 || response.status >= 300) {
    temp.discard();
    throw AppError("Update installer HTTP " + std::to_string(response.status) + ": " + utf8_repair(response.body), 502);
  }
  if (total != expected_size) {
    temp.discard();
    throw AppError("Update installer size does not match the signed manifest", 502);
  }
  std::string actual_hash = digest.hex();
  if (!equal_in_constant_time(actual_hash, expected_hash)) {
    temp.discard();
    throw AppError("Update installer hash does not match the signed manifest", 502);
  }
  fs::path final_path = folder / name;
  temp.commit(final_path);
  return {final_path, name, total};
}

std::string shell_quote(std::string_view value) {
  if (value.empty()) return "''";
  bool safe = true;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    if (!ok) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += "'";
  return out;
}

std::string desktop_update_style(const EnvLookup& env) { return ascii_lower(trim(env("HALVANE_UPDATE_STYLE").value_or(""))); }

std::string desktop_update_target(const EnvLookup& env) { return trim(env("HALVANE_UPDATE_TARGET").value_or("")); }

std::string desktop_process_pid(const EnvLookup& env) {
  std::string pid = trim(env("HALVANE_DESKTOP_PID").value_or(""));
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "";
  return pid;
}

std::string appimage_update_script(const UpdateScriptValues& v) {
  std::string s = script_head(v) + pids(v) + UNPACK;
  s += "IMAGE=\"$(find \"$TMP\" -type f \\( -name '*.AppImage' -o -name 'Halvane.AppImage' \\) -print -quit)\"\n"
       "if [ -z \"$IMAGE\" ]; then\n"
       "  echo \"AppImage not found in update package\" >&2\n"
       "  exit 1\n"
       "fi\n"
       "chmod +x \"$IMAGE\"\n"
       "cp \"$IMAGE\" \"$TARGET.next\"\n"
       "chmod +x \"$TARGET.next\"\n";
  s += STOP;
  s += "sleep 2\n"
       "mv -f \"$TARGET.next\" \"$TARGET\"\n"
       "nohup \"$TARGET\" >/dev/null 2>&1 &\n";
  return s;
}

std::string portable_update_script(const UpdateScriptValues& v) {
  std::string s = script_head(v);
  s += "LAUNCHER=" + shell_quote(v.launcher) + "\n";
  s += pids(v);
  // The update is unpacked and found before anything is stopped: an archive
  // that cannot be unpacked leaves the running program alone.
  s += UNPACK;
  s += "NEW=\"$TMP/Halvane\"\n"
       "if [ ! -d \"$NEW\" ]; then NEW=\"$(find \"$TMP\" -mindepth 1 -maxdepth 1 -type d -print -quit)\"; fi\n"
       "if [ -z \"$NEW\" ] || [ ! -d \"$NEW\" ]; then exit 1; fi\n"
       "sleep 2\n";
  s += STOP;
  // Files are replaced only once the old backend has let go of its port.
  s += "for _ in $(seq 100); do\n"
       "  [ -e \"/proc/$SERVER_PID\" ] || break\n"
       "  grep -qs '^State:[[:space:]]*Z' \"/proc/$SERVER_PID/status\" && break\n"
       "  sleep 0.1\n"
       "done\n"
       "sleep 1\n";
  // Files are compared by content: rsync's usual size-and-time check would
  // skip a changed file that kept its size and modification second.
  std::string exclude = v.keep_folder.empty() ? "" : " --exclude " + shell_quote("/" + v.keep_folder);
  s += "if command -v rsync >/dev/null 2>&1; then\n"
       "  rsync -a --checksum --delete" + exclude + " \"$NEW/\" \"$TARGET/\"\n"
       "else\n"
       "  cp -R \"$NEW/.\" \"$TARGET/\"\n"
       "fi\n";
  s += "chmod +x \"$TARGET/halvane.sh\" \"$TARGET/halvane.command\" \"$TARGET/install.sh\" 2>/dev/null || true\n"
       "nohup \"$TARGET/$LAUNCHER\" >/dev/null 2>&1 &\n";
  return s;
}

Json install_wharf_bundle_update(const fs::path& file, const std::string& name, std::int64_t size,
                                 const std::string& style, const std::string& target) {
  if (!name.ends_with(".tar.gz")) throw AppError("This platform expects a signed .tar.gz Wharf update package.", 502);
  if (target.empty()) throw AppError("Wharf update target is not configured.", 500);
  (void)style;  // only "linux-appimage" reaches here in this build
  check_archive(file);
  UpdateScriptValues v;
  v.archive = file;
  v.target = target;
  v.server_pid = static_cast<long>(::getpid());
  v.desktop_pid = desktop_process_pid(process_env(EnvValues::any_bytes));
  fs::path folder = update_cache_dir();
  start_script(write_script(folder, "run-wharf-update-", appimage_update_script(v)), folder);
  return installing_answer(name, size);
}

std::optional<std::string> why_updates_cannot_install() {
  if (desktop_update_style(process_env(EnvValues::any_bytes)) == "linux-appimage") return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(settings().dirs.app_root / "halvane.sh", ec)) return std::string(NOT_PORTABLE_MESSAGE);
  return std::nullopt;
}

Json install_verified_update() {
  DownloadedUpdate d = download_verified_update_file();
  std::error_code ec;
  if (!fs::exists(d.path, ec)) throw AppError("Проверенный файл обновления не найден после скачивания.", 500);
  EnvLookup env = process_env(EnvValues::any_bytes);
  std::string style = desktop_update_style(env);
  if (style == "linux-appimage")
    return install_wharf_bundle_update(d.path, d.name, d.size, style, desktop_update_target(env));
  if (!d.name.ends_with(".tar.gz")) throw AppError("Для этой системы обновление должно быть архивом .tar.gz.", 502);
  const Folders& dirs = settings().dirs;
  // The flow replaces APP_ROOT and restarts the program through its launcher:
  // a folder without the launcher is not a portable installation (a backend
  // placed in /usr/local/bin would offer /usr/local), and replacing it would
  // delete what is not ours and leave nothing to start.
  if (!fs::is_regular_file(dirs.app_root / "halvane.sh", ec))
    throw AppError(NOT_PORTABLE_MESSAGE, 501);
  check_archive(d.path);
  UpdateScriptValues v;
  v.archive = d.path;
  v.target = dirs.app_root;
  v.launcher = "halvane.sh";
  v.server_pid = static_cast<long>(::getpid());
  v.desktop_pid = desktop_process_pid(env);
  fs::path keep = dirs.legacy_app_state_dir.lexically_relative(dirs.app_root);
  if (!keep.empty() && *keep.begin() != "..") v.keep_folder = keep.generic_string();
  fs::path folder = update_cache_dir();
  start_script(write_script(folder, "run-update-", portable_update_script(v)), folder);
  return installing_answer(d.name, d.size);
}

}  // namespace halvane
