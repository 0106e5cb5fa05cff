// Times project file access through the tools: reading a file six folders
// deep and listing a tree, each reached from the project root without links
// (openat2, then the per-name walk) and with full access (plain opens), and
// writing files of 1 KiB and 1 MiB (backup, temporary file, flush, rename).
// Usage: bench_file_access
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "core/users.h"
#include "support/settings_fixture.h"
#include "support/test_helpers.h"
#include "agent/tools/registry.h"
#include "workspace/project_root.h"
#include "workspace/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

// Best of three rounds of `n` calls, in microseconds per call.
double micros_per_call(int n, const std::function<void()>& fn) {
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) fn();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n);
  }
  return best;
}

}  // namespace

int main() {
  using namespace halvane;
  test::SettingsFixture fx;
  RequestScope rq;
  ToolContext ctx{rq};
  fs::path project = fx.tmp() / "project";
  std::string deep = "a/b/c/d/e/f.txt";
  test::write_text(project / deep, std::string(1024, 'x') + "\n");
  for (int d = 0; d < 20; ++d)
    for (int f = 0; f < 25; ++f)
      test::write_text(project / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".txt"), "x\n");
  rq.override_workspace(project);

  struct Mode {
    const char* name;
    bool full_access, openat2;
  } modes[] = {{"no full access, openat2", false, true},
               {"no full access, per-name walk", false, false},
               {"full access, plain opens", true, true}};
  std::printf("%-32s %14s %14s\n", "", "read_file", "list_files");
  for (const auto& m : modes) {
    test::set_full_access(rq, m.full_access);
    set_openat2_allowed(m.openat2);
    double read = micros_per_call(2000, [&] { READ_FILE_TOOL.run(ctx, {{"path", deep}}); });
    double list = micros_per_call(200, [&] { LIST_FILES_TOOL.run(ctx, {{"path", "tree"}, {"depth", 3}}); });
    std::printf("%-32s %11.1f us %11.1f us\n", m.name, read, list);
  }
  set_openat2_allowed(true);
  test::set_full_access(rq, false);
  std::printf("(openat2 %s on this kernel)\n\n", openat2_in_use() ? "in use" : "not available");

  for (std::size_t size : {std::size_t(1024), std::size_t(1) << 20}) {
    std::string text(size, 'y');
    fs::path file = project / "w.txt";
    write_text_file(rq, file, text);
    double write = micros_per_call(30, [&] { write_text_file(rq, file, text); });
    std::printf("write_text_file %7zu bytes (backup + replace): %9.1f us per write\n", size, write);
  }
  return 0;
}
