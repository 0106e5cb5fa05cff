// The anchor of the window start benchmark: a bare GTK window of the desktop
// program's size holding a WebKitGTK web view that shows a one-line page,
// nothing else. It reports when the page is drawn exactly as the desktop
// program does (shell/drawn_report.h) and runs until it is ended.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/drawn_report.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare WebKitGTK window");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  halvane::shell::report_drawn_when(WEBKIT_WEB_VIEW(view), "p");
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><p>Halvane</p>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
