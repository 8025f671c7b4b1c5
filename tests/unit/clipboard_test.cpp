#include "clipboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "eula.h"
#include "fake_app.h"
#include "fake_clipboard.h"
#include "fake_secrets.h"
#include "lib.h"

namespace quorel {
namespace {

using platform::ClipboardError;
using platform::ClipboardFault;
using platform::Key;
using testing::FakeApp;
using testing::FakeClipboard;
using testing::FakeKeyboard;
using Strings = std::vector<std::string>;

// The snapshot as "target type/format=bytes" lines, in the order they were offered.
Strings described(const ClipboardSnapshot& snapshot) {
  Strings lines;
  for (const auto& item : snapshot.items) {
    lines.push_back(item.target + (item.refused ? " refused" : " " + item.type + "/" + std::to_string(item.format) + "=" +
                                                                  std::string(item.bytes.begin(), item.bytes.end())));
  }
  return lines;
}

// Every form the owner offers comes back with its own bytes: a file manager's copy keeps its text
// forms (the file names, not the transcript), an image keeps each of its encodings.
TEST(SnapshotClipboard, KeepsEveryOfferedFormWithItsOwnBytes) {
  FakeClipboard clipboard;
  clipboard.owned_by_other(std::nullopt, {{"TARGETS", "x"},
                                          {"text/uri-list", "file:///a.txt\r\n"},
                                          {"x-special/gnome-copied-files", "copy\nfile:///a.txt"},
                                          {"UTF8_STRING", "/a.txt"},
                                          {"image/png", std::string("\x89PNG\0\1", 6)},
                                          {"image/jpeg", "\xff\xd8"},
                                          {"text/uri-list", "listed twice"},
                                          {"TIMESTAMP", "t"},
                                          {"MULTIPLE", "m"}});
  clipboard.content->items[3].type = "UTF8_STRING";
  clipboard.content->items.push_back({"x-kde-passwordManagerHint", "STRING", 16, {'s', 0}});
  auto snapshot = snapshot_clipboard(clipboard);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(described(*snapshot), (Strings{"text/uri-list text/uri-list/8=file:///a.txt\r\n",
                                           "x-special/gnome-copied-files x-special/gnome-copied-files/8=copy\nfile:///a.txt",
                                           "UTF8_STRING UTF8_STRING/8=/a.txt", std::string("image/png image/png/8=\x89PNG\0\1", 28),
                                           "image/jpeg image/jpeg/8=\xff\xd8",
                                           std::string("x-kde-passwordManagerHint STRING/16=s\0", 38)}));

  // Put back, exactly these forms are offered again, and no text of ours beside them.
  clipboard.owned_by_other("the transcript");
  ASSERT_TRUE(restore_clipboard(clipboard, std::move(*snapshot)));
  EXPECT_FALSE(clipboard.content->text);
  EXPECT_EQ(clipboard.item("UTF8_STRING"), "/a.txt");
  EXPECT_EQ(clipboard.item("image/jpeg"), "\xff\xd8");
  EXPECT_EQ(clipboard.content->items.size(), 6u);

  FakeClipboard nobody;
  EXPECT_FALSE(snapshot_clipboard(nobody));
  FakeClipboard only_targets;
  only_targets.owned_by_other(std::nullopt, {{"TARGETS", "x"}});
  EXPECT_FALSE(snapshot_clipboard(only_targets));
}

// A form that does not come is left out, never kept in part, and the other forms are still asked
// for; an owner that answers nothing any more (not even its list of forms) is not.
TEST(SnapshotClipboard, LeavesOutFormsThatDoNotComeAndStopsAskingAHungOwner) {
  const ClipboardError hung{ClipboardFault::timed_out, "no answer"};
  FakeClipboard silent;
  silent.owned_by_other("t");
  silent.targets_failure = hung;
  EXPECT_FALSE(snapshot_clipboard(silent));
  EXPECT_EQ(silent.log, Strings{"targets"});

  const struct {
    ClipboardFault fault;
    Strings kept;
    Strings asked;
  } cases[] = {
      {ClipboardFault::timed_out,
       {"text/html text/html/8=<b>", "image/bmp image/bmp/8=BM"},
       {"targets", "read text/html", "read image/png", "targets", "read image/bmp"}},
      {ClipboardFault::stalled,
       {"text/html text/html/8=<b>", "image/bmp image/bmp/8=BM"},
       {"targets", "read text/html", "read image/png", "read image/bmp"}},
      {ClipboardFault::too_large,
       {"text/html text/html/8=<b>", "image/bmp image/bmp/8=BM"},
       {"targets", "read text/html", "read image/png", "read image/bmp"}},
      // A refused form is kept as one: the owner listed it.
      {ClipboardFault::declined,
       {"text/html text/html/8=<b>", "image/png refused", "image/bmp image/bmp/8=BM"},
       {"targets", "read text/html", "read image/png", "read image/bmp"}},
      // A form the owner no longer has is no hang either.
      {ClipboardFault::unavailable,
       {"text/html text/html/8=<b>", "image/bmp image/bmp/8=BM"},
       {"targets", "read text/html", "read image/png", "read image/bmp"}},
  };
  for (const auto& c : cases) {
    FakeClipboard owner;
    owner.owned_by_other(std::nullopt, {{"text/html", "<b>"}, {"image/png", "png"}, {"image/bmp", "BM"}});
    owner.read_failures["image/png"] = ClipboardError{c.fault, "cause"};
    auto snapshot = snapshot_clipboard(owner);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(described(*snapshot), c.kept) << static_cast<int>(c.fault);
    EXPECT_EQ(owner.log, c.asked) << static_cast<int>(c.fault);
  }

  // Empty forms are content too (a file manager's cut mark), and come back as they were.
  FakeClipboard marks;
  marks.owned_by_other(std::nullopt, {{"application/x-kde-cutselection", ""}, {"text/uri-list", "file:///a\r\n"}});
  auto kept = snapshot_clipboard(marks);
  ASSERT_TRUE(kept);
  EXPECT_EQ(described(*kept).front(), "application/x-kde-cutselection application/x-kde-cutselection/8=");
  // An owner that refuses every form it lists leaves nothing to bring back.
  FakeClipboard refuses;
  refuses.owned_by_other(std::nullopt, {{"text/uri-list", "file:///a\r\n"}});
  refuses.read_failures["text/uri-list"] = ClipboardError{ClipboardFault::declined, "refused"};
  EXPECT_FALSE(snapshot_clipboard(refuses));
}

TEST(RestoreClipboard, AnswersTheClipboardErrorOfAFailedWrite) {
  FakeClipboard clipboard;
  clipboard.write_failure = ClipboardError{ClipboardFault::timed_out, "busy"};
  EXPECT_EQ(restore_clipboard(clipboard, {{{"UTF8_STRING", "UTF8_STRING", 8, {'o'}}}}).error(), kClipboardOccupied);
}

TEST(ClipboardText, MapsFailuresToTheClipboardErrorTexts) {
  FakeClipboard clipboard;
  EXPECT_EQ(read_clipboard_text(clipboard).error(), kClipboardNotAvailable);
  clipboard.text_failure = ClipboardError{ClipboardFault::conversion, "latin-9"};
  EXPECT_EQ(read_clipboard_text(clipboard).error(), kClipboardConversionFailure);

  clipboard.write_failure = ClipboardError{ClipboardFault::timed_out, "busy"};
  EXPECT_EQ(write_clipboard_text(clipboard, "x").error(), kClipboardOccupied);
  clipboard.write_failure = ClipboardError{ClipboardFault::refused, "no display"};
  EXPECT_EQ(write_clipboard_text(clipboard, "x").error(),
            "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard");
}

TEST(PasteKeystrokeFor, TerminalsGetTheirOwnPasteAndEveryOtherWindowCtrlV) {
  const struct {
    Strings window_class;
    bool terminal;  // a desktop entry of a terminal names it
    PasteKeystroke keystroke;
  } cases[] = {
      {{"qterminal", "qterminal"}, false, PasteKeystroke::ctrl_shift_v},
      {{"xfce4-terminal", "Xfce4-terminal"}, false, PasteKeystroke::ctrl_shift_v},
      {{"gnome-terminal-server", "Gnome-terminal"}, false, PasteKeystroke::ctrl_shift_v},
      {{"kgx", "kgx"}, false, PasteKeystroke::ctrl_shift_v},
      {{"urxvt", "URxvt"}, true, PasteKeystroke::ctrl_alt_v},  // its Ctrl+Shift starts code-point input
      {{"st-256color", "st-256color"}, false, PasteKeystroke::ctrl_shift_v},
      {{"org.wezfurlong.wezterm", "org.wezfurlong.wezterm"}, false, PasteKeystroke::ctrl_shift_v},
      {{"Alacritty", "Alacritty"}, false, PasteKeystroke::ctrl_shift_v},
      {{"xterm", "XTerm"}, true, PasteKeystroke::ctrl_v},  // its Ctrl+Shift+V pastes nothing either
      {{"xterm", "mlterm"}, true, PasteKeystroke::ctrl_v},  // by its class, not its instance name
      {{"xterm", "Kitty"}, false, PasteKeystroke::ctrl_shift_v},
      {{"dictaterm", "Dictaterm"}, true, PasteKeystroke::ctrl_shift_v},  // unknown, but a terminal's entry names it
      {{"mousepad", "Mousepad"}, false, PasteKeystroke::ctrl_v},
      {{"konsole-notes", "Notes"}, false, PasteKeystroke::ctrl_v},  // whole names only
      {{}, false, PasteKeystroke::ctrl_v},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paste_keystroke_for({c.window_class, c.terminal}), c.keystroke)
        << (c.window_class.empty() ? "" : c.window_class[1]);
  }
}

TEST(SendPasteKeystroke, SendsTheKeysInOrderAndReleasesWhatWentDownWhenCutShort) {
  using Events = std::vector<std::pair<Key, bool>>;
  const struct {
    PasteKeystroke keystroke;
    Events events;
  } cases[] = {
      {PasteKeystroke::ctrl_v, {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}}},
      {PasteKeystroke::ctrl_shift_v,
       {{Key::control, true}, {Key::shift, true}, {Key::v, true}, {Key::v, false}, {Key::shift, false}, {Key::control, false}}},
      {PasteKeystroke::ctrl_alt_v,
       {{Key::control, true}, {Key::alt, true}, {Key::v, true}, {Key::v, false}, {Key::alt, false}, {Key::control, false}}},
  };
  for (const auto& c : cases) {
    FakeKeyboard whole;
    ASSERT_TRUE(send_paste_keystroke(whole, c.keystroke));
    Events sent;
    for (const auto& event : whole.injected) sent.emplace_back(event.key, event.down);
    EXPECT_EQ(sent, c.events);

    for (std::size_t accepted = 0; accepted < c.events.size(); ++accepted) {
      FakeKeyboard keyboard;
      keyboard.accept = accepted;
      auto result = send_paste_keystroke(keyboard, c.keystroke);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "SendInput injected " + std::to_string(accepted) + "/" + std::to_string(c.events.size()) +
                                    " events (blocked by UIPI or another hook?)");
      EXPECT_TRUE(keyboard.down.empty()) << accepted << " accepted";
    }
  }
}

// paste_text on in-memory devices: the order of its steps and what it leaves behind.
class PasteText : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = testing::install_fake_secret_store();
    store_->items[{"Quorel", "eula_acceptance"}] = serialize_acceptance_record({eula_hash(), 1, "2.4.0"});
    clipboard_ = std::make_shared<FakeClipboard>();
    keyboard_ = std::make_shared<FakeKeyboard>();
    devices_ = std::make_shared<PasteDevices>(PasteDevices{clipboard_, keyboard_});
    app_.manage(devices_);
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text.reset();
  }
  void TearDown() override { settle(); }
  std::optional<std::string> last_transcript() {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    return LAST_TRANSCRIPT.text;
  }
  // Waits until the restore a paste left for the background has run or was taken out of the queue;
  // what it did is then seen here.
  void settle() {
    PendingRestore& pending = *devices_->restore;
    std::unique_lock held(pending.lock);
    ASSERT_TRUE(pending.changed.wait_for(held, std::chrono::seconds(5), [&] { return !pending.waiting && !pending.running; }));
  }

  std::shared_ptr<testing::FakeSecretStore> store_;
  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<FakeKeyboard> keyboard_;
  std::shared_ptr<PasteDevices> devices_;
  FakeApp app_;
};

TEST_F(PasteText, PastesThenRestoresTheUsersTextThroughTheCommand) {
  clipboard_->owned_by_other("the user's text");
  std::optional<std::string> seen_by_target;
  keyboard_->on_paste = [&] { seen_by_target = clipboard_->content->text; };

  // The answer comes from a task thread; waiting on it orders everything that thread did before this.
  const auto answer = testing::invoke_and_wait(app_, "paste_text", shell::Json{{"text", "Hello there. "}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<shell::Json>(*answer), shell::Json(nullptr));
  settle();

  EXPECT_EQ(seen_by_target, "Hello there. ");
  EXPECT_EQ(clipboard_->content->text, std::nullopt);
  EXPECT_EQ(clipboard_->item("UTF8_STRING"), "the user's text");
  EXPECT_EQ(last_transcript(), "Hello there. ");
  EXPECT_TRUE(keyboard_->down.empty());
  EXPECT_EQ(clipboard_->log.front(), "targets");
  EXPECT_EQ(Strings(clipboard_->log.end() - 5, clipboard_->log.end()), (Strings{"write", "watch", "wait", "text", "write"}));
}

// The answer does not wait for the restore. A paste that comes while that restore still waits takes
// the user's content over from it, so neither the first transcript comes back nor does the waiting
// restore overwrite the second; a copy of the last transcript drops the restore.
TEST_F(PasteText, ThePasteAfterAnAnsweredOneStillBringsTheUsersContentBack) {
  clipboard_->owned_by_other(std::nullopt, {{"image/png", "png"}, {"application/x-kde-cutselection", ""}});
  Strings seen_by_target;
  keyboard_->on_paste = [&] { seen_by_target.push_back(clipboard_->content->text.value_or("")); };
  ASSERT_TRUE(paste_text(app_, "one "));
  ASSERT_TRUE(paste_text(app_, "two "));
  settle();
  EXPECT_EQ(seen_by_target, (Strings{"one ", "two "}));
  EXPECT_FALSE(clipboard_->content->text);
  EXPECT_EQ(clipboard_->item("image/png"), "png");
  EXPECT_EQ(clipboard_->item("application/x-kde-cutselection"), "");

  ASSERT_TRUE(paste_text(app_, "copied "));
  ASSERT_TRUE(set_clipboard_text(app_, "copied "));
  settle();
  EXPECT_EQ(clipboard_->content->text, "copied ");
}

TEST_F(PasteText, LeavesTheClipboardAloneWhenItNoLongerHoldsThePastedText) {
  const struct {
    const char* name;
    std::string text;
    std::function<void(FakeClipboard&)> during_paste;
    std::optional<std::string> left;
  } cases[] = {
      {"another program took it", "dictated", [](FakeClipboard& c) { c.owned_by_other("theirs"); }, "theirs"},
      {"the target rewrote the line ends", "a\nb", [](FakeClipboard& c) { c.owned_by_other("a\r\nb"); }, "a\r\nb"},
      {"a text with U+0000 never reads back equal", std::string("a\0b", 3), nullptr, std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    clipboard_->owned_by_other("the user's text");
    keyboard_->on_paste = [&] {
      if (c.during_paste) c.during_paste(*clipboard_);
    };
    ASSERT_TRUE(paste_text(app_, c.text)) << c.name;
    settle();
    EXPECT_EQ(clipboard_->content->text, c.left) << c.name;
    EXPECT_FALSE(clipboard_->item("UTF8_STRING")) << c.name;
    EXPECT_EQ(last_transcript(), c.text) << c.name;
  }
}

TEST_F(PasteText, AnEmptyTextIsPastedAndRestoredLikeAnyOther) {
  clipboard_->owned_by_other("old");
  ASSERT_TRUE(paste_text(app_, ""));
  settle();
  EXPECT_EQ(clipboard_->item("UTF8_STRING"), "old");
  EXPECT_EQ(last_transcript(), "");
  EXPECT_EQ(keyboard_->injected.size(), 4u);
}

TEST_F(PasteText, WithNothingToKeepTheTranscriptStaysOnTheClipboard) {
  ASSERT_TRUE(paste_text(app_, "kept"));
  EXPECT_EQ(clipboard_->content->text, "kept");
  EXPECT_EQ(clipboard_->log, (Strings{"targets", "write", "watch", "wait"}));
}

// Nobody in the focused window asked for the text (xterm types ^V): the paste failed, and the text
// stays on the clipboard for the user to paste by hand.
TEST_F(PasteText, APasteNobodyTookFailsAndLeavesTheTextOnTheClipboard) {
  clipboard_->owned_by_other("old");
  clipboard_->paste_fetch = platform::PasteFetch::none;
  auto pasted = paste_text(app_, "words");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), kPasteNotTaken);
  EXPECT_NE(pasted.error().find("clipboard"), std::string::npos);  // the page shows it as a paste failure
  EXPECT_EQ(clipboard_->content->text, "words");
  EXPECT_EQ(clipboard_->log.back(), "wait");
  EXPECT_EQ(last_transcript(), "words");

  // Another program took the clipboard before the target asked: its content stays, no failure.
  clipboard_->paste_fetch = platform::PasteFetch::owner_changed;
  keyboard_->on_paste = [&] { clipboard_->owned_by_other("theirs"); };
  ASSERT_TRUE(paste_text(app_, "words"));
  settle();
  EXPECT_EQ(clipboard_->content->text, "theirs");
}

TEST_F(PasteText, ATerminalGetsCtrlShiftV) {
  keyboard_->focused.window_class = {"qterminal", "qterminal"};
  ASSERT_TRUE(paste_text(app_, "ls"));
  ASSERT_EQ(keyboard_->injected.size(), 6u);
  EXPECT_EQ(keyboard_->injected[1].key, Key::shift);
}

TEST_F(PasteText, AKeystrokeThatIsCutShortFailsKeepsTheTranscriptAndLeavesNoKeyDown) {
  clipboard_->owned_by_other("old");
  keyboard_->accept = 1;
  auto pasted = paste_text(app_, "words");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "paste keystroke: SendInput injected 1/4 events (blocked by UIPI or another hook?)");
  EXPECT_TRUE(keyboard_->down.empty());
  EXPECT_EQ(clipboard_->content->text, "words");  // nothing restored
  EXPECT_EQ(last_transcript(), "words");
  EXPECT_EQ(clipboard_->log.back(), "watch");  // nobody is waited for
}

TEST_F(PasteText, AFailedWriteFailsBeforeAnyKeystroke) {
  const struct {
    ClipboardFault fault;
    std::string error;
  } cases[] = {
      {ClipboardFault::timed_out, "copy: The native clipboard is not accessible due to being held by another party."},
      {ClipboardFault::refused,
       "copy: Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard"},
  };
  for (const auto& c : cases) {
    clipboard_->owned_by_other("old");
    clipboard_->write_failure = ClipboardError{c.fault, "cause"};
    auto pasted = paste_text(app_, "words");
    ASSERT_FALSE(pasted);
    EXPECT_EQ(pasted.error(), c.error);
    EXPECT_EQ(clipboard_->content->text, "old");
    EXPECT_EQ(last_transcript(), "words");
  }
  EXPECT_TRUE(keyboard_->injected.empty());
}

TEST_F(PasteText, WithoutAcceptedTermsNothingHappens) {
  {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text = "earlier";
  }
  store_->items.clear();
  clipboard_->owned_by_other("old");
  auto pasted = paste_text(app_, "words");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error(), "EULA not accepted");
  EXPECT_EQ(last_transcript(), "earlier");
  EXPECT_TRUE(clipboard_->log.empty());
  EXPECT_TRUE(keyboard_->injected.empty());
}

}  // namespace
}  // namespace quorel
