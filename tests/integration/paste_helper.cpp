// Two stand-ins for the paste tests, each a small GTK program:
//   quorel_paste_helper target OUT [--take-clipboard TEXT] [--slow-paste MS] [--second-connection]
//     a window with one text entry; writes the entry's text to OUT on every change and prints
//     "focused" when the window has the keyboard focus. With --take-clipboard it puts TEXT on the
//     clipboard as soon as something was pasted, as an application that rewrites it would; with
//     --slow-paste it fetches the clipboard only MS milliseconds after Ctrl+V, as a busy one would;
//     with --second-connection it fetches it over an X connection of its own other than its
//     window's, as some terminals and LibreOffice do.
//   quorel_paste_helper own [--text TEXT] [--data TARGET FILE]... [--refuse TARGET]... [--hang | --hang-data]
//     another program's clipboard content: TEXT under the text forms and each FILE's bytes under its
//     TARGET; each --refuse TARGET is listed but answered with nothing, as a file manager's cut mark
//     on a copy is. Prints "owned" once it holds the clipboard and ends when it loses it. --hang stops
//     answering anything once it owns the clipboard; --hang-data lists its targets but never
//     delivers data.
//   quorel_paste_helper own-by-hand TEXT
//     another program's content served with plain Xlib: TEXT under UTF8_STRING, and two forms that
//     never come: x-never is never answered, x-stops begins an incremental transfer and sends no
//     chunk. Prints "owned" once it holds the clipboard and ends when it loses it.
//   quorel_paste_helper fetch-every-owner
//     a clipboard manager: fetches the text of every new clipboard owner at once and prints
//     "fetched TEXT" for it, as xfce4-clipman or GNOME's clipboard history do.
#include <X11/Xlib.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Target {
  std::string output;
  std::string take_clipboard;
  bool taken = false;
  guint slow_paste_ms = 0;
  bool second_connection = false;
  GtkWidget* entry = nullptr;
};

struct Owner {
  std::string text;
  bool has_text = false;
  std::vector<std::pair<std::string, std::string>> items;  // target, bytes
  std::vector<std::string> refused;
  bool hang_data = false;
};

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void write_text(const std::string& path, const char* text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(temporary.c_str(), path.c_str());
}

Target target;

void insert_pasted(const char* text) {
  gint at = gtk_editable_get_position(GTK_EDITABLE(target.entry));
  if (text != nullptr) gtk_editable_insert_text(GTK_EDITABLE(target.entry), text, -1, &at);
}

// The clipboard's UTF8_STRING over a new X connection with a window of its own; waits at most 10 s.
std::string fetch_over_second_connection() {
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return {};
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom property = XInternAtom(x, "PASTED", False);
  XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, "UTF8_STRING", False), property, window,
                    CurrentTime);
  XFlush(x);
  std::string text;
  for (int waited = 0; waited < 10000; waited += 10) {
    XEvent event;
    if (XCheckTypedWindowEvent(x, window, SelectionNotify, &event)) {
      Atom type = None;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (event.xselection.property != None &&
          XGetWindowProperty(x, window, property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after,
                             &data) == Success &&
          data != nullptr) {
        text.assign(reinterpret_cast<const char*>(data), count);
      }
      if (data != nullptr) XFree(data);
      break;
    }
    pollfd connection{ConnectionNumber(x), POLLIN, 0};
    poll(&connection, 1, 10);
  }
  XCloseDisplay(x);
  return text;
}

gboolean fetch_paste(gpointer) {
  if (target.second_connection) {
    insert_pasted(fetch_over_second_connection().c_str());
  } else {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), [](GtkClipboard*, const gchar* text, gpointer) { insert_pasted(text); },
        nullptr);
  }
  return G_SOURCE_REMOVE;
}

int run_target(int argc, char** argv) {
  if (argc < 3) return 2;
  target.output = argv[2];
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--take-clipboard") == 0 && i + 1 < argc) target.take_clipboard = argv[++i];
    if (std::strcmp(argv[i], "--slow-paste") == 0 && i + 1 < argc) target.slow_paste_ms = static_cast<guint>(std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--second-connection") == 0) target.second_connection = true;
  }
  write_text(target.output, "");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Paste target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 60);
  GtkWidget* entry = gtk_entry_new();
  target.entry = entry;
  gtk_container_add(GTK_CONTAINER(window), entry);
  if (target.slow_paste_ms > 0 || target.second_connection) {
    g_signal_connect(entry, "paste-clipboard", G_CALLBACK(+[](GtkEntry* self, gpointer) {
                       g_signal_stop_emission_by_name(self, "paste-clipboard");
                       g_timeout_add(target.slow_paste_ms, fetch_paste, nullptr);
                     }),
                     nullptr);
  }
  g_signal_connect(entry, "changed", G_CALLBACK(+[](GtkEditable* editable, gpointer) {
                     write_text(target.output, gtk_entry_get_text(GTK_ENTRY(editable)));
                     if (!target.take_clipboard.empty() && !target.taken) {
                       target.taken = true;
                       gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), target.take_clipboard.c_str(), -1);
                     }
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::puts("focused");
                     std::fflush(stdout);
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_widget_grab_focus(entry);
  gtk_main();
  return 0;
}

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* owner = static_cast<Owner*>(user);
  if (owner->hang_data) {
    for (;;) pause();
  }
  if (info == 0) {
    gtk_selection_data_set_text(data, owner->text.data(), static_cast<gint>(owner->text.size()));
    return;
  }
  if (info > owner->items.size()) return;  // a refused form: GTK answers with nothing
  const std::string& bytes = owner->items.at(info - 1).second;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(bytes.data()),
                         static_cast<gint>(bytes.size()));
}

int run_owner(int argc, char** argv) {
  static Owner owner;
  bool hang = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--text" && i + 1 < argc) {
      owner.text = argv[++i];
      owner.has_text = true;
    } else if (arg == "--data" && i + 2 < argc) {
      std::ifstream in(argv[i + 2], std::ios::binary);
      owner.items.emplace_back(argv[i + 1], std::string(std::istreambuf_iterator<char>(in), {}));
      i += 2;
    } else if (arg == "--refuse" && i + 1 < argc) {
      owner.refused.emplace_back(argv[++i]);
    } else if (arg == "--hang") {
      hang = true;
    } else if (arg == "--hang-data") {
      owner.hang_data = true;
    } else {
      return 2;
    }
  }
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (owner.has_text) gtk_target_list_add_text_targets(list, 0);
  for (std::size_t i = 0; i < owner.items.size(); ++i) {
    gtk_target_list_add(list, gdk_atom_intern(owner.items[i].first.c_str(), FALSE), 0, static_cast<guint>(i + 1));
  }
  for (const std::string& target : owner.refused) {
    gtk_target_list_add(list, gdk_atom_intern(target.c_str(), FALSE), 0, static_cast<guint>(owner.items.size() + 1));
  }
  gint count = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &count);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  const bool owned = gtk_clipboard_set_with_data(clipboard, table, static_cast<guint>(count), serve,
                                                 [](GtkClipboard*, gpointer) { gtk_main_quit(); }, &owner);
  gtk_target_table_free(table, count);
  gtk_target_list_unref(list);
  if (!owned) return 1;
  std::puts("owned");
  std::fflush(stdout);
  if (hang) {
    for (;;) pause();
  }
  gtk_main();
  return 0;
}

int run_owner_by_hand(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string text = argv[2];
  Display* x = XOpenDisplay(nullptr);
  if (x == nullptr) return 1;
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // a requestor may be gone before its answer
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  const Atom clipboard = XInternAtom(x, "CLIPBOARD", False), targets = XInternAtom(x, "TARGETS", False),
             utf8 = XInternAtom(x, "UTF8_STRING", False), never = XInternAtom(x, "x-never", False),
             stops = XInternAtom(x, "x-stops", False), incr = XInternAtom(x, "INCR", False),
             atom = XInternAtom(x, "ATOM", False);
  XSetSelectionOwner(x, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(x, clipboard) != window) return 1;
  std::puts("owned");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(x, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type != SelectionRequest) continue;
    const XSelectionRequestEvent& request = event.xselectionrequest;
    if (request.target == never) continue;
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = x;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.property = request.property;
    reply.time = request.time;
    if (request.target == targets) {
      const Atom offered[] = {targets, utf8, never, stops};
      XChangeProperty(x, request.requestor, request.property, atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 4);
    } else if (request.target == utf8) {
      XChangeProperty(x, request.requestor, request.property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    } else if (request.target == stops) {
      const long size = 1 << 20;
      XChangeProperty(x, request.requestor, request.property, incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
    } else {
      reply.property = None;
    }
    XSendEvent(x, request.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    XFlush(x);
  }
}

int run_fetcher() {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  g_signal_connect(clipboard, "owner-change", G_CALLBACK(+[](GtkClipboard* self, GdkEvent*, gpointer) {
                     gtk_clipboard_request_text(
                         self,
                         [](GtkClipboard*, const gchar* text, gpointer) {
                           std::printf("fetched %s\n", text != nullptr ? text : "");
                           std::fflush(stdout);
                         },
                         nullptr);
                   }),
                   nullptr);
  std::puts("watching");
  std::fflush(stdout);
  gtk_main();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  if (argc >= 2 && std::strcmp(argv[1], "target") == 0) return run_target(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "own") == 0) return run_owner(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "own-by-hand") == 0) return run_owner_by_hand(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "fetch-every-owner") == 0) return run_fetcher();
  std::fputs("usage: quorel_paste_helper target OUT [--take-clipboard TEXT] [--slow-paste MS] [--second-connection] | own [--text TEXT] [--data TARGET FILE]... [--refuse TARGET]... "
             "[--hang | --hang-data] | own-by-hand TEXT | fetch-every-owner\n",
             stderr);
  return 2;
}
