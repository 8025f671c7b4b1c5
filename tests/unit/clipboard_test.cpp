#include "clipboard.h"

#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "eula.h"
#include "fake_app.h"
#include "fake_clipboard.h"
#include "fake_secrets.h"
#include "files.h"
#include "lib.h"
#include "platform/launcher.h"

namespace quorel {
namespace {

using platform::ClipboardError;
using platform::ClipboardFault;
using platform::Key;
using testing::FakeApp;
using testing::FakeClipboard;
using testing::FakeKeyboard;
using Strings = std::vector<std::string>;

// A PNG written by libpng in one of its pixel formats (the linear ones have 16-bit components).
std::string make_png(std::uint32_t width, std::uint32_t height, png_uint_32 format) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 37);
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::string out(size, '\0');
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  png_image_free(&image);
  out.resize(size);
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ParseUriList, KeepsOneUriPerLineAndSkipsCommentsAndBlankLines) {
  const struct {
    std::string list;
    Strings uris;
  } cases[] = {
      {"file:///home/a/one.txt\r\nfile:///home/a/two%20words.txt\r\n", {"file:///home/a/one.txt", "file:///home/a/two%20words.txt"}},
      {"file:///x\nfile:///y", {"file:///x", "file:///y"}},  // bare LF and no final line end
      {"# copied from the file manager\r\nfile:///x\r\n\r\n  \r\nhttps://example.com/\r\n", {"file:///x", "https://example.com/"}},
      {std::string("file:///x\r\n\0", 12), {"file:///x"}},  // some owners end the list with a NUL
      {"  file:///padded  \r\n", {"file:///padded"}},
      {"", {}},
      {"# nothing but a comment\r\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uri_list(c.list), c.uris) << c.list;
}

TEST(PngDimensions, DecodesEveryPixelFormatAndRejectsBrokenFiles) {
  const struct {
    png_uint_32 format;
    std::uint32_t width, height;
  } good[] = {{PNG_FORMAT_RGBA, 3, 2}, {PNG_FORMAT_GRAY, 1, 5}, {PNG_FORMAT_RGB, 4, 4}, {PNG_FORMAT_LINEAR_RGB_ALPHA, 2, 3}};
  for (const auto& g : good) {
    auto size = png_dimensions(bytes(make_png(g.width, g.height, g.format)));
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, std::pair(g.width, g.height));
  }
  const std::string whole = make_png(16, 16, PNG_FORMAT_RGBA);
  std::string corrupted = whole;
  corrupted[corrupted.size() / 2] ^= 0x55;  // inside the image data: its checksum no longer matches
  for (const std::string& broken : {whole.substr(0, whole.size() - 20), corrupted, std::string("not a png at all"), std::string()}) {
    EXPECT_FALSE(png_dimensions(bytes(broken)));
  }
}

// Which kind a clipboard's content is captured as, tried in the order files, image, HTML, text.
TEST(SnapshotClipboard, TakesTheFirstKindThatIsOfferedAndReadable) {
  const std::string png = make_png(3, 2, PNG_FORMAT_RGBA);
  using Items = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* name;
    std::optional<std::string> text;
    Items items;
    std::string expected;  // the kind and its fields, as described below
  } cases[] = {
      {"everything: files first", "a.txt", {{"image/png", png}, {"text/html", "<b>a</b>"}, {"text/uri-list", "file:///a.txt\r\n"}},
       "files file:///a.txt"},
      {"an empty file list", "t", {{"text/uri-list", "# none\r\n"}, {"image/png", png}}, "image 3x2"},
      {"image and text: the image alone", "caption", {{"image/png", png}}, "image 3x2"},
      {"an image that does not decode: no other image form", "t",
       {{"image/png", "garbage"}, {"image/bmp", "BM"}, {"text/html", "<i>t</i>"}}, "html <i>t</i> alt t"},
      {"HTML that is no UTF-8", "plain", {{"text/html", "\xff\xfe<\0b>"}}, "text plain"},
      {"HTML without text", std::nullopt, {{"text/html", "<p>\xc3\xa9</p>"}}, "html <p>\xc3\xa9</p> no alt"},
      {"rich text and text: the text", "plain", {{"text/rtf", "{\\rtf1 x}"}}, "text plain"},
      {"an empty text", "", {}, "text "},
      {"nothing of a captured kind", std::nullopt, {{"application/x-other", "x"}}, "none"},
  };
  for (const auto& c : cases) {
    FakeClipboard clipboard;
    clipboard.owned_by_other(c.text, c.items);
    auto snapshot = snapshot_clipboard(clipboard);
    std::string got = "none";
    if (snapshot) {
      EXPECT_FALSE(snapshot->secret) << c.name;
      if (auto* files = std::get_if<ClipboardSnapshot::Files>(&snapshot->content)) {
        got = "files";
        for (const auto& uri : files->uris) got += " " + uri;
      } else if (auto* image = std::get_if<ClipboardSnapshot::Image>(&snapshot->content)) {
        got = "image " + std::to_string(image->width) + "x" + std::to_string(image->height);
        EXPECT_EQ(std::string(image->png.begin(), image->png.end()), png) << c.name;  // kept as offered
      } else if (auto* html = std::get_if<ClipboardSnapshot::Html>(&snapshot->content)) {
        got = "html " + html->html + (html->alt_text ? " alt " + *html->alt_text : " no alt");
      } else {
        got = "text " + std::get<ClipboardSnapshot::Text>(snapshot->content).text;
      }
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }

  FakeClipboard nobody;
  EXPECT_FALSE(snapshot_clipboard(nobody));
}

TEST(SnapshotClipboard, KeepsAPasswordManagersMark) {
  FakeClipboard clipboard;
  clipboard.owned_by_other("hunter2", {{"x-kde-passwordManagerHint", "secret"}});
  auto snapshot = snapshot_clipboard(clipboard);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(snapshot->secret);
  EXPECT_EQ(std::get<ClipboardSnapshot::Text>(snapshot->content).text, "hunter2");

  ASSERT_TRUE(restore_clipboard(clipboard, std::move(*snapshot)));
  EXPECT_EQ(clipboard.content->text, "hunter2");
  EXPECT_EQ(clipboard.item("x-kde-passwordManagerHint"), "secret");
}

// An owner that stops answering costs one bounded wait, then the snapshot gives up.
TEST(SnapshotClipboard, GivesUpOnAnOwnerThatDoesNotAnswer) {
  const ClipboardError hung{ClipboardFault::timed_out, "no answer"};
  FakeClipboard silent;
  silent.owned_by_other("t");
  silent.targets_failure = hung;
  EXPECT_FALSE(snapshot_clipboard(silent));
  EXPECT_EQ(silent.log, Strings{"targets"});

  FakeClipboard stalls;
  stalls.owned_by_other("t", {{"text/uri-list", "file:///a\r\n"}, {"image/png", "x"}});
  stalls.read_failures["text/uri-list"] = hung;
  EXPECT_FALSE(snapshot_clipboard(stalls));
  EXPECT_EQ(stalls.log, (Strings{"targets", "read text/uri-list"}));

  // A refusal is no hang: the next kind is tried.
  FakeClipboard refuses;
  refuses.owned_by_other("t", {{"text/uri-list", "file:///a\r\n"}});
  refuses.read_failures["text/uri-list"] = ClipboardError{ClipboardFault::unavailable, "refused"};
  auto snapshot = snapshot_clipboard(refuses);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::get<ClipboardSnapshot::Text>(snapshot->content).text, "t");
}

TEST(RestoreClipboard, WritesBackOnlyTheCapturedKind) {
  FakeClipboard clipboard;
  clipboard.owned_by_other("transcript");
  ASSERT_TRUE(restore_clipboard(clipboard, {ClipboardSnapshot::Html{"<b>x</b>", std::nullopt}}));
  EXPECT_EQ(clipboard.content->text, "");  // HTML without text gets an empty text beside it
  EXPECT_EQ(clipboard.item("text/html"), "<b>x</b>");
  EXPECT_EQ(clipboard.content->items.size(), 1u);

  ASSERT_TRUE(restore_clipboard(clipboard, {ClipboardSnapshot::Html{"<b>x</b>", "x"}}));
  EXPECT_EQ(clipboard.content->text, "x");

  const std::string png = make_png(2, 1, PNG_FORMAT_RGBA);
  ASSERT_TRUE(restore_clipboard(clipboard, {ClipboardSnapshot::Image{2, 1, {png.begin(), png.end()}}}));
  EXPECT_FALSE(clipboard.content->text);
  EXPECT_EQ(clipboard.item("image/png"), png);
  EXPECT_EQ(clipboard.content->items.size(), 1u);

  ASSERT_TRUE(restore_clipboard(clipboard, {ClipboardSnapshot::Text{"old"}}));
  EXPECT_EQ(clipboard.content->text, "old");
  EXPECT_TRUE(clipboard.content->items.empty());

  clipboard.write_failure = ClipboardError{ClipboardFault::timed_out, "busy"};
  EXPECT_EQ(restore_clipboard(clipboard, {ClipboardSnapshot::Text{"old"}}).error(), kClipboardOccupied);
}

class RestoreFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "real dir");
    testing::write_bytes(dir_ / "real dir" / "é one.txt", "1");
    testing::write_bytes(dir_ / "two.txt", "2");
    std::filesystem::create_symlink(dir_ / "real dir", dir_ / "link");
  }
  std::string uri(const std::filesystem::path& path) { return *platform::file_uri(path); }

  testing::ScratchDir dir_{"quorel-files"};
};

TEST_F(RestoreFiles, WritesResolvedPathsBesideTheCurrentTextAndLeavesOutMissingOnes) {
  FakeClipboard clipboard;
  clipboard.owned_by_other("transcript");
  const Strings captured = {uri(dir_ / "link" / "é one.txt"), uri(dir_ / "gone.txt"), "https://example.com/a b",
                            uri(dir_ / "two.txt")};
  ASSERT_TRUE(restore_clipboard(clipboard, {ClipboardSnapshot::Files{captured}}));
  const std::string one = uri(dir_ / "real dir" / "é one.txt");
  const std::string two = uri(dir_ / "two.txt");
  EXPECT_NE(one.find("real%20dir/%C3%A9%20one.txt"), std::string::npos) << one;
  EXPECT_EQ(clipboard.item("text/uri-list"), one + "\r\nhttps://example.com/a b\r\n" + two + "\r\n");
  EXPECT_EQ(clipboard.item("x-special/gnome-copied-files"), "copy\n" + one + "\nhttps://example.com/a b\n" + two);
  EXPECT_EQ(clipboard.content->text, "transcript");
}

TEST_F(RestoreFiles, FailsAndWritesNothingWhenEveryFileIsGone) {
  FakeClipboard clipboard;
  clipboard.owned_by_other("transcript");
  clipboard.log.clear();
  auto restored = restore_clipboard(clipboard, {ClipboardSnapshot::Files{{uri(dir_ / "gone.txt"), uri(dir_ / "also gone")}}});
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), kClipboardConversionFailure);
  EXPECT_EQ(clipboard.content->text, "transcript");
  EXPECT_EQ(std::count(clipboard.log.begin(), clipboard.log.end(), "write"), 0);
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

TEST(SendCtrlV, SendsFourEventsAndReleasesWhatWentDownWhenCutShort) {
  FakeKeyboard whole;
  ASSERT_TRUE(send_ctrl_v(whole));
  ASSERT_EQ(whole.injected.size(), 4u);
  const std::pair<Key, bool> order[] = {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(whole.injected[i].key, order[i].first);
    EXPECT_EQ(whole.injected[i].down, order[i].second);
  }

  for (std::size_t accepted : {0u, 1u, 2u, 3u}) {
    FakeKeyboard keyboard;
    keyboard.accept = accepted;
    auto sent = send_ctrl_v(keyboard);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "SendInput injected " + std::to_string(accepted) + "/4 events (blocked by UIPI or another hook?)");
    EXPECT_TRUE(keyboard.down.empty()) << accepted << " accepted";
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
    app_.manage(std::make_shared<PasteDevices>(PasteDevices{clipboard_, keyboard_}));
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text.reset();
  }
  std::optional<std::string> last_transcript() {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    return LAST_TRANSCRIPT.text;
  }

  std::shared_ptr<testing::FakeSecretStore> store_;
  std::shared_ptr<FakeClipboard> clipboard_;
  std::shared_ptr<FakeKeyboard> keyboard_;
  FakeApp app_;
};

TEST_F(PasteText, PastesThenRestoresTheUsersTextThroughTheCommand) {
  clipboard_->owned_by_other("the user's text");
  std::optional<std::string> seen_by_target;
  keyboard_->on_paste = [&] { seen_by_target = clipboard_->content->text; };

  const auto started = std::chrono::steady_clock::now();
  // The answer comes from a task thread; waiting on it orders everything that thread did before this.
  const auto answer = testing::invoke_and_wait(app_, "paste_text", shell::Json{{"text", "Hello there. "}}, std::chrono::seconds(5));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(std::get<shell::Json>(*answer), shell::Json(nullptr));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(340));

  EXPECT_EQ(seen_by_target, "Hello there. ");
  EXPECT_EQ(clipboard_->content->text, "the user's text");
  EXPECT_EQ(last_transcript(), "Hello there. ");
  EXPECT_TRUE(keyboard_->down.empty());
  EXPECT_EQ(clipboard_->log, (Strings{"targets", "text", "write", "watch", "wait", "text", "write"}));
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
    EXPECT_EQ(clipboard_->content->text, c.left) << c.name;
    EXPECT_EQ(last_transcript(), c.text) << c.name;
  }
}

TEST_F(PasteText, AnEmptyTextIsPastedAndRestoredLikeAnyOther) {
  clipboard_->owned_by_other("old");
  ASSERT_TRUE(paste_text(app_, ""));
  EXPECT_EQ(clipboard_->content->text, "old");
  EXPECT_EQ(last_transcript(), "");
  EXPECT_EQ(keyboard_->injected.size(), 4u);
}

TEST_F(PasteText, WithNothingToKeepTheTranscriptStaysOnTheClipboard) {
  ASSERT_TRUE(paste_text(app_, "kept"));
  EXPECT_EQ(clipboard_->content->text, "kept");
  EXPECT_EQ(clipboard_->log, (Strings{"targets", "write", "watch"}));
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
  EXPECT_EQ(clipboard_->log.back(), "watch");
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
