// What confining a command costs: /bin/true run as a plain child (the
// anchor), then as run_command runs it without full access, with Landlock,
// seccomp and the warden alone, and in namespaces of its own. Medians of
// repeated starts, in milliseconds of wall time from the start to the
// result.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/process.h"
#include "support/temp_dir.h"
#include "workspace/command_sandbox.h"

namespace {

using namespace halvane;
using Clock = std::chrono::steady_clock;

double median_ms(int runs, const ProcessOptions& options) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    ProcessResult r = run_process(options, 30.0);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (r.exit_code != 0) std::fprintf(stderr, "a start failed: %s\n", r.stderr_text.c_str());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

ProcessOptions confined(const CommandSandbox& box, const std::filesystem::path& project) {
  ProcessOptions options;
  options.argv = {"/bin/true"};
  options.cwd = project;
  options.stdin_null = true;
  options.new_session = true;
  box.confine(options);
  return options;
}

}  // namespace

int main() {
  constexpr int RUNS = 101;
  test::TempDir project, temp;
  ProcessOptions plain;
  plain.argv = {"/bin/true"};
  plain.cwd = project.path();
  const double anchor = median_ms(RUNS, plain);
  std::printf("plain start: %.2f ms\n", anchor);
  if (landlock_abi() == 0) {
    std::printf("no Landlock on this kernel: nothing to measure\n");
    return 0;
  }
  SandboxRules rules;
  rules.writable = {project.path(), temp.path()};
  for (bool namespaces : {false, true}) {
    set_command_namespaces_allowed(namespaces);
    if (namespaces && !command_namespaces_available()) {
      std::printf("the kernel refuses the namespaces of the sandbox\n");
      continue;
    }
    auto made = Clock::now();
    CommandSandbox box(rules);
    double plan_ms = std::chrono::duration<double, std::milli>(Clock::now() - made).count();
    double ours = median_ms(RUNS, confined(box, project.path()));
    const char* what = namespaces ? "in namespaces" : "Landlock, seccomp and warden";
    std::printf("confined start (%s): %.2f ms, plan %.2f ms\n", what, ours, plan_ms);
    std::printf("RESULT\tconfined command start, %s\t%.2f\tplain start\t%.2f\tms\t<=20 ms\n", what, ours, anchor);
  }
  return 0;
}
