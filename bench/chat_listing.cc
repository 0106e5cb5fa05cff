// Times the chat list of a long history through the real backend: a project
// holding 10,000 chats of about 100 KB each (about 1 GB, most of it the
// tool calls and file contents a chat keeps for the model), listed by
// GET /api/chats, beside `ls -l` of the same folder in the same run. The
// first listing reads every chat once and builds the folder's index; later
// ones read only one stat per file. GET /api/config is timed too, warm and
// as the first request of a new backend (the desktop window's start probe),
// with the index on disk and without.
// The folder lives in a temporary directory that is removed at the end.
//
//   bench_chat_listing [chats, default 10000] [KB per chat, default 100] [rounds, default 7]
//
// HALVANE_BENCH_BACKEND names another backend program to time instead of
// the build's (an older build, for a before-and-after figure).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/fs_util.h"
#include "core/json.h"
#include "support/backend_process.h"

using namespace halvane;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double time_ms(const std::function<void()>& fn) {
  auto start = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median_ms(int rounds, const std::function<void()>& fn) {
  std::vector<double> t;
  for (int i = 0; i < rounds; ++i) t.push_back(time_ms(fn));
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// A chat of about `kb` KB as the backend saves it, with "@ID@", "@TITLE@"
// and "@WHEN@" to fill in: visible messages with their tool steps and, for
// the model, tool calls and what they returned (file contents with quotes
// and line feeds, as source files have), about 2.5 KB each.
std::string chat_template(int kb) {
  Json record = Json::object();
  record["id"] = "@ID@";
  record["title"] = "@TITLE@";
  record["created_at"] = "@WHEN@";
  record["updated_at"] = "@WHEN@";
  record["model"] = "qwen2.5-coder:7b";
  record["messages"] = Json::array();
  record["llm_messages"] = Json::array({{{"role", "system"}, {"content", "Ты помощник программиста."}}});
  std::string line = "    if (value == \"текст\") { return compute(value, 42); }  // строка кода\n";
  std::string body;
  while (body.size() < 2400) body += line;
  for (int turn = 0; json_pretty(record).size() < static_cast<std::size_t>(kb) * 1000; ++turn) {
    std::string path = "src/module_" + std::to_string(turn) + ".cc";
    record["messages"].push_back({{"role", "user"}, {"content", "Посмотри " + path}, {"timestamp", "@WHEN@"}});
    record["messages"].push_back(
        {{"role", "assistant"},
         {"content", "Готово: в " + path + " всё в порядке."},
         {"steps", Json::array({{{"tool", "read_file"}, {"args", {{"path", path}}}, {"ok", true}, {"summary", "Прочитан"}}})}});
    for (int call = 0; call < 3; ++call) {
      record["llm_messages"].push_back(
          {{"role", "assistant"},
           {"content", ""},
           {"tool_calls", Json::array({{{"function", {{"name", "read_file"}, {"arguments", {{"path", path}, {"offset", call}}}}}}})}});
      record["llm_messages"].push_back({{"role", "tool"}, {"content", body}});
    }
  }
  return json_pretty(record);
}

void fill(std::string& text, const std::string& mark, const std::string& value) {
  for (std::size_t at = text.find(mark); at != std::string::npos && at < 1000; at = text.find(mark, at))
    text.replace(at, mark.size(), value);
}

std::string shell_quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

int main(int argc, char** argv) {
  int chats = argc > 1 ? std::atoi(argv[1]) : 10000;
  int kb = argc > 2 ? std::atoi(argv[2]) : 100;
  int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  test::BackendOptions options;
  if (const char* other = std::getenv("HALVANE_BENCH_BACKEND")) options.program = other;
  test::BackendProcess backend(options);
  test::ok_json(backend.post("/api/projects/open", {{"path", backend.workspace().string()}}));
  fs::path folder = backend.workspace() / ".morva-lite/users/local/chats";
  fs::create_directories(folder);

  // History is old: each chat was last written an hour or more ago.
  double total_mb = 0;
  const std::string tmpl = chat_template(kb);
  auto now = std::chrono::system_clock::now();
  for (int n = 0; n < chats; ++n) {
    char id[40], when[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", n, n);
    std::snprintf(when, sizeof when, "2026-%02d-%02dT%02d:%02d:00+00:00", 1 + n % 12, 1 + n % 28, n % 24, n % 60);
    std::string text = tmpl;
    fill(text, "@ID@", id);
    fill(text, "@TITLE@", "Разбор модуля " + std::to_string(n));
    fill(text, "@WHEN@", when);
    total_mb += text.size() / 1e6;
    fs::path file = folder / (std::string(id) + ".json");
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    write_all(fd, text, file);
    auto written = now - std::chrono::hours(1) - std::chrono::minutes(n);
    long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ::futimens(fd, ts);
    ::close(fd);
  }
  std::printf("%d chats, %.0f MB in %s\n", chats, total_mb, folder.c_str());

  std::string ls = "ls -l " + shell_quote(folder.string()) + " > /dev/null";
  auto list = [&] {
    test::HttpResponse r = backend.get("/api/chats");
    if (r.status != 200) {
      std::fprintf(stderr, "GET /api/chats: %d %s\n", r.status, r.body.substr(0, 300).c_str());
      std::exit(1);
    }
    return r;
  };
  auto run_ls = [&] { (void)std::system(ls.c_str()); };

  run_ls();  // the folder's entries in the cache for both
  double first = time_ms([&] {
    std::size_t n = list().json()["chats"].size();
    if (n != static_cast<std::size_t>(chats)) {
      std::fprintf(stderr, "listed %zu of %d chats\n", n, chats);
      std::exit(1);
    }
  });
  double first_ls = time_ms(run_ls);
  double warm = median_ms(rounds, [&] { list(); });
  double warm_ls = median_ms(rounds, run_ls);
  double config = median_ms(rounds, [&] {
    if (backend.get("/api/config").status != 200) std::exit(1);
  });

  // The desktop window's start: a new backend of the same installation on
  // the same project answers its first GET /api/config with the index on
  // disk, then with none (the first start after an update that brings the
  // index, or a fresh clone).
  auto first_config = [&] {
    test::BackendOptions again = options;
    again.env["MORVA_LITE_WORKSPACE"] = backend.workspace().string();
    // The same installation started again: its data folder holds the key
    // the index on disk was signed with.
    again.env["MORVA_LITE_USER_DATA_DIR"] = backend.data_dir().string();
    test::BackendProcess second(again);
    return time_ms([&] {
      test::HttpResponse r = second.get("/api/config");
      if (r.status != 200 || r.body.find("\"00000000-0000-4000-8000-000000000000\"") == std::string::npos) std::exit(1);
    });
  };
  double start_indexed = first_config();
  double start_indexed_ls = time_ms(run_ls);
  fs::remove(folder / "chat-index.json");
  double start_cold = first_config();
  double start_cold_ls = time_ms(run_ls);

  std::string count = std::to_string(chats);
  for (int at = static_cast<int>(count.size()) - 3; at > 0; at -= 3) count.insert(at, ",");
  char amount[32];
  if (total_mb >= 1000)
    std::snprintf(amount, sizeof amount, "%.0f GB", total_mb / 1000);
  else
    std::snprintf(amount, sizeof amount, "%.0f MB", total_mb);
  std::string size = count + " chats / " + amount;
  std::printf("first listing (builds the index)  %9.1f ms   ls -l %7.1f ms\n", first, first_ls);
  std::printf("warm listing, median of %d         %9.1f ms   ls -l %7.1f ms   (%.2fx)\n", rounds, warm, warm_ls,
              warm / warm_ls);
  std::printf("GET /api/config, warm, median     %9.1f ms\n", config);
  std::printf("start: first GET /api/config      %9.1f ms with the index on disk, %.1f ms without\n", start_indexed,
              start_cold);
  std::printf("absolute goal: warm listing <= 50 ms: %.1f ms, %s\n", warm, warm <= 50 ? "ok" : "MISS");
  std::printf("RESULT\tlist chats, %s\t%.1f\tls -l\t%.1f\tms\t<=2\n", size.c_str(), warm, warm_ls);
  std::printf("RESULT\tlist chats, %s, first listing (builds the index)\t%.1f\tls -l\t%.1f\tms\t-\n", size.c_str(),
              first, first_ls);
  std::printf("RESULT\tGET /api/config, %s\t%.1f\tls -l\t%.1f\tms\t-\n", size.c_str(), config, warm_ls);
  std::printf("RESULT\tfirst GET /api/config after start, %s, index on disk\t%.1f\tls -l\t%.1f\tms\t-\n",
              size.c_str(), start_indexed, start_indexed_ls);
  std::printf("RESULT\tfirst GET /api/config after start, %s, no index yet\t%.1f\tls -l\t%.1f\tms\t-\n",
              size.c_str(), start_cold, start_cold_ls);
  return 0;
}
