// The clipboard backend on the session's real X display, with this test's thread as the GTK main
// thread. Runs inside scripts/with-session.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "platform/clipboard.h"
#include "x_display.h"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

class SystemClipboard : public testing::XDisplayTest {
 protected:
  static void SetUpTestSuite() {
    if (no_display()) return;
    gdk_set_allowed_backends("x11");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void SetUp() override {
    XDisplayTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(g_main_context_acquire(nullptr));  // this thread is the main thread
    acquired_ = true;
  }
  void TearDown() override {
    if (acquired_) g_main_context_release(nullptr);
  }
  bool acquired_ = false;

  // Runs the main loop until `pending` is ready, at most 10 s.
  template <class T>
  T serve_until(std::future<T>& pending) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (pending.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(pending.wait_for(0ms), std::future_status::ready);
    return pending.get();
  }

  static std::string run(const char* command) {
    std::string out;
    if (FILE* pipe = popen(command, "r")) {
      char buffer[256];
      for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
      pclose(pipe);
    }
    return out;
  }

  std::shared_ptr<Clipboard> clipboard_ = system_clipboard([](std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  });
};

// The tray writes from the main thread: posting to itself and waiting would never end, so the
// write must run there at once, with nobody iterating the loop meanwhile.
TEST_F(SystemClipboard, AWriteOnTheMainThreadRunsThereAtOnceAndIsServedAfterwards) {
  auto written = clipboard_->write(ClipboardOffer{"from the main thread", {{"text/html", "text/html", 8, {'<', 'i', '>'}}}});
  ASSERT_TRUE(written) << written.error().cause;

  auto from_other_program = std::async(std::launch::async, [] { return run("xclip -selection clipboard -o"); });
  EXPECT_EQ(serve_until(from_other_program), "from the main thread");
  auto html = std::async(std::launch::async, [] { return run("xclip -selection clipboard -t text/html -o"); });
  EXPECT_EQ(serve_until(html), "<i>");

  auto from_worker = std::async(std::launch::async, [this] { return clipboard_->read_text(); });
  auto text = serve_until(from_worker);
  ASSERT_TRUE(text) << text.error().cause;
  EXPECT_EQ(*text, "from the main thread");
}

// Reads wait for answers that arrive through the main loop, so they refuse to run on it.
TEST_F(SystemClipboard, AReadOnTheMainThreadIsRefusedInsteadOfWaitingForItself) {
  const auto started = std::chrono::steady_clock::now();
  auto text = clipboard_->read_text();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().fault, ClipboardFault::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms);
}

}  // namespace
}  // namespace quorel::platform
