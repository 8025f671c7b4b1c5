// The floor that the program's start-up and idle memory are measured against (bench/startup.py): a
// blank WebKitGTK window, drawn and set up as the program's web views are, that loads a one-line
// page. It prints the wall-clock milliseconds at which the page's script ran, then stays open until
// it is ended, so its processes' memory can be read once idle.
//
// `quorel_floor --memcpy BYTES` is the floor of the samples' road (bench/road.py): the milliseconds
// one memcpy of that many bytes takes into memory fresh from the system, as any new buffer the
// bytes land in is, median of five.
//
// `quorel_floor --page FILE WIDTH HEIGHT` loads FILE instead, in a window of that size, and prints each
// title it sets: the floor of the page's own DOM work (bench/vocabulary.py), its page reporting its
// timings through the title.

#include <sys/mman.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell/web_settings.h"

namespace {

constexpr const char* kPage = "<script>document.title = String(performance.timeOrigin + performance.now())</script>";

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  const char* title = webkit_web_view_get_title(view);
  if (title == nullptr || *title == '\0') return;
  std::printf("%s\n", title);
  std::fflush(stdout);
}

int memcpy_floor(std::size_t bytes) {
  const std::vector<unsigned char> source(bytes, 1);
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    // Mapped for each copy: the allocator would hand the same warm block back.
    void* target = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (target == MAP_FAILED) {
      std::perror("mmap");
      return 1;
    }
    std::memcpy(target, source.data(), bytes);
    asm volatile("" : : "r"(target) : "memory");  // the copy is kept
    times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    munmap(target, bytes);
  }
  std::sort(times.begin(), times.end());
  std::printf("%.2f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--memcpy") {
    const long long bytes = std::atoll(argv[2]);
    if (bytes <= 0) {
      std::fprintf(stderr, "--memcpy takes a number of bytes above 0\n");
      return 2;
    }
    return memcpy_floor(static_cast<std::size_t>(bytes));
  }
  std::string page = kPage;
  int width = 300;
  int height = 80;
  if (argc == 5 && std::string_view(argv[1]) == "--page") {
    gchar* contents = nullptr;
    GError* error = nullptr;
    if (!g_file_get_contents(argv[2], &contents, nullptr, &error)) {
      std::fprintf(stderr, "cannot read %s: %s\n", argv[2], error->message);
      g_error_free(error);
      return 2;
    }
    page = contents;
    g_free(contents);
    width = std::atoi(argv[3]);
    height = std::atoi(argv[4]);
    if (width <= 0 || height <= 0) {
      std::fprintf(stderr, "--page takes a width and a height above 0\n");
      return 2;
    }
  }
  gdk_set_allowed_backends("x11");
  quorel::shell::prepare_web_engine();
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  quorel::shell::apply_web_view_settings(webkit_web_view_get_settings(view));
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), nullptr);
  webkit_web_view_load_html(view, page.c_str(), "about:blank");
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
