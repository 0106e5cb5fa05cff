// The folder picker with Debian's real zenity on a virtual display: the
// test presses Return (choose the folder shown) or Escape (cancel) in the
// dialog the backend opened, and checks the route's answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/process.h"
#include "support/backend_process.h"
#include "support/test_helpers.h"

namespace halvane {
namespace {

using test::BackendOptions;
using test::BackendProcess;
using test::HttpResponse;

// Xvfb on a display it picks itself (-displayfd), stopped at the end.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& xvfb) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number_ += c;
    ::close(fds[0]);
  }
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string display() const { return number_.empty() ? "" : ":" + number_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  std::string number_;
};

class ZenityPicker : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // What this checks is the real dialog program's behaviour, which an
    // instrumented backend does not change; the plain build runs it.
    GTEST_SKIP() << "runs in the plain build only";
#endif
    auto xvfb = find_program("Xvfb");
    auto zenity = find_program("zenity");
    xdotool_ = find_program("xdotool");
    if (!xvfb || !zenity || !xdotool_) GTEST_SKIP() << "needs Xvfb, zenity and xdotool";
    display_ = std::make_unique<VirtualDisplay>(*xvfb);
    ASSERT_FALSE(display_->display().empty());
    ASSERT_FALSE(xdotool({"getdisplaygeometry"}).empty()) << "the virtual display does not answer";
    BackendOptions options;
    options.env["DISPLAY"] = display_->display();
    options.env["PATH"] = "/usr/bin:/bin";
    backend_ = std::make_unique<BackendProcess>(options);
  }

  // Runs xdotool on the virtual display; its standard output, trimmed.
  std::string xdotool(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.argv = {xdotool_->string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env_overrides["DISPLAY"] = display_->display();
    options.stdin_null = true;
    ProcessResult r = run_process(options, 10);
    std::string out = r.stdout_text;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  // Waits for the dialog (up to 60 s on a loaded machine), focuses it and
  // presses `key`.
  bool answer_dialog(const std::string& key) {
    for (int i = 0; i < 600; ++i) {
      std::string windows = xdotool({"search", "--onlyvisible", "--name", "^Выберите папку проекта$"});
      if (!windows.empty()) {
        std::string window = windows.substr(0, windows.find('\n'));
        // Give the file chooser a moment to show the start folder.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        xdotool({"windowfocus", "--sync", window});
        xdotool({"key", key});
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  HttpResponse pick_with(const std::string& key, const fs::path& start) {
    auto pending = std::async(std::launch::async, [&] {
      return backend_->post("/api/projects/pick", {{"initial_path", start.string()}});
    });
    EXPECT_TRUE(answer_dialog(key)) << "the dialog never appeared; the display is "
                                    << (display_->running() ? "running" : "gone");
    return pending.get();
  }

  std::optional<fs::path> xdotool_;
  std::unique_ptr<VirtualDisplay> display_;
  std::unique_ptr<BackendProcess> backend_;
};

TEST_F(ZenityPicker, ReturnChoosesTheShownFolderAndEscapeCancels) {
  fs::path wanted = backend_->root() / "выбранная папка";
  fs::create_directories(wanted);
  HttpResponse chosen = pick_with("Return", wanted);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  Json answer = chosen.json();
  EXPECT_EQ(answer["cancelled"], false);
  EXPECT_EQ(answer["project"]["path"], wanted.string());
  EXPECT_TRUE(answer.contains("recent"));

  HttpResponse cancelled = pick_with("Escape", backend_->root());
  ASSERT_EQ(cancelled.status, 200) << cancelled.body;
  EXPECT_EQ(cancelled.json()["cancelled"], true);
  EXPECT_EQ(cancelled.json()["project"]["path"], wanted.string()) << "a cancel changes nothing";
}

}  // namespace
}  // namespace halvane
