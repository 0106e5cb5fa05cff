// The window shell on Linux: GTK 3 windows, each holding a WebKitGTK web view.
//
// Threads: GTK runs on the thread that calls run_window_shell(). The setup
// hook runs on a thread of its own so that the window keeps drawing its
// loading page while the hook waits for the backend; window methods called
// from other threads are handed to the GTK thread and waited for. That thread
// lives until the application ends, because processes it starts are tied to it
// (the system kills them when their starting thread goes away).
//
// Closing a window asks its page first, as a browser does: the window's close
// (the window manager's close button) runs the page's beforeunload through
// the web view's own close request, and the window goes only when the web
// view agrees ("close") or the user, asked, chooses to close. The page's
// question is a GTK dialog of the window ("Закрыть Halvane?"). WebKit says
// "close" on its own when the page has not answered within 50 ms (its
// tryClose timeout), also while a slow page is still about to ask; so a
// "close" that WebKit did not give at once is taken only once the page has
// dealt with everything sent before it (a script run after it has come back)
// without asking. A page that cannot answer never keeps the window open: when
// its web process is gone or stops responding, the window goes; and a request
// a while after an unanswered one closes it at once.
//
// For automated tests only: HALVANE_TEST_CONTROL_DIR names a folder through
// which a test closes the main window or reads its page
// (shell/gtk_test_control.h). For benchmarks: when HALVANE_TEST_REPORT_DRAWN
// holds a CSS selector, the shell prints when the page first draws an
// element matching it (shell/drawn_report.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <thread>

#include "shell/app_config.h"
#include "shell/drawn_report.h"
#include "shell/gtk_test_control.h"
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
  void page_started() {
    page_ready_ = false;
    page_gone = false;
  }

  // How far closing has come (GTK thread only).
  // The CloseRequested event went out and the window goes: nothing asks again.
  bool closing = false;
  // The web view was asked to close and the request is not over (no answer,
  // or the page's question is open); since when.
  std::optional<std::chrono::steady_clock::time_point> close_asked;
  // Counts close requests, so that a late answer to one is not taken for the next.
  unsigned close_request = 0;
  // Inside webkit_web_view_try_close(): a "close" now is WebKit's own answer
  // (no web process, or a page without unload handlers), not the page's.
  bool in_try_close = false;
  // The page's question (beforeunload) on screen, answered or not.
  GtkWidget* question = nullptr;
  // The page's web process ended (crashed or was killed) and no page took its place.
  bool page_gone = false;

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

  struct WindowSlot {
    GtkShellApp* app;
    std::shared_ptr<GtkShellWindow> window;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_view_close(WebKitWebView*, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data);
  static void on_responsive_changed(WebKitWebView*, GParamSpec*, gpointer data);
  // Closes the window once the page has dealt with everything sent before,
  // unless it asked meanwhile or the request is over.
  void close_after_page(const std::shared_ptr<GtkShellWindow>& window);
  // The close goes on: tells the listener once; destroys the window when asked to.
  void close_now(GtkShellWindow& window, bool destroy);
  void ask_before_leaving(const std::shared_ptr<GtkShellWindow>& window, WebKitScriptDialog* dialog);

  AppParts parts_;
  std::optional<std::filesystem::path> resource_dir_;
  std::thread::id gtk_thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::map<std::string, std::shared_ptr<GtkShellWindow>> windows_;
  std::thread setup_thread_;
  std::atomic<bool> setup_done_{false};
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
  // The window fits the screen it opens on: on a screen smaller than the
  // configured size it takes the screen's work area (maximised, so that a
  // window manager fits it between its panels), and its minimum never
  // exceeds that area either.
  GdkRectangle area{0, 0, config.width, config.height};
  if (GdkDisplay* display = gdk_display_get_default()) {
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
  }
  const bool too_big = config.width > area.width || config.height > area.height;
  gtk_window_set_default_size(GTK_WINDOW(window), std::min(config.width, area.width),
                              std::min(config.height, area.height));
  if (too_big) gtk_window_maximize(GTK_WINDOW(window));
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = std::min(config.min_width, area.width);
    hints.min_height = std::min(config.min_height, area.height);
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
  if (auto selector = process_env()("HALVANE_TEST_REPORT_DRAWN"); selector && !selector->empty())
    report_drawn_when(WEBKIT_WEB_VIEW(view), *selector);

  auto* slot = new WindowSlot{this, shell_window};
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), slot);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), slot);
  g_signal_connect(view, "decide-policy", G_CALLBACK(open_new_windows_outside), nullptr);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), slot);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), slot);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), slot);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive_changed), slot);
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

// How long a page may take to answer a close request before the next request
// closes the window without it (a second click soon after the first waits).
constexpr std::chrono::seconds kCloseAnswerWait{3};

void GtkShellApp::close_now(GtkShellWindow& window, bool destroy) {
  if (window.closing) return;
  window.closing = true;
  window.close_asked.reset();
  if (parts_.on_window_event) parts_.on_window_event(*this, window, WindowEvent{WindowEventKind::CloseRequested});
  if (destroy && window.widget()) gtk_widget_destroy(window.widget());
}

// The window manager's close (and the test's): the page decides through the
// web view's close request; see the top of this file.
gboolean GtkShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellApp* app = slot->app;
  GtkShellWindow& window = *slot->window;
  if (window.closing) return FALSE;
  if (window.question) {
    // The page's question is open: it stays the answer to give.
    gtk_window_present(GTK_WINDOW(window.question));
    return TRUE;
  }
  WebKitWebView* view = window.view();
  const auto now = std::chrono::steady_clock::now();
  bool no_page = !view || window.page_gone || !webkit_web_view_get_uri(view) ||
                 !webkit_web_view_get_is_web_process_responsive(view);
  bool unanswered = window.close_asked && now - *window.close_asked >= kCloseAnswerWait;
  if (no_page || unanswered) {
    app->close_now(window, false);
    return FALSE;  // the window goes at once
  }
  if (window.close_asked) return TRUE;  // asked a moment ago: wait for the page
  window.close_asked = now;
  ++window.close_request;
  // May answer at once ("close" before it returns, the window destroyed and
  // `slot` with it): only `keep` is used after it.
  std::shared_ptr<GtkShellWindow> keep = slot->window;
  keep->in_try_close = true;
  webkit_web_view_try_close(view);
  keep->in_try_close = false;
  return TRUE;
}

// The web view agrees to close: WebKit's own answer, the page's (nothing to
// ask, or the user chose to leave), or WebKit's timeout; see the top of this file.
void GtkShellApp::on_view_close(WebKitWebView*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellWindow& window = *slot->window;
  // Not a close this window asked for (the page's window.close(), or WebKit's
  // timeout after the user chose to stay): the window stays.
  if (!window.close_asked || window.closing) return;
  if (window.in_try_close) {
    slot->app->close_now(window, true);
    return;
  }
  if (window.question) return;  // the user's answer decides
  slot->app->close_after_page(slot->window);
}

void GtkShellApp::close_after_page(const std::shared_ptr<GtkShellWindow>& window) {
  struct Check {
    GtkShellApp* app;
    std::shared_ptr<GtkShellWindow> window;
    unsigned request;
  };
  // The web process handles a script after the close request sent before it,
  // question and answer included.
  webkit_web_view_evaluate_javascript(
      window->view(), "0", -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Check> check(static_cast<Check*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
          g_object_unref(value);
        g_clear_error(&error);  // a page that cannot run it cannot ask either
        GtkShellWindow& w = *check->window;
        if (w.widget() && !w.closing && w.close_asked && w.close_request == check->request && !w.question)
          check->app->close_now(w, true);
      },
      new Check{this, window, window->close_request});
}

gboolean GtkShellApp::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  // alert(), confirm() and prompt() keep WebKit's own dialogs.
  if (webkit_script_dialog_get_dialog_type(dialog) != WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  auto* slot = static_cast<WindowSlot*>(data);
  slot->app->ask_before_leaving(slot->window, dialog);
  return TRUE;
}

// The page's beforeunload question as a dialog of the window, answered when
// the user picks a button or closes the dialog (which stays). WebKit's own
// dialog would be drawn inside the page, in English.
void GtkShellApp::ask_before_leaving(const std::shared_ptr<GtkShellWindow>& owner, WebKitScriptDialog* dialog) {
  GtkShellWindow& window = *owner;
  if (!window.widget() || window.question) {
    // No window to ask in (the page may go), or a question already open (it stays).
    webkit_script_dialog_confirm_set_confirmed(dialog, !window.widget());
    return;
  }
  const bool closing = window.close_asked.has_value();
  const char* title = closing ? "Закрыть Halvane?" : "Уйти со страницы?";
  const char* text = closing
                         ? "Есть несохранённые изменения или ещё пишется ответ. Если закрыть окно, они пропадут."
                         : "Есть несохранённые изменения или ещё пишется ответ. Если уйти со страницы, они пропадут.";
  GtkWidget* question =
      gtk_message_dialog_new(GTK_WINDOW(window.widget()), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", title);
  gtk_window_set_title(GTK_WINDOW(question), title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(question), "%s", text);
  GtkWidget* stay = gtk_dialog_add_button(GTK_DIALOG(question), "Остаться", GTK_RESPONSE_CANCEL);
  GtkWidget* leave = gtk_dialog_add_button(GTK_DIALOG(question), closing ? "Закрыть" : "Уйти", GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(leave), "destructive-action");
  gtk_dialog_set_default_response(GTK_DIALOG(question), GTK_RESPONSE_CANCEL);

  // Lives as long as the dialog widget; answers the page exactly once.
  struct Question {
    GtkShellApp* app;
    std::shared_ptr<GtkShellWindow> window;
    WebKitScriptDialog* dialog;
    bool answered = false;
    void answer(bool leave) {
      if (answered) return;
      answered = true;
      webkit_script_dialog_confirm_set_confirmed(dialog, leave);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
      window->question = nullptr;
      // Staying ends this close request.
      if (!leave) window->close_asked.reset();
    }
  };
  auto* q = new Question{this, owner, webkit_script_dialog_ref(dialog)};
  window.question = question;
  g_signal_connect(question, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     auto* q = static_cast<Question*>(data);
                     bool leave = response == GTK_RESPONSE_ACCEPT;
                     bool closing = q->window->close_asked.has_value();
                     GtkShellApp* app = q->app;
                     std::shared_ptr<GtkShellWindow> window = q->window;
                     q->answer(leave);
                     gtk_widget_destroy(GTK_WIDGET(d));  // and `q` with it
                     // The user chose to close: the window goes now, whatever WebKit
                     // says later (after its timeout it says nothing more).
                     if (leave && closing) app->close_now(*window, true);
                   }),
                   q);
  // Gone unanswered (its window went first): the page stays as it is.
  g_signal_connect_data(question, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                          static_cast<Question*>(data)->answer(false);
                        }),
                        q, [](gpointer data, GClosure*) { delete static_cast<Question*>(data); }, GConnectFlags(0));
  gtk_widget_show_all(question);
  gtk_widget_grab_focus(stay);
}

void GtkShellApp::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellWindow& window = *slot->window;
  window.page_gone = true;
  bool was_closing = window.close_asked.has_value();
  // The page that asked is gone, and what it would have kept with it.
  if (window.question) gtk_widget_destroy(window.question);
  if (was_closing) slot->app->close_now(window, true);
}

// A page that stopped responding while the window waits for its answer
// cannot ask any more (while it asks, WebKit does not time it).
void GtkShellApp::on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellWindow& window = *slot->window;
  if (!webkit_web_view_get_is_web_process_responsive(view) && window.close_asked && !window.question)
    slot->app->close_now(window, true);
}

void GtkShellApp::on_destroy(GtkWidget*, gpointer data) {
  auto* slot = static_cast<WindowSlot*>(data);
  GtkShellApp* app = slot->app;
  if (WebKitWebView* view = slot->window->view()) g_signal_handlers_disconnect_by_data(view, slot);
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

std::optional<std::string> GtkShellApp::run(const AppContext& context) {
  gtk_thread_ = std::this_thread::get_id();
  g_set_prgname("halvane");
  g_set_application_name(context.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return std::string("cannot open the display");
  if (context.windows.empty()) return std::string("no window is configured");
  for (const auto& w : context.windows) create_window(w, context);

  if (auto dir = process_env()("HALVANE_TEST_CONTROL_DIR"); dir && !dir->empty()) {
    watch_test_control(*dir, [this] {
      std::lock_guard lock(mutex_);
      auto it = windows_.find("main");
      if (it == windows_.end()) return MainWindowView{};
      return MainWindowView{it->second->widget(), it->second->view()};
    });
  }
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

}  // namespace

// Installed layouts keep resources in lib/halvane beside bin/; a build or an
// unpacked folder keeps them next to the program.
std::optional<std::filesystem::path> program_resource_dir() {
  auto exe = current_executable();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  std::filesystem::path dir = exe->parent_path();
  std::error_code ec;
  std::filesystem::path installed = dir.parent_path() / "lib" / "halvane";
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return dir;
}

std::optional<std::string> run_window_shell(AppParts parts, const AppContext& context) {
  auto app = std::make_shared<GtkShellApp>(std::move(parts), program_resource_dir());
  return app->run(context);
}

}  // namespace halvane::shell
