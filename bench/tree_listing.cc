// Times the file tree's listing of one flat folder of many files (what
// GET /api/tree answers: the first 600 entries in order) against find
// printing the same folder's names, for folders of 20k, 50k and 200k files.
// Usage: bench_tree_listing [largest count]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "agent/tools/registry.h"
#include "workspace/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

double best_ms(int rounds, const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane;
  int largest = argc > 1 ? std::atoi(argv[1]) : 200000;
  test::SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  fs::path project = fx.tmp() / "project";
  fs::path flat = project / "flat";
  fs::create_directories(flat);
  rq.override_workspace(project);
  std::printf("%10s %14s %14s %8s\n", "files", "list_files", "find", "ratio");
  int made = 0;
  for (int count : {20000, 50000, 200000}) {
    if (count > largest) break;
    for (; made < count; ++made) {
      std::string name = (flat / ("File_" + std::to_string((made * 7919) % 1000003) + "_" + std::to_string(made) + ".txt")).string();
      int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
    double ours = best_ms(3, [&] { LIST_FILES_TOOL.run(ctx, {{"path", "flat"}, {"depth", 1}}); });
    std::string command = "find '" + flat.string() + "' -maxdepth 1 -printf '%f\\n' > /dev/null";
    double find = best_ms(3, [&] { (void)std::system(command.c_str()); });
    std::printf("%10d %11.1f ms %11.1f ms %7.2fx\n", count, ours, find, ours / find);
    std::printf("RESULT\tfile tree, one folder of %dk files\t%.1f\tfind -maxdepth 1\t%.1f\tms\t<=1\n", count / 1000,
                ours, find);
  }
  return 0;
}
