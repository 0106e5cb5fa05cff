/*
 * Polls a folder for request files from a GTK timer and acts on the main window. A dump request is
 * read, deleted and run as a script in the page; its result arrives later in a callback that
 * writes the answer file. A close request is handled in the same tick, without waiting for that
 * answer.
 */
#include "shell/gtk_test_control.h"

#include <cstdio>
#include <string>
#include <system_error>

namespace halvane::shell {

namespace {

struct Watch {
  std::filesystem::path dir;
  std::function<MainWindowView()> main_window;
};

// Written under a temporary name and then renamed in the same folder, so a reader polling for
// page.json does not find it half written.
void write_page_dump(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::path tmp = dir / "page.json.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::error_code ec;
    std::filesystem::rename(tmp, dir / "page.json", ec);
  }
}

gboolean look(gpointer data) {
  const Watch& watch = *static_cast<const Watch*>(data);
  std::error_code ec;
  MainWindowView main = watch.main_window();
  // Returning before the files are touched leaves a request in place until the window exists.
  if (!main.window || !main.view) return G_SOURCE_CONTINUE;
  std::filesystem::path dump = watch.dir / "dump";
  if (std::filesystem::exists(dump, ec)) {
    std::string script;
    if (FILE* f = std::fopen(dump.c_str(), "rb")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) script.append(buf, n);
      std::fclose(f);
    }
    // Removed before the script runs, so the next look does not start it again.
    std::filesystem::remove(dump, ec);
    if (script.empty())
      script =
          "JSON.stringify({url: location.href, title: document.title,"
          " text: document.body ? document.body.innerText : ''})";
    webkit_web_view_evaluate_javascript(
        main.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer user) {
          // This runs after look has returned, so it gets its own copy of the folder path and
          // frees it even when the script failed and there is no value to write.
          auto* dir = static_cast<std::filesystem::path*>(user);
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) {
            char* text = jsc_value_to_string(value);
            if (text) write_page_dump(*dir, text);
            g_free(text);
            g_object_unref(value);
          }
          delete dir;
        },
        new std::filesystem::path(watch.dir));
  }
  // remove returns true when a file was really there, so one request closes the window once.
  if (std::filesystem::remove(watch.dir / "close", ec))
    gtk_window_close(GTK_WINDOW(main.window));  // same path as the close button
  return G_SOURCE_CONTINUE;
}

}  // namespace

// The timer owns the Watch, and the last argument deletes it when the timer is destroyed.
void watch_test_control(const std::filesystem::path& dir, std::function<MainWindowView()> main_window) {
  g_timeout_add_full(G_PRIORITY_DEFAULT, 100, look, new Watch{dir, std::move(main_window)},
                     [](gpointer data) { delete static_cast<Watch*>(data); });
}

}  // namespace halvane::shell
