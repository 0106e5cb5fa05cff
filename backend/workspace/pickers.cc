/*
 * Runs a desktop dialog program as a child and turns its exit status and output into a path, a
 * cancel or an AppError. The two entry points work out a starting folder, hand it to linux_pick
 * and answer 501 when that finds no dialog program. linux_pick builds the arguments for the
 * program it found, and run_dialog waits for the result and cleans its texts. A folder is returned
 * as printed, while a file is first resolved for the request and measured.
 */
#include "workspace/pickers.h"

#include <system_error>

#include "core/app_error.h"
#include "core/fs_util.h"
#include "core/process.h"
#include "core/text.h"
#include "workspace/sandbox.h"

namespace halvane {

namespace {

// The timeout message in run_dialog says "an hour" in words, so both must change together.
constexpr double DIALOG_TIMEOUT_SECONDS = 3600;
constexpr const char* FOLDER_TITLE = "Выберите папку проекта";
constexpr const char* FILE_TITLE = "Выберите файл для контекста";
constexpr const char* NO_FOLDER_PICKER = "Native folder picker requires osascript on macOS or zenity/kdialog on Linux";
constexpr const char* NO_FILE_PICKER = "Native file picker requires osascript on macOS or zenity/kdialog on Linux";

// The first of these that exists wins: the caller's path, the request's workspace, the home
// folder. A path of blanks only is trimmed to nothing and counts as not given.
fs::path initial_folder(const RequestScope& rq, const std::optional<std::string>& initial_path) {
  std::string text = trim(initial_path.value_or(""));
  if (!text.empty()) return resolve_path(expand_user(text));
  if (auto root = rq.workspace()) return *root;
  return home_dir();
}

struct DialogRun {
  int exit_code;
  std::string out, err;  // trimmed, invalid UTF-8 replaced
};

// Failures to start and timeouts become AppError here, so callers only see runs that ended by
// themselves. A non-zero exit status is no error at this level, because its meaning differs
// between the dialog programs.
DialogRun run_dialog(std::vector<std::string> argv) {
  ProcessOptions options;
  options.argv = std::move(argv);
  options.stdin_null = true;
  options.capture_limit_bytes = 1 << 20;
  ProcessResult r;
  try {
    r = run_process(options, DIALOG_TIMEOUT_SECONDS);
  } catch (const ProcessStartError& e) {
    throw AppError(e.what(), 500);
  }
  if (r.timed_out) throw AppError("The dialog was left open for more than an hour", 500);
  // Trimming also takes off the line feed printed after the path, which would otherwise become
  // part of the file name.
  return {r.exit_code, trim(utf8_repair(r.stdout_text)), trim(utf8_repair(r.stderr_text))};
}

// The program's own words come first, standard error before standard output; `fallback` is used
// only when both are empty.
[[noreturn]] void dialog_failed(const DialogRun& run, const char* fallback) {
  if (!run.err.empty()) throw AppError(run.err, 500);
  if (!run.out.empty()) throw AppError(run.out, 500);
  throw AppError(fallback, 500);
}

// GTK's zenity ends with status 1 on a cancel and also when it cannot reach
// a display; only the latter says so on standard error.
bool no_display(const DialogRun& run) { return run.err.find("cannot open display") != std::string::npos; }

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

enum class PickKind { Folder, File };

// The Linux dialogs. `available` is false when neither program exists.
// `cancelled` tells a cancel apart from a dialog that printed nothing.
std::optional<std::string> linux_pick(PickKind kind, const fs::path& initial, bool& available, bool& cancelled) {
  available = true;
  cancelled = false;
  // kdialog is tried only when zenity is not found; a zenity that fails ends in an error and does
  // not fall through to it.
  if (auto zenity = find_program("zenity")) {
    std::vector<std::string> argv{zenity->string(), "--file-selection"};
    if (kind == PickKind::Folder) argv.push_back("--directory");
    argv.push_back(std::string("--title=") + (kind == PickKind::Folder ? FOLDER_TITLE : FILE_TITLE));
    // The slash at the end makes zenity open the folder itself; without it the last part would be
    // taken as a name to preselect in the parent.
    argv.push_back("--filename=" + initial.string() + "/");
    DialogRun run = run_dialog(std::move(argv));
    // Must come before the cancel test below: both cases have status 1, and a missing display
    // would otherwise pass for a cancel.
    if (run.exit_code == 1 && no_display(run)) throw AppError("No display to show the system dialog on", 500);
    if (run.exit_code == 1 || run.exit_code == 5) {
      cancelled = true;
      return std::nullopt;
    }
    if (run.exit_code != 0)
      dialog_failed(run, kind == PickKind::Folder ? "Could not open Linux folder picker" : "Could not open Linux file picker");
    return non_empty(run.out);
  }
  if (auto kdialog = find_program("kdialog")) {
    DialogRun run = run_dialog({kdialog->string(),
                                kind == PickKind::Folder ? "--getexistingdirectory" : "--getopenfilename",
                                initial.string()});
    if (run.exit_code != 0) {
      cancelled = true;
      return std::nullopt;
    }
    return non_empty(run.out);
  }
  available = false;
  return std::nullopt;
}

}  // namespace

// `cancelled` is not looked at here: a cancel and a dialog that printed no path both give nullopt.
std::optional<std::string> pick_folder_native(const RequestScope& rq, const std::optional<std::string>& initial_path) {
  bool available = false, cancelled = false;
  auto chosen = linux_pick(PickKind::Folder, initial_folder(rq, initial_path), available, cancelled);
  // linux_pick also returns nullopt when no program exists, so this test has to come before
  // `chosen` is used.
  if (!available) throw AppError(NO_FOLDER_PICKER, 501);
  return chosen;
}

std::optional<Json> pick_file_native(const RequestScope& rq, const std::optional<std::string>& initial_path) {
  bool available = false, cancelled = false;
  auto chosen = linux_pick(PickKind::File, initial_folder(rq, initial_path), available, cancelled);
  if (!available) throw AppError(NO_FILE_PICKER, 501);
  if (!chosen) {
    if (cancelled) return std::nullopt;
    throw AppError(NO_FILE_PICKER, 501);  // the dialog closed without printing a path
  }
  // The dialog lets the user browse anywhere, so the printed path goes through resolve_user_path
  // before anything is read from it.
  fs::path path = resolve_user_path(rq, *chosen);
  std::error_code ec;
  // Reading the size doubles as the check that the file is there; the error_code form lets a
  // failure become a 404 instead of a filesystem exception.
  auto size = fs::file_size(path, ec);
  if (ec) throw AppError("File not found: " + *chosen, 404);
  Json record = Json::object();
  record["path"] = path.string();
  record["name"] = path.filename().string();
  record["size"] = size;
  return record;
}

}  // namespace halvane
