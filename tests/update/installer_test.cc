// The update scripts run for real with bash against temporary folders: the
// portable flow replaces the folder (keeping its runtime folder) and starts
// the launcher, a broken archive stops nothing, the AppImage flow swaps the
// image; plus shell quoting and the desktop settings.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/process.h"
#include "support/temp_dir.h"
#include "update/installer.h"

namespace halvane {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

TEST(ShellQuote, SafeWordsStayOthersAreSingleQuoted) {
  EXPECT_EQ(shell_quote("/home/u/.local/share/halvane/updates/Halvane_linux_x64_1.2.tar.gz"),
            "/home/u/.local/share/halvane/updates/Halvane_linux_x64_1.2.tar.gz");
  // Every punctuation mark that needs no quotes appears here once.
  EXPECT_EQ(shell_quote("a@b%c+d=e:f,g.h/i-j_K9"), "a@b%c+d=e:f,g.h/i-j_K9");
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("a b"), "'a b'");
  // A single quote cannot stand inside single quotes, so the text closes them, adds the quote in
  // double quotes and opens them again.
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("$(rm -rf ~)`x`\n"), "'$(rm -rf ~)`x`\n'");
  // Only ASCII letters and digits count as safe, so an accented letter gets quotes.
  EXPECT_EQ(shell_quote("\xC3\xA9"), "'\xC3\xA9'");
}

// The update script's start: its own session, the null device for its
// streams, and none of the backend's other descriptors.
TEST(DetachedStart, NewSessionNullStreamsNoInheritedDescriptors) {
  TempDir tmp;
  // A descriptor opened this way would survive exec, so it shows up in the report unless the start
  // closes it.
  int leaked = ::open(tmp.path().c_str(), O_RDONLY);  // not close-on-exec
  ASSERT_GE(leaked, 0);
  fs::path out = tmp / "report.txt";
  // The listing is taken before anything is redirected; the only other
  // descriptor may be the pipe of the command substitution reading it.
  std::string script =
      "me=$$; set -- $(sed 's/.*) //' /proc/$me/stat); sid=$4; list=''\n"
      "for fd in /proc/$me/fd/*; do list=\"$list ${fd##*/}=$(readlink $fd)\"; done\n"
      "printf 'pid=%s sid=%s cwd=%s\\nfds=%s\\n' \"$me\" \"$sid\" \"$(pwd -P)\" \"$list\" > " + out.string() + ".part\n"
      "mv " + out.string() + ".part " + out.string() + "\n";
  // The script prints its folder with pwd -P, which resolves links, so the expected path must be
  // resolved as well.
  fs::path folder = fs::canonical(tmp.path());
  pid_t pid = start_detached_process({"/bin/sh", "-c", script}, folder);
  ::close(leaked);
  // Waits up to 10 seconds, 200 times 50 ms. The script writes a .part file and renames it, so a
  // report that exists is complete.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string report = read_text(out);
  // sed drops the pid and the command name from the stat line, which leaves state, parent, group
  // and session, so $4 is the session id. It equals the pid only for a process that leads its own
  // session.
  EXPECT_NE(report.find("pid=" + std::to_string(pid) + " sid=" + std::to_string(pid) + " cwd=" + folder.string() + "\n"),
            std::string::npos)
      << report;
  std::string fds = report.substr(report.find("fds=") + 4);
  // rfind with position 0 tests for a prefix: the first three descriptors must all be the null
  // device.
  EXPECT_EQ(fds.rfind(" 0=/dev/null 1=/dev/null 2=/dev/null", 0), 0u) << report;
  std::string rest = fds.substr(std::string(" 0=/dev/null 1=/dev/null 2=/dev/null").size());
  // The leaked folder would be listed with its path, so a slash in the rest means a descriptor got
  // through. A pipe reads as "pipe:[number]" and has none.
  EXPECT_TRUE(rest == "\n" || (rest.find("=pipe:") != std::string::npos && rest.find('/') == std::string::npos))
      << report;
}

TEST(DesktopSettings, AreTrimmedAndThePidIsDigitsOnly) {
  std::map<std::string, std::string> env = {
      {"HALVANE_UPDATE_STYLE", "  Linux-AppImage "}, {"HALVANE_UPDATE_TARGET", " /opt/Halvane.AppImage "},
      {"HALVANE_DESKTOP_PID", "12a"}};
  // The lookup holds env by reference, so the changes made to the map further down are seen by the
  // later calls.
  EnvLookup lookup = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(desktop_update_style(lookup), "linux-appimage");
  EXPECT_EQ(desktop_update_target(lookup), "/opt/Halvane.AppImage");
  // One letter spoils the whole value: "12a" gives an empty text, not "12".
  EXPECT_EQ(desktop_process_pid(lookup), "");
  env["HALVANE_DESKTOP_PID"] = " 4242 ";
  EXPECT_EQ(desktop_process_pid(lookup), "4242");
  env.clear();
  EXPECT_EQ(desktop_update_style(lookup), "");
  EXPECT_EQ(desktop_process_pid(lookup), "");
}

// A process standing in for the running backend, killed by the script.
class StandIn {
 public:
  StandIn() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      // Reached only when exec fails. _exit ends the child without running the exit handlers and
      // destructors copied from the test process.
      _exit(127);
    }
  }
  // Once the child has been reaped its pid may belong to another process, so it is neither
  // signalled nor waited for again.
  ~StandIn() {
    if (!reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // True while it has not been ended by a signal.
  bool running() {
    if (reaped_) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, by a
    // signal or after its 60 seconds of sleep. The result is remembered because a child can be
    // reaped only once.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Packs `folder` (relative to `base`) into a gzip tar archive.
void make_archive(const fs::path& base, const std::string& folder, const fs::path& archive) {
  ProcessOptions o;
  o.argv = {"tar", "-czf", archive.string(), "-C", base.string(), folder};
  // ASSERT returns from this helper alone, and it needs a void function, so the helper gives
  // nothing back to its caller.
  ASSERT_EQ(run_process(o, 30).exit_code, 0);
}

// The script is written into `folder` and also runs there, so the tests can look afterwards
// whether it deleted itself.
ProcessResult run_script(const fs::path& folder, const std::string& name, const std::string& text) {
  fs::path script = folder / name;
  write_text(script, text);
  fs::permissions(script, fs::perms::owner_all);
  ProcessOptions o;
  o.argv = {"bash", script.string()};
  o.cwd = folder;
  o.stdin_null = true;
  return run_process(o, 60);
}

// Polls 20 times a second, so the default of 15 seconds is 300 tries. The launcher may write its
// file after the script has already returned.
bool wait_for_file(const fs::path& file, int seconds = 15) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

class PortableScript : public ::testing::Test {
 protected:
  PortableScript() {
    // The quote and the blanks in these two names make every unquoted use of a path in the script
    // fail.
    cache_ = tmp_ / "user's cache";
    target_ = tmp_ / "install dir";
    fs::create_directories(cache_);
    write_text(target_ / "halvane.sh", "old launcher\n");
    write_text(target_ / "app-version.json", "{\"version\": \"1.0.0\"}\n");
    // This file is missing from the new version, so its absence later proves that the folder was
    // replaced and not merely written over.
    write_text(target_ / "obsolete.txt", "only in the old version\n");
    // The new version has no such file, so finding it after the update shows it was carried over
    // from the old folder.
    write_text(target_ / "backend" / ".runtime" / "secrets.json", "{\"kept\": true}\n");
    // The new version: a launcher that notes it was started.
    write_text(tmp_ / "new" / "Halvane" / "halvane.sh",
               "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n");
    write_text(tmp_ / "new" / "Halvane" / "app-version.json", "{\"version\": \"2.0.0\"}\n");
    write_text(tmp_ / "new" / "Halvane" / "backend" / "halvane-backend", "new backend\n");
  }

  UpdateScriptValues values(const fs::path& archive, pid_t server) {
    UpdateScriptValues v;
    v.archive = archive;
    v.target = target_;
    v.server_pid = server;
    // Relative to the target folder, unlike the archive and target paths above.
    v.keep_folder = "backend/.runtime";
    return v;
  }

  TempDir tmp_;
  fs::path cache_, target_;
};

TEST_F(PortableScript, ReplacesTheFolderKeepsItsRuntimeFolderAndStartsTheLauncher) {
  fs::path archive = cache_ / "Halvane_linux_x64_2.0.0.tar.gz";
  make_archive(tmp_ / "new", "Halvane", archive);
  StandIn server;
  std::string script = portable_update_script(values(archive, server.pid()));
  // The cache folder's name holds a single quote: the script still finds the archive.
  EXPECT_NE(script.find("ARCHIVE=" + shell_quote(archive.string()) + "\n"), std::string::npos) << script;
  // Guards the check before it: the path really contains an escaped quote, so the match was not
  // made with a plain word.
  EXPECT_NE(shell_quote(archive.string()).find("'\"'\"'"), std::string::npos);
  ProcessResult r = run_script(cache_, "run-update-0123.sh", script);
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_FALSE(server.running());
  ASSERT_TRUE(wait_for_file(target_ / "started.txt"));
  EXPECT_EQ(read_text(target_ / "app-version.json"), "{\"version\": \"2.0.0\"}\n");
  EXPECT_EQ(read_text(target_ / "backend" / "halvane-backend"), "new backend\n");
  EXPECT_EQ(read_text(target_ / "backend" / ".runtime" / "secrets.json"), "{\"kept\": true}\n");
  EXPECT_FALSE(fs::exists(target_ / "obsolete.txt"));
  // write_text creates files without execute permission and tar keeps the mode, so the owner's
  // execute bit must come from the script.
  EXPECT_TRUE((fs::status(target_ / "halvane.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The script removed itself and its unpacked copy; the archive stays.
  EXPECT_FALSE(fs::exists(cache_ / "run-update-0123.sh"));
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(PortableScript, ABrokenArchiveStopsNothingAndChangesNothing) {
  fs::path archive = cache_ / "Halvane_linux_x64_2.0.0.tar.gz";
  write_text(archive, "this is not a gzip archive");
  StandIn server;
  ProcessResult r = run_script(cache_, "run-update-4567.sh", portable_update_script(values(archive, server.pid())));
  EXPECT_NE(r.exit_code, 0);
  EXPECT_TRUE(server.running());
  EXPECT_EQ(read_text(target_ / "app-version.json"), "{\"version\": \"1.0.0\"}\n");
  EXPECT_TRUE(fs::exists(target_ / "obsolete.txt"));
  EXPECT_FALSE(fs::exists(cache_ / "run-update-4567.sh"));

  // An archive without any folder in it is refused the same way.
  write_text(tmp_ / "flat" / "file.txt", "x");
  // This archive unpacks without an error but holds a single file at its top, so the script's own
  // check has to refuse it.
  make_archive(tmp_ / "flat", "file.txt", archive);
  r = run_script(cache_, "run-update-89ab.sh", portable_update_script(values(archive, server.pid())));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(server.running());
  EXPECT_TRUE(fs::exists(target_ / "obsolete.txt"));
}

TEST(AppImageScript, SwapsTheImageAndStartsIt) {
  TempDir tmp;
  fs::path target = tmp / "Apps" / "Halvane.AppImage";
  write_text(target, "old image\n");
  // The packaged image has a versioned name, unlike the target. It writes started.txt beside
  // itself, so finding that file in Apps shows the image ran from its final place.
  write_text(tmp / "new" / "pkg" / "Halvane-2.0.0-x86_64.AppImage",
             "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n");
  fs::path archive = tmp / "cache" / "Halvane_linux_x64_2.0.0.tar.gz";
  fs::create_directories(archive.parent_path());
  make_archive(tmp / "new", "pkg", archive);
  StandIn server;
  UpdateScriptValues v;
  v.archive = archive;
  v.target = target;
  v.server_pid = server.pid();
  v.desktop_pid = "";
  ProcessResult r = run_script(archive.parent_path(), "run-wharf-update-1.sh", appimage_update_script(v));
  EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  EXPECT_FALSE(server.running());
  ASSERT_TRUE(wait_for_file(tmp / "Apps" / "started.txt"));
  EXPECT_NE(read_text(target).find("started.txt"), std::string::npos);
  // A leftover with this name would mean the swap stopped halfway.
  EXPECT_FALSE(fs::exists(tmp / "Apps" / "Halvane.AppImage.next"));

  // No image in the package: a message, and nothing is stopped.
  StandIn other;
  fs::remove(tmp / "new" / "pkg" / "Halvane-2.0.0-x86_64.AppImage");
  write_text(tmp / "new" / "pkg" / "readme.txt", "x");
  make_archive(tmp / "new", "pkg", archive);
  v.server_pid = other.pid();
  r = run_script(archive.parent_path(), "run-wharf-update-2.sh", appimage_update_script(v));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("AppImage not found in update package"), std::string::npos);
  EXPECT_TRUE(other.running());
}

}  // namespace
}  // namespace halvane
