/*
 * These tests drive the tray's handlers directly with icon events, menu ids and a second-instance
 * call, then read what reached a fake app: emitted events, window requests, an exit code and
 * clipboard writes. The fixture gives each test one window and a fake clipboard shared with the
 * managed paste devices. The last transcript is process-wide state, so it is reset around each
 * test.
 */
#include "tray.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clipboard.h"
#include "fake_app.h"
#include "fake_clipboard.h"
#include "scoped_env.h"

namespace quorel {
namespace {

using Event = platform::TrayIconEvent;
using platform::ClipboardError;
using platform::ClipboardFault;
using testing::FakeApp;
using testing::FakeClipboard;
using testing::FakeKeyboard;
using testing::FakeWindow;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.windows.push_back(std::make_unique<FakeWindow>("main"));
    app_.manage(std::make_shared<PasteDevices>(PasteDevices{clipboard_, std::make_shared<FakeKeyboard>()}));
    // `LAST_TRANSCRIPT` outlives the fixture, so it is cleared here as well as in `TearDown`,
    // whatever ran before in this process.
    set_last_transcript(std::nullopt);
  }
  void TearDown() override { set_last_transcript(std::nullopt); }

  static void set_last_transcript(std::optional<std::string> text) {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text = std::move(text);
  }
  // Valid only while the app has a window; not to be called after `windows.clear()`.
  FakeWindow& window() { return *app_.windows.front(); }
  Strings event_names() const {
    Strings names;
    // Name and payload are joined by a space, so an event without data reads "show-settings null".
    for (const auto& [name, payload] : app_.events) names.push_back(name + " " + payload.dump());
    return names;
  }
  // Nothing seen from outside: no event, no window request, no exit, no clipboard request.
  void expect_untouched() {
    EXPECT_TRUE(app_.events.empty());
    EXPECT_TRUE(window().log.empty());
    EXPECT_FALSE(app_.exit_code);
    EXPECT_TRUE(clipboard_->log.empty());
  }

  FakeApp app_;
  std::shared_ptr<FakeClipboard> clipboard_ = std::make_shared<FakeClipboard>();
};

TEST_F(Tray, OnlyTheReleaseOfALeftClickShowsTheSettings) {
  // Each of these differs from the accepted event (click, left, up) in exactly one field, so
  // dropping any single check from the handler would let one through.
  const Event ignored[] = {
      {Event::Kind::click, Event::Button::left, Event::ButtonState::down},
      {Event::Kind::click, Event::Button::right, Event::ButtonState::up},
      {Event::Kind::click, Event::Button::middle, Event::ButtonState::up},
      {Event::Kind::double_click, Event::Button::left, Event::ButtonState::up},
      {Event::Kind::enter, Event::Button::left, Event::ButtonState::up},
      {Event::Kind::move, Event::Button::left, Event::ButtonState::up},
      {Event::Kind::leave, Event::Button::left, Event::ButtonState::up},
  };
  for (const Event& event : ignored) on_tray_icon_event(app_, event);
  expect_untouched();

  on_tray_icon_event(app_, {Event::Kind::click, Event::Button::left, Event::ButtonState::up});
  EXPECT_EQ(event_names(), Strings{"show-settings null"});
  EXPECT_EQ(window().log, Strings{"show"});
  EXPECT_TRUE(window().visible);
}

TEST_F(Tray, MenuIdsAreComparedExactly) {
  for (const char* id : {"", "Settings", "quit ", "QUIT", "copy", "separator", "open-logs\n"}) on_tray_menu(app_, id);
  // With a transcript present, a match that ignored case would write to the clipboard and be
  // noticed; without one, it could pass unseen.
  set_last_transcript("kept");
  on_tray_menu(app_, "Copy-Last");
  expect_untouched();

  on_tray_menu(app_, "settings");
  on_tray_menu(app_, "settings");
  // Each time: the window is shown and the page toggles its settings view on the event.
  EXPECT_EQ(event_names(), (Strings{"show-settings null", "show-settings null"}));
  EXPECT_EQ(window().log, (Strings{"show", "show"}));
  EXPECT_FALSE(app_.exit_code);

  on_tray_menu(app_, "quit");
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(Tray, ShowSettingsEmitsEvenWithoutAWindowToShow) {
  // Two ways of having no window to show: first the window refuses, then there is none at all. The
  // event must go out both times, and the second instance's arguments and folder do not appear in
  // it.
  window().failures["show"] = "window is gone";
  show_settings(app_);
  app_.windows.clear();
  on_second_instance(app_, {"--flag"}, "/somewhere");
  EXPECT_EQ(event_names(), (Strings{"show-settings null", "show-settings null"}));
}

TEST_F(Tray, CopyLastTranscriptCopiesOnlyATranscriptThatExists) {
  ::testing::internal::CaptureStdout();
  // No transcript yet: nothing is copied, and nothing is logged either, since this is no failure.
  on_tray_menu(app_, "copy-last");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  expect_untouched();

  set_last_transcript("");  // an empty transcript is one
  on_tray_menu(app_, "copy-last");
  // Fatal, because the next line dereferences the content. An empty transcript must still be
  // written, unlike a missing one.
  ASSERT_TRUE(clipboard_->content);
  EXPECT_EQ(clipboard_->content->text, "");

  set_last_transcript("dictated words ");
  on_tray_menu(app_, "copy-last");
  EXPECT_EQ(clipboard_->content->text, "dictated words ");
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(Tray, AFailedCopyIsLoggedAndTheTranscriptKept) {
  set_last_transcript("dictated words ");
  // The fake clipboard now refuses writes with a timeout. The log is expected to carry the
  // `kClipboardOccupied` message for it.
  clipboard_->write_failure = ClipboardError{ClipboardFault::timed_out, "busy"};
  ::testing::internal::CaptureStdout();
  on_tray_menu(app_, "copy-last");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find(std::string("[quorel_lib::clipboard][WARN] [clipboard] copy last transcript failed: ") +
                     std::string(kClipboardOccupied)),
            std::string::npos)
      << out;
  // This guard goes at the end of the test body, before `TearDown` takes the same lock.
  std::lock_guard held(LAST_TRANSCRIPT.lock);
  EXPECT_EQ(LAST_TRANSCRIPT.text, "dictated words ");
}

TEST_F(Tray, OpenLogsWithoutALogFolderLogsWhyAndOpensNothing) {
  // Both variables have to be ruled out: a relative `XDG_DATA_HOME` does not count as a folder,
  // and `HOME`, the other source the warning names, is unset. The guards put both back when the
  // test ends.
  const ScopedEnv data_home("XDG_DATA_HOME", "relative/folder");
  const ScopedEnv home("HOME", std::nullopt);

  ::testing::internal::CaptureStdout();
  on_tray_menu(app_, "open-logs");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[quorel_lib::tray][WARN] [tray] no log dir: neither XDG_DATA_HOME nor HOME names an absolute folder"),
            std::string::npos)
      << out;
  expect_untouched();
}

}  // namespace
}  // namespace quorel
