// Times the project search on a large source tree that is not ours (by
// default /usr/include) beside ripgrep and `grep -rniFI` on the same tree
// with the same skips, and prints the ratios; then one RESULT line per query
// and anchor for bench/run. Usage: bench_search_files [tree] [query...]
//
// What the anchors are told, so that all three do the same work:
// - ignored folders ("-g '!name/'", "--exclude-dir=name") and hidden folders
//   ("-g '!.*/'", "--exclude-dir='.*'") are skipped; hidden files are read;
// - ripgrep: "--no-ignore --hidden" (no .gitignore rules, which the search
//   does not know), "-j2" (the search uses two threads), "--max-filesize"
//   at the search's own size limit, "-n" (the search numbers lines), fixed
//   text and letter case ignored; its binary-file skip is its default;
// - grep: "-I" skips binary files, "-n" numbers lines, once in C.UTF-8
//   (case folding beyond ASCII, as the search does) and once in C.
// Neither anchor follows links to files, which the search does inside the
// project (a few dozen of the 25000 files of /usr/include).
// Output goes to a file rather than /dev/null: grep stops at the first hit
// when it sees its output is /dev/null.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "agent/tools/registry.h"
#include "workspace/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int RUNS = 3;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// User and system time so far of this process (`who` RUSAGE_SELF) or of its
// finished children (RUSAGE_CHILDREN): on a busy machine it shows the work
// done apart from the time spent waiting for a processor.
double cpu_seconds(int who) {
  struct rusage u {};
  ::getrusage(who, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Best of RUNS wall times of one search through the tool; `cpu` gets the
// least processor time of a run.
double time_tool(const halvane::ToolContext& ctx, const std::string& query, std::size_t& hits, double& cpu) {
  double best = 1e9;
  cpu = 1e9;
  for (int run = 0; run < RUNS; ++run) {
    double cpu_start = cpu_seconds(RUSAGE_SELF);
    auto start = Clock::now();
    halvane::Json r = halvane::SEARCH_FILES_TOOL.run(ctx, {{"query", query}, {"max_results", 200}});
    best = std::min(best, seconds_since(start));
    cpu = std::min(cpu, cpu_seconds(RUSAGE_SELF) - cpu_start);
    hits = r["results"].size();
  }
  return best;
}

// Best of RUNS wall times of a shell command; `cpu` gets the least processor
// time of a run (the shell's included), `status` the last exit status.
double time_command(const std::string& cmd, long& status, double& cpu) {
  double best = 1e9;
  cpu = 1e9;
  for (int run = 0; run < RUNS; ++run) {
    double cpu_start = cpu_seconds(RUSAGE_CHILDREN);
    auto start = Clock::now();
    status = std::system(cmd.c_str());
    best = std::min(best, seconds_since(start));
    cpu = std::min(cpu, cpu_seconds(RUSAGE_CHILDREN) - cpu_start);
  }
  return best;
}

std::string grep_command(const std::string& tree, const std::string& query, const std::string& locale,
                         const std::string& out) {
  std::string cmd = "LC_ALL=" + locale + " grep -rniFI";
  for (const auto& dir : halvane::IGNORED_DIRS) cmd += " --exclude-dir=" + shell_quote(dir);
  return cmd + " --exclude-dir='.*' -e " + shell_quote(query) + " " + shell_quote(tree) + " > " + out;
}

std::string rg_command(const std::string& tree, const std::string& query, const std::string& out) {
  std::string cmd = "rg -j2 -n -i -F --no-ignore --hidden --no-config --max-filesize " +
                    std::to_string(halvane::settings().max_file_bytes);
  for (const auto& dir : halvane::IGNORED_DIRS) cmd += " -g " + shell_quote("!" + dir + "/");
  return cmd + " -g '!.*/' -e " + shell_quote(query) + " " + shell_quote(tree) + " > " + out;
}

std::string padded(const std::string& text, std::size_t width) {
  std::string out = text;
  for (std::size_t w = halvane::utf8_length(text); w < width; ++w) out += ' ';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "/usr/include";
  std::vector<std::string> queries;
  for (int i = 2; i < argc; ++i) queries.push_back(argv[i]);
  if (queries.empty()) queries = {"xyzzy_never_here", "pthread_mutex_timedlock", "Кириллица"};

  halvane::test::SettingsFixture fixture;
  halvane::RequestScope rq;
  rq.override_workspace(std::filesystem::canonical(tree));
  halvane::ToolContext ctx{rq};
  std::string out = (std::filesystem::temp_directory_path() /
                     ("bench_search_files." + std::to_string(::getpid()) + ".out"))
                        .string();
  bool have_rg = std::system("rg --version > /dev/null 2>&1") == 0;

  std::printf("search_files vs rg -j2 and grep -rniFI on %s (best of %d runs, warm cache)\n", tree.c_str(), RUNS);
  std::printf("%-26s %5s %7s %7s %6s %11s %6s %9s %6s | %8s %6s %6s\n", "query", "hits", "tool s", "rg s", "ratio",
              "grep utf8 s", "ratio", "grep C s", "ratio", "tool cpu", "rg cpu", "ratio");
  // Warm the page cache once for all.
  long status = 0;
  std::system(grep_command(tree, queries.front(), "C", out).c_str());

  struct Row {
    std::string query;
    double tool, rg, grep_utf8;
  };
  std::vector<Row> rows;
  for (const auto& q : queries) {
    std::size_t hits = 0;
    double tool_cpu = 0, rg_cpu = 0, grep_cpu = 0;
    double tool = time_tool(ctx, q, hits, tool_cpu);
    double rg = have_rg ? time_command(rg_command(tree, q, out), status, rg_cpu) : 0;
    double grep_utf8 = time_command(grep_command(tree, q, "C.UTF-8", out), status, grep_cpu);
    double grep_c = time_command(grep_command(tree, q, "C", out), status, grep_cpu);
    std::printf("%s %5zu %7.3f %7.3f %5.2fx %11.3f %5.2fx %9.3f %5.2fx | %8.3f %6.3f %5.2fx\n", padded(q, 26).c_str(),
                hits, tool, rg, rg > 0 ? tool / rg : 0.0, grep_utf8, tool / grep_utf8, grep_c, tool / grep_c, tool_cpu,
                rg_cpu, rg_cpu > 0 ? tool_cpu / rg_cpu : 0.0);
    rows.push_back({q, tool, rg, grep_utf8});
  }
  std::filesystem::remove(out);
  std::printf("ratio = search_files time / anchor time (goal: at most 1.2x rg); cpu = user + system seconds\n");
  if (!have_rg) std::printf("rg was not found: no figures against it\n");

  for (const auto& r : rows) {
    std::string figure = "search: " + r.query + " in " + tree;
    if (have_rg)
      std::printf("RESULT\t%s\t%.1f\trg\t%.1f\tms\t<=1.2\n", figure.c_str(), r.tool * 1000, r.rg * 1000);
    std::printf("RESULT\t%s\t%.1f\tgrep -rniF\t%.1f\tms\t-\n", figure.c_str(), r.tool * 1000, r.grep_utf8 * 1000);
  }
  return 0;
}
