// The native pickers through their routes, with stand-in dialog programs on
// the backend's PATH: what each exit status means, kdialog when zenity is
// missing, 501 with neither, and the sandbox on a picked file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/backend_process.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::expect_error;
using test::HttpResponse;
using test::ok_json;
using test::keys_of;
using Keys = std::vector<std::string>;

// A dialog program that records its arguments and answers what the test
// put beside it: "<name>.out" on standard output, "<name>.err" on standard
// error and the exit status in "<name>.code".
void install_dialog(const fs::path& dir, const std::string& name) {
  fs::path program = dir / name;
  test::write_text(program,
                   "#!/bin/sh\n"
                   "d=${0%/*}\n"
                   "printf '%s\\n' \"$@\" > \"$d/" + name + ".args\"\n"
                   "/bin/cat \"$d/" + name + ".out\"\n"
                   "/bin/cat \"$d/" + name + ".err\" >&2\n"
                   "read code < \"$d/" + name + ".code\"\n"
                   "exit $code\n");
  ::chmod(program.c_str(), 0755);
}

// One backend serves the whole suite, and its PATH is a folder the tests control. Adding or
// leaving out a program there decides which dialogs exist, without a restart; this relies on the
// backend looking the programs up again for later requests.
class PickerRoutes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder must exist before the backend starts, since its path goes into the environment.
    tools_ = new test::TempDir();
    BackendOptions options;
    options.env["PATH"] = tools_->path().string();
    backend_ = new BackendProcess(options);
  }
  static void TearDownTestSuite() {
    // Deleted in reverse order of creation, so the folder on the backend's PATH outlives the
    // backend.
    delete backend_;
    delete tools_;
  }
  void SetUp() override {
    // Leaves neither dialog program installed. The kdialog test needs zenity gone, and the 501
    // test installs nothing itself.
    for (const auto& e : fs::directory_iterator(tools_->path())) fs::remove(e.path());
    // An earlier test may have picked another project on the shared backend. The open project
    // decides where a dialog starts, and which files may be picked, so it is set back here.
    ASSERT_EQ(b().post("/api/projects/open", {{"path", b().workspace().string()}}).status, 200);
  }
  static const BackendProcess& b() { return *backend_; }
  // Sets the outcome of the next runs of the named program, installing it on first use. All three
  // files are rewritten on each call, so error text from an earlier answer cannot leak into the
  // next one. The answer stays in force until replaced.
  static void answer(const std::string& name, int code, const std::string& out, const std::string& err = "") {
    if (!fs::exists(tools_->path() / name)) install_dialog(tools_->path(), name);
    test::write_text(tools_->path() / (name + ".code"), std::to_string(code) + "\n");
    test::write_text(tools_->path() / (name + ".out"), out);
    test::write_text(tools_->path() / (name + ".err"), err);
  }
  // Holds the latest run alone, because the script overwrites the file each time.
  static std::string args(const std::string& name) { return test::read_text(tools_->path() / (name + ".args")); }

  static test::TempDir* tools_;
  static BackendProcess* backend_;
};
test::TempDir* PickerRoutes::tools_ = nullptr;
BackendProcess* PickerRoutes::backend_ = nullptr;

TEST_F(PickerRoutes, ZenityFolderPickerChoosesCancelsAndFails) {
  fs::path chosen = b().root() / "chosen";
  fs::create_directories(chosen);
  // The dialog ends its output with a newline; the project path expected below has none.
  answer("zenity", 0, chosen.string() + "\n");
  HttpResponse r = b().post("/api/projects/pick", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  Json picked = r.json();
  EXPECT_EQ(keys_of(picked), (Keys{"cancelled", "project", "projects", "recent", "chats"}));
  EXPECT_EQ(picked["cancelled"], false);
  EXPECT_EQ(picked["project"]["path"], chosen.string());
  EXPECT_EQ(args("zenity"), "--file-selection\n--directory\n--title=Выберите папку проекта\n--filename=" +
                                b().workspace().string() + "/\n")
      << "starts in the open project";

  // Statuses 1 and 5 are zenity's cancel and time-out, and with nothing on standard error both
  // count as a cancel. The given initial_path wins over the open project, and "~" becomes the
  // backend's home. The current project is still the one picked above.
  for (int code : {1, 5}) {
    answer("zenity", code, "");
    r = b().post("/api/projects/pick", {{"initial_path", "~"}});
    ASSERT_EQ(r.status, 200) << r.body;
    Json cancelled = r.json();
    EXPECT_EQ(keys_of(cancelled), (Keys{"cancelled", "project", "projects", "chats"})) << "no recent on cancel";
    EXPECT_EQ(cancelled["cancelled"], true);
    EXPECT_EQ(cancelled["project"]["path"], chosen.string()) << "nothing changed";
    EXPECT_EQ(args("zenity"), "--file-selection\n--directory\n--title=Выберите папку проекта\n--filename=" +
                                  b().home().string() + "/\n");
  }
  // Without a display zenity ends as on a cancel, and says why.
  answer("zenity", 1, "", "(zenity:7): Gtk-WARNING **: 16:05:25.780: cannot open display: \n");
  expect_error(b().post("/api/projects/pick", Json::object()), 500, "No display to show the system dialog on");
  // From here the status is 2, a failure whatever was printed. The message comes from standard
  // error without its surrounding blanks, then from standard output if standard error is empty,
  // then from a fixed text if both are.
  answer("zenity", 2, "", "  Gtk-WARNING: cannot open display  \n");
  expect_error(b().post("/api/projects/pick", Json::object()), 500, "Gtk-WARNING: cannot open display");
  answer("zenity", 2, "only stdout\n");
  expect_error(b().post("/api/projects/pick", Json::object()), 500, "only stdout");
  answer("zenity", 2, "");
  expect_error(b().post("/api/projects/pick", Json::object()), 500, "Could not open Linux folder picker");
  // A successful exit is not enough: the picked folder must exist, and the answer is the same 404
  // that opening a missing path gives.
  answer("zenity", 0, (b().root() / "gone").string());
  expect_error(b().post("/api/projects/pick", Json::object()), 404,
               "Folder does not exist: " + (b().root() / "gone").string());
}

TEST_F(PickerRoutes, KdialogOnlyTreatsEveryFailureAsCancel) {
  // Status 2 with text on standard error would be a 500 from zenity; from kdialog it is a plain
  // cancel.
  for (int code : {1, 2, 5}) {
    answer("kdialog", code, "", "boom");
    HttpResponse r = b().post("/api/projects/pick", {{"initial_path", b().root().string()}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["cancelled"], true) << code;
  }
  // Unlike zenity, kdialog gets the start folder as a separate argument and without a trailing
  // slash.
  EXPECT_EQ(args("kdialog"), "--getexistingdirectory\n" + b().root().string() + "\n");
  answer("kdialog", 0, b().root().string() + "\n");
  HttpResponse r = b().post("/api/projects/pick", Json::object());
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["project"]["path"], b().root().string());

  test::write_text(b().workspace() / "note.md", "12345");
  // The pick above made the root folder the project. Reopening the workspace makes it the dialog's
  // start folder again, as the arguments checked below show.
  ASSERT_EQ(b().post("/api/projects/open", {{"path", b().workspace().string()}}).status, 200);
  answer("kdialog", 0, (b().workspace() / "note.md").string() + "\n");
  r = b().post("/api/files/pick", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  // The size is in bytes: "12345" gives 5.
  EXPECT_EQ(r.json(), Json({{"cancelled", false},
                            {"file", {{"path", (b().workspace() / "note.md").string()}, {"name", "note.md"}, {"size", 5}}}}));
  EXPECT_EQ(args("kdialog"), "--getopenfilename\n" + b().workspace().string() + "\n");
  answer("kdialog", 1, "");
  r = b().post("/api/files/pick", Json::object());
  EXPECT_EQ(r.json(), Json({{"cancelled", true}, {"file", nullptr}}));
}

TEST_F(PickerRoutes, FilePickerKeepsToTheSandbox) {
  fs::path outside = b().root() / "outside.txt";
  test::write_text(outside, "secret");
  answer("zenity", 0, outside.string() + "\n");
  expect_error(b().post("/api/files/pick", Json::object()), 403, "Path escapes workspace: " + outside.string());
  // The arguments were recorded although the request was refused: the dialog runs first, and the
  // chosen path is checked afterwards.
  EXPECT_EQ(args("zenity"), "--file-selection\n--title=Выберите файл для контекста\n--filename=" +
                                b().workspace().string() + "/\n");
  // With full access the same answer, still in place, is accepted; 6 is the length of "secret".
  ASSERT_EQ(b().post("/api/access", {{"full_access", true}}).status, 200);
  HttpResponse r = b().post("/api/files/pick", Json::object());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["file"]["size"], 6);
  // Access belongs to the shared backend and SetUp does not reset it, so leaving it on would
  // affect later tests.
  ASSERT_EQ(b().post("/api/access", {{"full_access", false}}).status, 200);

  answer("zenity", 5, "");
  EXPECT_EQ(b().post("/api/files/pick", Json::object()).json(), Json({{"cancelled", true}, {"file", nullptr}}));
  // A successful exit with an empty line names no file. That is answered as if no dialog program
  // were there, not as a cancel.
  answer("zenity", 0, "\n");
  expect_error(b().post("/api/files/pick", Json::object()), 501,
               "Native file picker requires osascript on macOS or zenity/kdialog on Linux");
  answer("zenity", 2, "", "bad");
  expect_error(b().post("/api/files/pick", Json::object()), 500, "bad");
  answer("zenity", 2, "");
  expect_error(b().post("/api/files/pick", Json::object()), 500, "Could not open Linux file picker");
}

TEST_F(PickerRoutes, NeitherDialogProgramAnswers501) {
  // SetUp emptied the folder on PATH and this test never calls answer(), so the lookup finds
  // neither program.
  expect_error(b().post("/api/projects/pick", Json::object()), 501,
               "Native folder picker requires osascript on macOS or zenity/kdialog on Linux");
  expect_error(b().post("/api/files/pick", Json::object()), 501,
               "Native file picker requires osascript on macOS or zenity/kdialog on Linux");
}

}  // namespace
}  // namespace halvane
