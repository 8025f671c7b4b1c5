// Stand-ins for parts of other people's desktops, each a small GTK program:
//   quorel_desk_helper panel HEIGHT
//     a panel along the top of the screen that reserves HEIGHT pixels (a dock window with
//     _NET_WM_STRUT_PARTIAL), as xfce4-panel does; prints "reserved" once it is mapped.
//   quorel_desk_helper backdrop X Y WIDTH HEIGHT
//     a plain window of one colour (#3366aa) at that place, below every other window; prints
//     "shown" once it is mapped, then "press X Y" for every button press it gets.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void say(const char* line) {
  std::puts(line);
  std::fflush(stdout);
}

GtkWidget* plain_window(int x, int y, int width, int height) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_move(GTK_WINDOW(window), x, y);
  // Placed where asked: the window manager would otherwise choose.
  GdkGeometry unused{};
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &unused,
                                static_cast<GdkWindowHints>(GDK_HINT_USER_POS | GDK_HINT_USER_SIZE));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

int run_panel(int argc, char** argv) {
  if (argc != 3) return 2;
  const int height = std::atoi(argv[2]);
  GdkRectangle screen{};
  gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
  const int width = screen.width;
  GtkWidget* window = plain_window(0, 0, width, height);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DOCK);
  gtk_widget_realize(window);
  // left, right, top, bottom, then the start and end of each: only the top, across the width.
  const gulong strut[12] = {0, 0, static_cast<gulong>(height), 0, 0, 0, 0, 0, 0, static_cast<gulong>(width - 1), 0, 0};
  GdkWindow* surface = gtk_widget_get_window(window);
  gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"), gdk_atom_intern_static_string("CARDINAL"),
                      32, GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(strut), 12);
  gdk_property_change(surface, gdk_atom_intern_static_string("_NET_WM_STRUT"), gdk_atom_intern_static_string("CARDINAL"), 32,
                      GDK_PROP_MODE_REPLACE, reinterpret_cast<const guchar*>(strut), 4);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("reserved");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

int run_backdrop(int argc, char** argv) {
  if (argc != 6) return 2;
  GtkWidget* window = plain_window(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  // Beneath every other window, as a desktop's own background would be.
  gtk_window_set_keep_below(GTK_WINDOW(window), TRUE);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                     cairo_set_source_rgb(cr, 0x33 / 255.0, 0x66 / 255.0, 0xaa / 255.0);
                     cairo_paint(cr);
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(window, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* event, gpointer) -> gboolean {
                     std::printf("press %d %d\n", static_cast<int>(event->x_root), static_cast<int>(event->y_root));
                     std::fflush(stdout);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("shown");
                     return FALSE;
                   }),
                   nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  if (argc >= 2 && std::strcmp(argv[1], "panel") == 0) return run_panel(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "backdrop") == 0) return run_backdrop(argc, argv);
  std::fputs("usage: quorel_desk_helper panel HEIGHT | backdrop X Y WIDTH HEIGHT\n", stderr);
  return 2;
}
