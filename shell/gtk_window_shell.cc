// The window shell on Linux: GTK 3 windows, each holding a WebKitGTK web view.
//
// Threads: GTK runs on the thread that calls run_window_shell(). The setup
// hook runs on a thread of its own so that the window keeps drawing its
// loading page while the hook waits for the backend; window methods called
// from other threads are handed to the GTK thread and waited for. That thread
// lives until the application ends, because processes it starts are tied to it
// (the system kills them when their starting thread goes away).
//
// For automated tests only: when HALVANE_TEST_CONTROL_DIR names a folder, the
// shell watches it. A file "close" there closes the main window exactly as its
// close button would; a file "dump" makes the shell write "page.json" with the
// page's address, title and visible text.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <thread>

#include "shell/app_config.h"
#include "shell/window_shell.h"

namespace halvane::shell {

namespace {

class GtkShellApp;

class GtkShellWindow : public Window {
 public:
  GtkShellWindow(GtkShellApp& app, std::string label) : app_(app), label_(std::move(label)) {}

  std::string label() const override { return label_; }
  std::optional<std::string> eval(const std::string& script) override;
  std::optional<std::string> navigate(const std::string& url) override;

  // GTK thread only from here on.
  void attach(GtkWidget* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void detach() {
    window_ = nullptr;
    view_ = nullptr;
  }
  GtkWidget* widget() const { return window_; }
  WebKitWebView* view() const { return view_; }
  void page_finished() {
    page_ready_ = true;
    auto pending = std::move(queued_);
    queued_.clear();
    for (const auto& s : pending) run_script(s);
  }
  void page_started() { page_ready_ = false; }

 private:
  void run_script(const std::string& script) {
    if (view_)
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
  }
  void eval_now(const std::string& script) {
    // A script handed over while a page loads runs on that page once it is there.
    if (page_ready_)
      run_script(script);
    else
      queued_.push_back(script);
  }

  GtkShellApp& app_;  // owns its windows and outlives them
  std::string label_;
  // GTK's widgets, from attach() until the window is destroyed (detach()).
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool page_ready_ = false;
  std::vector<std::string> queued_;
};

class GtkShellApp : public App, public std::enable_shared_from_this<GtkShellApp> {
 public:
  GtkShellApp(AppParts parts, std::optional<std::filesystem::path> resource_dir)
      : App(parts.store), parts_(std::move(parts)), resource_dir_(std::move(resource_dir)) {}

  std::shared_ptr<Window> get_window(const std::string& label) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second;
  }
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }

  // Runs fn on the GTK thread and waits for it. False when the application
  // ended before fn could run.
  bool run_on_gtk(std::function<void()> fn) {
    if (std::this_thread::get_id() == gtk_thread_) {
      fn();
      return true;
    }
    struct Call {
      GtkShellApp* app;
      std::function<void()> fn;
      bool done = false;
    };
    auto call = std::make_shared<Call>(Call{this, std::move(fn)});
    {
      std::lock_guard lock(mutex_);
      if (ended_) return false;
    }
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto& c = *static_cast<std::shared_ptr<Call>*>(data);
          c->fn();
          {
            std::lock_guard lock(c->app->mutex_);
            c->done = true;
          }
          c->app->cv_.notify_all();
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Call>(call), [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return call->done || ended_; });
    return call->done;
  }

  std::optional<std::string> run(const AppContext& context);

 private:
  friend class GtkShellWindow;

  void create_window(const WindowConfig& config, const AppContext& context);
  void start_setup_thread();
  void watch_test_control(const std::filesystem::path& dir);

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

  struct WindowSlot {
    GtkShellApp* app;
    std::shared_ptr<GtkShellWindow> window;
  };

  AppParts parts_;
  std::optional<std::filesystem::path> resource_dir_;
  std::thread::id gtk_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  std::thread setup_thread_;
  std::atomic<bool> setup_done_{false};
  std::filesystem::path control_dir_;
};

std::optional<std::string> GtkShellWindow::eval(const std::string& script) {
  std::optional<std::string> error;
  bool ran = app_.run_on_gtk([&] {
    if (!view_)
      error = "the window is closed";
    else
      eval_now(script);
  });
  if (!ran) return std::string("the application has ended");
  return error;
}

std::optional<std::string> GtkShellWindow::navigate(const std::string& url) {
  std::optional<std::string> error;
  bool ran = app_.run_on_gtk([&] {
    if (!view_) {
      error = "the window is closed";
      return;
    }
    page_ready_ = false;
    webkit_web_view_load_uri(view_, url.c_str());
  });
  if (!ran) return std::string("the application has ended");
  return error;
}

// Links that ask for a new window (every link in a model's answer does) open
// in the system's browser, never inside the app's window.
gboolean open_new_windows_outside(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://")))
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GdkPixbuf* pixbuf_from_png(std::string_view png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

void GtkShellApp::create_window(const WindowConfig& config, const AppContext& context) {
  auto shell_window = std::make_shared<GtkShellWindow>(*this, config.label);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  GList* icons = nullptr;
  for (const auto& icon : context.icons)
    if (GdkPixbuf* pb = pixbuf_from_png(icon.png)) icons = g_list_append(icons, pb);
  if (icons) {
    gtk_window_set_icon_list(GTK_WINDOW(window), icons);
    g_list_free_full(icons, g_object_unref);
  }

  GtkWidget* view = webkit_web_view_new();
  // The loading page's own background, so nothing flashes white before it draws.
  GdkRGBA background{0.043, 0.055, 0.071, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
  gtk_container_add(GTK_CONTAINER(window), view);
  shell_window->attach(window, WEBKIT_WEB_VIEW(view));

  auto* slot = new WindowSlot{this, shell_window};
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), slot);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), slot);
  g_signal_connect(view, "decide-policy", G_CALLBACK(open_new_windows_outside), nullptr);
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_destroy), slot,
                        [](gpointer data, GClosure*) { delete static_cast<WindowSlot*>(data); },
                        GConnectFlags(0));
  {
    std::lock_guard lock(mutex_);
    windows_[config.label] = shell_window;
  }
  std::string html(context.loading_html);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
  gtk_widget_show_all(window);
}

gboolean GtkShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  if (slot->app->parts_.on_window_event)
    slot->app->parts_.on_window_event(*slot->app, *slot->window, WindowEvent{WindowEventKind::CloseRequested});
  return FALSE;  // the close goes on as usual
}

void GtkShellApp::on_destroy(GtkWidget*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellApp* app = slot->app;
  slot->window->detach();
  bool last;
  {
    std::lock_guard lock(app->mutex_);
    app->windows_.erase(slot->window->label());
    last = app->windows_.empty();
  }
  if (app->parts_.on_window_event)
    app->parts_.on_window_event(*app, *slot->window, WindowEvent{WindowEventKind::Destroyed});
  if (last) gtk_main_quit();
}

void GtkShellApp::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  if (event == WEBKIT_LOAD_STARTED) slot->window->page_started();
  if (event == WEBKIT_LOAD_FINISHED) slot->window->page_finished();
}

void GtkShellApp::start_setup_thread() {
  // The thread holds the application: it may outlive run() when left behind.
  setup_thread_ = std::thread([this, self = shared_from_this()] {
    if (parts_.setup) parts_.setup(*this);
    setup_done_ = true;
    // Stay alive until the end: the backend started here is tied to this thread.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ended_; });
  });
}

void write_page_dump(const std::filesystem::path& dir, const std::string& text) {
  std::filesystem::path tmp = dir / "page.json.tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::error_code ec;
    std::filesystem::rename(tmp, dir / "page.json", ec);
  }
}

void GtkShellApp::watch_test_control(const std::filesystem::path& dir) {
  control_dir_ = dir;
  g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<GtkShellApp*>(data);
        std::error_code ec;
        std::shared_ptr<GtkShellWindow> main_window;
        {
          std::lock_guard lock(app->mutex_);
          auto it = app->windows_.find("main");
          if (it != app->windows_.end()) main_window = it->second;
        }
        if (!main_window || !main_window->view()) return G_SOURCE_CONTINUE;
        if (std::filesystem::remove(app->control_dir_ / "dump", ec)) {
          const char* script =
              "JSON.stringify({url: location.href, title: document.title,"
              " text: document.body ? document.body.innerText : ''})";
          webkit_web_view_evaluate_javascript(
              main_window->view(), script, -1, nullptr, nullptr, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer user) {
                auto* a = static_cast<GtkShellApp*>(user);
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (!value) return;
                char* text = jsc_value_to_string(value);
                if (text) write_page_dump(a->control_dir_, text);
                g_free(text);
                g_object_unref(value);
              },
              app);
        }
        if (std::filesystem::remove(app->control_dir_ / "close", ec))
          gtk_window_close(GTK_WINDOW(main_window->widget()));  // same path as the close button
        return G_SOURCE_CONTINUE;
      },
      this);
}

std::optional<std::string> GtkShellApp::run(const AppContext& context) {
  gtk_thread_ = std::this_thread::get_id();
  g_set_prgname("halvane");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
  if (context.windows.empty()) return std::string("no window is configured");
  for (const auto& w : context.windows) create_window(w, context);

  if (auto dir = process_env()("HALVANE_TEST_CONTROL_DIR"); dir && !dir->empty()) watch_test_control(*dir);
  g_idle_add(
      [](gpointer data) -> gboolean {
        static_cast<GtkShellApp*>(data)->start_setup_thread();
        return G_SOURCE_REMOVE;
      },
      this);

  gtk_main();

  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  cv_.notify_all();
  if (setup_thread_.joinable()) {
    // A hook still busy (waiting for the backend) is left to end with the process.
    if (setup_done_)
      setup_thread_.join();
    else
      setup_thread_.detach();
  }
  return std::nullopt;
}

// Installed layouts keep resources in lib/halvane beside bin/; a build or an
// unpacked folder keeps them next to the program.
std::optional<std::filesystem::path> find_resource_dir() {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  std::filesystem::path dir = exe->parent_path();
  std::error_code ec;
  std::filesystem::path installed = dir.parent_path() / "lib" / "halvane";
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return dir;
}

}  // namespace

std::optional<std::string> run_window_shell(AppParts parts, const AppContext& context) {
  auto app = std::make_shared<GtkShellApp>(std::move(parts), find_resource_dir());
  return app->run(context);
}

}  // namespace halvane::shell
