// For automated tests only: the shell's control folder
// (HALVANE_TEST_CONTROL_DIR). A file "close" there closes the main window
// exactly as its close button would; a file "dump" makes the shell write
// "page.json" with the page's address, title and visible text, or, when the
// file holds a script, with what that script evaluates to in the page. The
// folder is looked at ten times a second on the GTK thread, for as long as
// GTK runs.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>

namespace halvane::shell {

// The main window's widget and web view, or nulls while it has none.
struct MainWindowView {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Starts watching `dir`. `main_window` is called on the GTK thread at each
// look; the watch keeps it.
void watch_test_control(const std::filesystem::path& dir, std::function<MainWindowView()> main_window);

}  // namespace halvane::shell
