// Times the project search on a large source tree that is not ours (by
// default /usr/include) beside `grep -rniFI` on the same tree with the same
// folder skips, and prints the ratio. Usage: bench_search_files [tree] [query...]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/users.h"
#include "support/settings_fixture.h"
#include "workspace/file_tools.h"
#include "workspace/sandbox.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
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

// Best of `runs` wall times of one search through the tool.
double time_tool(const std::string& query, std::size_t& hits) {
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    halvane::Json r = halvane::search_files_tool({{"query", query}, {"max_results", 200}});
    best = std::min(best, seconds_since(start));
    hits = r["results"].size();
  }
  return best;
}

// Best of `runs` wall times of grep with the search's folder skips.
double time_grep(const std::string& tree, const std::string& query, const std::string& locale, long& status) {
  std::string cmd = "LC_ALL=" + locale + " grep -rniFI";
  for (const auto& dir : halvane::IGNORED_DIRS) cmd += " --exclude-dir=" + shell_quote(dir);
  cmd += " --exclude-dir='.*' -e " + shell_quote(query) + " " + shell_quote(tree) + " > /dev/null";
  double best = 1e9;
  for (int run = 0; run < 3; ++run) {
    auto start = Clock::now();
    status = std::system(cmd.c_str());
    best = std::min(best, seconds_since(start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::string tree = argc > 1 ? argv[1] : "/usr/include";
  std::vector<std::string> queries;
  for (int i = 2; i < argc; ++i) queries.push_back(argv[i]);
  if (queries.empty()) queries = {"xyzzy_never_here", "pthread_mutex_timedlock", "Кириллица"};

  halvane::test::SettingsFixture fixture;
  halvane::set_workspace_override(std::filesystem::canonical(tree));

  std::printf("search_files vs grep -rniFI on %s (best of 3 runs, warm cache)\n", tree.c_str());
  std::printf("%-26s %6s %10s %14s %8s %12s %8s\n", "query", "hits", "tool s", "grep utf8 s", "ratio", "grep C s",
              "ratio");
  // Warm the page cache once for both.
  long status = 0;
  time_grep(tree, queries.front(), "C", status);
  for (const auto& q : queries) {
    std::size_t hits = 0;
    double tool = time_tool(q, hits);
    double grep_utf8 = time_grep(tree, q, "C.UTF-8", status);
    double grep_c = time_grep(tree, q, "C", status);
    std::string label = q;
    for (std::size_t w = halvane::utf8_length(q); w < 26; ++w) label += ' ';
    std::printf("%s %6zu %10.3f %14.3f %7.2fx %12.3f %7.2fx\n", label.c_str(), hits, tool, grep_utf8,
                tool / grep_utf8, grep_c, tool / grep_c);
  }
  std::printf("ratio = search_files time / grep time (target: at most 1.5x)\n");
  return 0;
}
