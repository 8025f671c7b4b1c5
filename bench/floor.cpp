// The floor that the program's start-up and idle memory are measured against (bench/startup.py): a
// blank WebKitGTK window, drawn and set up as the program's web views are, that loads a one-line
// page. It prints the wall-clock milliseconds at which the page's script ran, then stays open until
// it is ended, so its processes' memory can be read once idle.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/web_settings.h"

namespace {

constexpr const char* kPage = "<script>document.title = String(performance.timeOrigin + performance.now())</script>";

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || *title == '\0') return;
  std::printf("%s\n", title);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  quorel::shell::prepare_web_rendering();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 80);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  quorel::shell::apply_web_view_settings(webkit_web_view_get_settings(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_html(view, kPage, "about:blank");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
