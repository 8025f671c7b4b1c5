/*
 * Checks the dictation shortcut from its text to the events a key press causes, and the separate
 * cancel shortcut. The grammar tests call the parser, the warning and the key names directly; the
 * HotkeyTest ones call start(), then register or update a shortcut and drive it with press() and
 * release() on the fake service. Results are read back from the service's calls, the app's events,
 * the window's log and config.json. Time stands still unless a test moves now_, so hold times are
 * exact.
 */
#include "hotkey.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "fake_app.h"
#include "fake_shortcuts.h"
#include "files.h"
#include "lib.h"

namespace quorel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;
using testing::FakeApp;
using testing::FakeShortcutService;
using testing::FakeWindow;
using testing::RecordedCall;
using testing::read_bytes;
using testing::ScratchDir;
using testing::write_bytes;
using Calls = std::vector<std::string>;

// Compared word for word with the warning and with refusals that end in it. The row for "A" in the
// update test spells this text out again, so a new wording goes in both places.
const std::string kTyping =
    "That combination types text or moves the cursor in every app. Add Ctrl or Alt, or use a function key.";
const std::string kWin =
    "The desktop uses Super-key shortcuts itself (Super alone opens its overview or menu). Use Ctrl or Alt instead.";

TEST(ShortcutGrammar, ParsesRefusesAndWarns) {
  struct Case {
    const char* text;
    bool parses;
    std::uint32_t modifiers = 0;
    int key = -1;
    char warning = '-';  // '-' none, 'T' the typing warning, 'W' the Win-key warning
  };
  // Modifiers are bits or-ed together: Alt 0x1, Ctrl 0x8, Shift 0x200, Win 0x2000, so Ctrl+Shift
  // is 0x208 and naming Ctrl twice changes nothing. Key codes run in sequence: A to Z are 19 to
  // 44, F1 to F12 are 160 to 171, hence F8 at 160 + 7 = 167. Adding Shift to a letter keeps the
  // typing warning, while Win warns even beside Ctrl or F8. Blanks are trimmed at the ends of the
  // text, not around a plus.
  const Case cases[] = {
      {"`", true, 0, 0, '-'},
      {" ` ", true, 0, 0, '-'},
      {"\u00a0\u3000`\u2029\t", true, 0, 0, '-'},  // every Unicode white space is trimmed
      {"\u200b`", false},                           // a zero-width space is not white space
      {"Backquote", true, 0, 0, '-'},
      {"backquote", true, 0, 0, '-'},
      {"Shift+`", true, 0x200, 0, 'T'},
      {"Ctrl+`", true, 0x8, 0, '-'},
      {"ctrl+shift+space", true, 0x208, 62, '-'},
      {"Shift+Ctrl+Space", true, 0x208, 62, '-'},
      {"Ctrl+ctrl+SHIFT+space", true, 0x208, 62, '-'},
      {"Control+Option+F8", true, 0x9, 167, '-'},
      {"CmdOrCtrl+commandorcontrol+F8", true, 0x8, 167, '-'},
      {"Win+K", true, 0x2000, 29, 'W'},
      {"Ctrl+Win+K", true, 0x2008, 29, 'W'},
      {"super+F8", true, 0x2000, 167, 'W'},
      {"Meta+Cmd+Command+F8", true, 0x2000, 167, 'W'},
      {"Alt+F4", true, 0x1, 163, '-'},
      {"CTRL+ALT+DEL", true, 0x9, 72, '-'},
      {"A", true, 0, 19, 'T'},
      {"z", true, 0, 44, 'T'},
      {"Shift+A", true, 0x200, 19, 'T'},
      {"0", true, 0, 5, 'T'},
      {"Ctrl+9", true, 0x8, 14, '-'},
      {"Enter", true, 0, 57, 'T'},
      {"Return", true, 0, 57, 'T'},
      {"Shift+Tab", true, 0x200, 63, 'T'},
      {"Up", true, 0, 82, 'T'},
      {"ArrowLeft", true, 0, 80, 'T'},
      {"down", true, 0, 79, 'T'},
      {"Right", true, 0, 81, 'T'},
      {"Esc", true, 0, 114, 'T'},
      {"Escape", true, 0, 114, 'T'},
      {"Del", true, 0, 72, 'T'},
      {"Home", true, 0, 75, 'T'},
      {"End", true, 0, 73, 'T'},
      {"PageUp", true, 0, 78, 'T'},
      {"Shift+PageDown", true, 0x200, 77, 'T'},
      {"Space", true, 0, 62, 'T'},
      {"F8", true, 0, 167, '-'},
      {"f8", true, 0, 167, '-'},
      {" F8 ", true, 0, 167, '-'},
      {"F1", true, 0, 160, '-'},
      {"F12", true, 0, 171, '-'},
      {"Shift+F8", true, 0x200, 167, '-'},
      {"Pause", true, 0, 119, '-'},
      {"Insert", true, 0, 76, '-'},
      {"Shift+Insert", true, 0x200, 76, '-'},
      // Refused.
      {"Ctrl + A", false},
      {"Ctrl+ A", false},
      {"", false},
      {"  ", false},
      {"+", false},
      {"Ctrl+", false},
      {"+A", false},
      {"Ctrl++A", false},
      {"Ctrl", false},
      {"AltGr+A", false},
      {"F13", false},
      {"F0", false},
      {"F01", false},
      {"Ctrl+Backspace", false},
      {"Ctrl+-", false},
      {"Ctrl+=", false},
      {"Ctrl+,", false},
      {"Ctrl+/", false},
      {"CapsLock", false},
      {"PrintScreen", false},
      {"Numpad1", false},
      {"KeyA", false},
      {"Ctrl+AB", false},
      {"Ctrl+\u00e9", false},
      {"``", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_hotkey(c.text);
    ASSERT_EQ(parsed.has_value(), c.parses);
    if (!parsed) continue;
    EXPECT_EQ(parsed->modifiers, c.modifiers);
    EXPECT_EQ(parsed->key_code, c.key);
    const auto warning = hotkey_warning(parsed->modifiers, parsed->key_code);
    EXPECT_EQ(warning.value_or("-"), c.warning == 'T' ? kTyping : c.warning == 'W' ? kWin : "-");
  }
  EXPECT_EQ(parse_hotkey("ctrl+shift+a"), parse_hotkey("Shift+Ctrl+A"));
  EXPECT_EQ(hotkey_warning(0x40, 167), kWin);  // the Win bit as read from a word warns too
}

TEST(ShortcutGrammar, KeyCodeNames) {
  // Codes 1 and 172 come right after the named 0 and 171 and check that a code without a name
  // still gets a text.
  const std::pair<int, const char*> cases[] = {
      {0, "Backquote"}, {5, "Digit0"},   {14, "Digit9"}, {19, "KeyA"},   {44, "KeyZ"},     {57, "Enter"},
      {62, "Space"},    {63, "Tab"},     {72, "Delete"}, {77, "PageDown"}, {79, "ArrowDown"}, {82, "ArrowUp"},
      {114, "Escape"},  {119, "Pause"},  {160, "F1"},    {171, "F12"},   {1, "Unidentified"}, {172, "Unidentified"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(key_code_name(std::uint8_t(code)), name) << code;
}

// The text must parse, since the result is dereferenced. For the plain keys used below the id
// equals the key code: 0 for the backquote, 167 for F8, 168 for F9.
std::uint32_t id_of(const char* text) { return parse_hotkey(text)->registration_id(); }

// Gives each test its own app with a hidden main window, a scripted shortcut service and a config
// path. start() registers nothing with the service, so refusals can be set before or after it.
class HotkeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.windows.push_back(std::make_unique<FakeWindow>("main"));
  }

  // Registers the states as setup does, with `settings` as the contents of config.json (none: no file).
  void start(std::optional<std::string> settings = std::nullopt) {
    if (settings) write_bytes(config_path_, *settings);
    app_.manage(std::make_shared<ConfigStore>(config_path_, config_load(config_path_)));
    // The state reads the time through this function, so moving now_ between a press and a release
    // sets how long the key was held.
    app_.manage(std::make_shared<HotkeyState>(service_, [this] { return now_; }));
  }
  FakeWindow& window() { return *app_.windows.front(); }
  Json saved_key() { return Json::parse(read_bytes(config_path_)).value("dictationKey", Json()); }
  Json answer_of(const char* command, Json payload = Json::object()) {
    RecordedCall call(app_, command, std::move(payload));
    EXPECT_TRUE(invoke_dispatch(call.call));
    // The answer must be there as soon as the dispatch returns, because the next lines unwrap it:
    // first the reply, then whether it is a rejection, then its Json. A rejection becomes a
    // string, so tests compare both outcomes the same way.
    EXPECT_TRUE(call.answer->has_value());
    if (!**call.answer) return Json("rejected: " + (*call.answer)->error());
    return std::get<Json>(***call.answer);
  }

  // The order of these members matters: config_path_ is joined from dir_ and service_ is taken
  // from app_, so each follows its source.
  ScratchDir dir_{"quorel-hotkey"};
  fs::path config_path_ = dir_ / "config.json";
  FakeApp app_;
  std::shared_ptr<FakeShortcutService> service_ = app_.shortcuts;
  std::chrono::steady_clock::time_point now_{};
};

// Log lines with their time stamps removed.
class LogCapture {
 public:
  // Capturing starts here, so an object made after start() leaves out what the setup printed.
  LogCapture() { ::testing::internal::CaptureStdout(); }
  // Ends the capture as well, so call it once per object.
  std::string lines() {
    static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\])");
    return std::regex_replace(::testing::internal::GetCapturedStdout(), stamp, "");
  }
};

class NoSavedShortcut : public HotkeyTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NoSavedShortcut, TheBackquoteIsRegisteredAndSaved) {
  start(GetParam());
  ASSERT_TRUE(register_saved_or_fallback(app_));
  EXPECT_EQ(service_->calls, Calls{"register 0"});
  EXPECT_EQ(saved_key(), Json("`"));
  EXPECT_EQ(get_current_hotkey(app_), "`");
  // With no usable shortcut saved, taking the backquote is the normal start and not a fallback: it
  // is saved, and neither an event nor a record is made.
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(get_hotkey_fallback(app_), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(AbsentOtherTypeOrBlank, NoSavedShortcut,
                         ::testing::Values("{}", R"({"dictationKey":42})", R"({"dictationKey":"   "})",
                                           "{\"dictationKey\":\"\u3000\"}"));

TEST_F(HotkeyTest, TheChainGoesOnPastHeldEntriesAndSavesTheOneThatRegisters) {
  // Ids 0 and 167 are refused, so the chain arrives at F9, id 168, and that text is what gets
  // saved.
  service_->refuse(id_of("`"));
  service_->refuse(id_of("F8"));
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  EXPECT_EQ(service_->calls, (Calls{"register 0", "register 167", "register 168"}));
  EXPECT_EQ(saved_key(), Json("F9"));
}

TEST_F(HotkeyTest, ASavedShortcutIsRegisteredAsStoredAndNothingIsSaved) {
  start(R"({"dictationKey":" F8 "})");
  const std::string before = read_bytes(config_path_);
  ASSERT_TRUE(register_saved_or_fallback(app_));
  EXPECT_EQ(service_->calls, Calls{"register 167"});
  // The blanks are trimmed for the registration; the current shortcut, the event payload and the
  // file keep the text as stored.
  EXPECT_EQ(service_->held_keys.at(167).code, "F8");
  EXPECT_EQ(answer_of("get_current_hotkey"), Json(" F8 "));
  service_->press(167);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "hotkey-pressed");
  EXPECT_EQ(app_.events[0].second, Json(" F8 "));
  EXPECT_EQ(read_bytes(config_path_), before);
}

TEST_F(HotkeyTest, ASavedShortcutHeldElsewhereFallsBackKeepingTheSetting) {
  service_->refuse(id_of("F8"));
  start(R"({"dictationKey":"F8","other":1})");
  const std::string before = read_bytes(config_path_);
  LogCapture log;
  ASSERT_TRUE(register_saved_or_fallback(app_));
  EXPECT_EQ(log.lines(), "[quorel_lib::hotkey][WARN] [hotkey] saved hotkey F8 failed to register, falling back\n"
                         "[quorel_lib::hotkey][INFO] [hotkey] registered: `\n");
  EXPECT_EQ(service_->calls, (Calls{"register 167", "register 0"}));
  EXPECT_EQ(read_bytes(config_path_), before);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "hotkey-fallback");
  EXPECT_EQ(app_.events[0].second.dump(), R"({"original":"F8","fallback":"`"})");

  EXPECT_EQ(answer_of("get_hotkey_fallback").dump(), R"({"original":"F8","fallback":"`"})");
  EXPECT_EQ(answer_of("clear_hotkey_fallback"), Json(nullptr));
  EXPECT_EQ(answer_of("get_hotkey_fallback"), Json(nullptr));
  EXPECT_EQ(answer_of("clear_hotkey_fallback"), Json(nullptr));
}

TEST_F(HotkeyTest, ASavedChainEntryThatRegistersOnTheSecondTryLeavesNoRecord) {
  // Refused once: the first try at id 168 finds times at 1 and fails, the second finds 0 and goes
  // through. In between, the chain meets the backquote and F8, both held. The saved shortcut ends
  // up registered, so there is no fallback to report.
  service_->refuse(id_of("F9"), "busy", 1);
  service_->refuse(id_of("`"));
  service_->refuse(id_of("F8"));
  start(R"({"dictationKey":"F9"})");
  const std::string before = read_bytes(config_path_);
  ASSERT_TRUE(register_saved_or_fallback(app_));
  EXPECT_EQ(service_->calls, (Calls{"register 168", "register 0", "register 167", "register 168"}));
  EXPECT_TRUE(app_.events.empty());
  EXPECT_EQ(get_hotkey_fallback(app_), std::nullopt);
  EXPECT_EQ(read_bytes(config_path_), before);
}

TEST_F(HotkeyTest, WhenNothingRegistersStartUpFails) {
  // The chain has no entry outside these four, or the start would succeed with it.
  for (const char* text : {"F8", "`", "F9", "Ctrl+Shift+Space"}) service_->refuse(id_of(text));
  start(R"({"dictationKey":"F8"})");
  const auto outcome = register_saved_or_fallback(app_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "no shortcut in fallback chain could register");
  EXPECT_EQ(get_current_hotkey(app_), std::nullopt);
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(HotkeyTest, UpdateRefusesWarnedAndBrokenShortcutsAndKeepsTheOldOne) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  service_->calls.clear();
  service_->refuse(id_of("F9"));
  struct Case {
    const char* text;
    std::string error;
  };
  // A warned shortcut is refused with its warning, and Win and meta are both quoted back as Super.
  // Text that does not parse is quoted as typed, and AltGr gets a reason of its own.
  const Case cases[] = {
      {"A", "\"A\" can't be used. That combination types text or moves the cursor in every app. Add Ctrl or Alt, or use a function key."},
      {"Win+K", "\"Super+K\" can't be used. " + kWin},
      {"Ctrl+meta+K", "\"Ctrl+Super+K\" can't be used. " + kWin},
      {"Ctrl + A", "Could not register \"Ctrl + A\": unparseable: Ctrl + A"},
      {"AltRight", "Could not register \"AltRight\": AltGr can't be part of a shortcut. Use Ctrl or Alt instead."},
      {"Ctrl+AltGr+K", "Could not register \"Ctrl+AltGr+K\": AltGr can't be part of a shortcut. Use Ctrl or Alt instead."},
      {"F9", "Could not register \"F9\": another application already uses this shortcut"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answer_of("update_hotkey", {{"hotkey", c.text}}).dump(),
              Json({{"success", false}, {"hotkey", nullptr}, {"error", c.error}}).dump())
        << c.text;
  }
  EXPECT_EQ(service_->calls, Calls{"register 168"});  // the warned and unparseable ones never reach it
  EXPECT_EQ(answer_of("get_current_hotkey"), Json("`"));
  EXPECT_EQ(saved_key(), Json("`"));
  // A missing argument rejects the command itself, whereas a refused shortcut is a normal answer
  // with success false.
  EXPECT_EQ(answer_of("update_hotkey", Json::object()),
            Json("rejected: invalid args `hotkey` for command `update_hotkey`: missing required key hotkey"));
}

TEST_F(HotkeyTest, UpdateRegistersTheNewShortcutBeforeLettingTheOldOneGo) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  service_->calls.clear();
  EXPECT_EQ(answer_of("update_hotkey", {{"hotkey", "Ctrl+Alt+P"}}).dump(), R"({"success":true,"hotkey":"Ctrl+Alt+P","error":null})");
  const auto id = id_of("Ctrl+Alt+P");
  // In this order a refusal of the new shortcut leaves the old one in place. Their ids differ, so
  // the service can hold both for a moment.
  EXPECT_EQ(service_->calls, (Calls{"register " + std::to_string(id), "unregister 0"}));
  EXPECT_EQ(saved_key(), Json("Ctrl+Alt+P"));
  EXPECT_TRUE(service_->held_keys.at(id).modifiers.ctrl && service_->held_keys.at(id).modifiers.alt);
  EXPECT_EQ(service_->held_keys.at(id).code, "KeyP");
  EXPECT_EQ(answer_of("get_hotkey_warning"), Json(nullptr));
}

TEST_F(HotkeyTest, AShortcutThatCannotBeSavedIsReportedAndTheOldOneComesBack) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  const std::string before = read_bytes(config_path_);
  fs::create_directory(dir_ / "config.json.tmp");  // the save's temporary file cannot be written
  service_->calls.clear();
  const Json answer = answer_of("update_hotkey", {{"hotkey", "Ctrl+Alt+P"}});
  EXPECT_EQ(answer["success"], Json(false));
  EXPECT_EQ(answer["hotkey"], Json(nullptr));
  // Named with the folder, which is what the user can mend.
  EXPECT_TRUE(answer["error"].get<std::string>().starts_with("Could not save \"Ctrl+Alt+P\" in " + dir_.path().string() + ": "))
      << answer.dump();
  const auto id = std::to_string(id_of("Ctrl+Alt+P"));
  // The first two calls are the swap and the last two undo it after the failed save, again
  // registering the wanted shortcut before letting the other go.
  EXPECT_EQ(service_->calls, (Calls{"register " + id, "unregister 0", "register 0", "unregister " + id}));
  EXPECT_EQ(answer_of("get_current_hotkey"), Json("`"));
  EXPECT_EQ(read_bytes(config_path_), before);
  service_->press(0);
  EXPECT_EQ(app_.events.back().second, Json("`"));
}

TEST_F(HotkeyTest, RefusalsQuoteOnlyTheBeginningOfALongText) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  const std::string text = "Ctrl+" + std::string(500, 'x');
  // A quote is cut to 100 characters plus an ellipsis: the 5 of Ctrl+ and 95 of the 500 x's. The
  // parser's message repeats the text and is cut alike.
  const std::string quoted = "Ctrl+" + std::string(95, 'x') + "\u2026";
  EXPECT_EQ(update_hotkey(app_, text).error, "Could not register \"" + quoted + "\": unparseable: " + quoted);
  std::string repeated;
  // The 601 characters still parse, as a repeated modifier counts once, and draw the typing
  // warning of Shift+A. The cut falls inside a name: 16 times Shift+ is 96 characters, and Shif
  // makes 100.
  for (int i = 0; i < 100; ++i) repeated += "Shift+";
  EXPECT_EQ(update_hotkey(app_, repeated + "A").error,
            "\"" + repeated.substr(0, 100) + "\u2026\" can't be used. " + kTyping);
}

TEST_F(HotkeyTest, AnEqualShortcutIsUnregisteredFirstAndItsNewTextKept) {
  start(R"({"dictationKey":"Ctrl+Shift+Space"})");
  ASSERT_TRUE(register_saved_or_fallback(app_));
  const auto id = std::to_string(id_of("Ctrl+Shift+Space"));
  service_->calls.clear();
  EXPECT_EQ(answer_of("update_hotkey", {{"hotkey", "ctrl+shift+space"}}).dump(),
            R"({"success":true,"hotkey":"ctrl+shift+space","error":null})");
  // Both spellings have the same id, and the service refuses an id it already holds, so here the
  // old registration must go before the new one comes.
  EXPECT_EQ(service_->calls, (Calls{"unregister " + id, "register " + id}));
  EXPECT_EQ(get_current_hotkey(app_), "ctrl+shift+space");
  EXPECT_EQ(saved_key(), Json("ctrl+shift+space"));
  service_->press(id_of("Ctrl+Shift+Space"));
  EXPECT_EQ(app_.events.back().second, Json("ctrl+shift+space"));  // the new handler answers
}

TEST_F(HotkeyTest, AnEqualShortcutThatFailsToComeBackLeavesNothingRegistered) {
  start(R"({"dictationKey":"Shift+F8"})");
  ASSERT_TRUE(register_saved_or_fallback(app_));
  // Set after the start, so the first registration goes through. The update then unregisters the
  // old shortcut, fails with the new text and fails again when putting the old one back, because
  // both share the refused id.
  service_->refuse(id_of("Shift+F8"), "lost");
  LogCapture log;
  EXPECT_EQ(answer_of("update_hotkey", {{"hotkey", "shift+f8"}}).dump(),
            R"({"success":false,"hotkey":null,"error":"Could not register \"shift+f8\": lost"})");
  EXPECT_NE(log.lines().find("[quorel_lib::hotkey][WARN] [hotkey] Shift+F8 could not be registered again"), std::string::npos);
  EXPECT_EQ(answer_of("get_current_hotkey"), Json(nullptr));
  EXPECT_EQ(answer_of("get_hotkey_warning"), Json(nullptr));
  EXPECT_EQ(saved_key(), Json("Shift+F8"));
}

TEST_F(HotkeyTest, APressShowsAHiddenWindowWithoutFocusAndEveryPressIsTold) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  service_->press(0);
  EXPECT_EQ(window().log, (Calls{"is_visible", "show"}));
  service_->release(0);
  window().log.clear();
  service_->press(0);
  EXPECT_EQ(window().log, Calls{"is_visible"});
  service_->release(0);

  window().visible = false;
  window().failures["show"] = "cannot show";
  window().log.clear();
  service_->press(0);  // a failed show changes nothing else
  EXPECT_EQ(window().log, (Calls{"is_visible", "show"}));
  service_->release(0);
  // A press is told even with no window at all. From here on window() must not be called, as it
  // takes the front of the list.
  app_.windows.clear();
  service_->press(0);
  service_->release(0);

  ASSERT_EQ(app_.events.size(), 4u);
  for (const auto& [event, payload] : app_.events) {
    EXPECT_EQ(event, "hotkey-pressed");
    EXPECT_EQ(payload, Json("`"));
  }
}

TEST_F(HotkeyTest, ALongPressIsToldFromOneSecond) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  // The limit is inclusive: 999 ms gives the press event alone, 1000 ms adds a long press with
  // 1000 as its payload. In the -5 ms row the clock goes back during the hold, which must not turn
  // into a huge unsigned number.
  const std::pair<std::chrono::milliseconds, std::optional<std::uint64_t>> cases[] = {
      {0ms, std::nullopt}, {999ms, std::nullopt}, {1000ms, 1000}, {7250ms, 7250}, {-5ms, std::nullopt}};
  for (const auto& [held, told] : cases) {
    app_.events.clear();
    service_->press(0);
    now_ += held;
    service_->release(0);
    now_ += 10s;
    ASSERT_EQ(app_.events.size(), told ? 2u : 1u) << held.count();
    if (told) {
      EXPECT_EQ(app_.events[1].first, "hotkey-long-press");
      EXPECT_EQ(app_.events[1].second, Json(*told));
      EXPECT_TRUE(app_.events[1].second.is_number_unsigned());
    }
  }
  // A press during a press keeps the first instant; a release with no press tells nothing.
  app_.events.clear();
  // The hold is 2000 + 1500 = 3500 ms; counting from the second press would give 1500. Two presses
  // and one long press make the three events, so the second release added nothing.
  service_->press(0);
  now_ += 2s;
  service_->press(0);
  now_ += 1500ms;
  service_->release(0);
  service_->release(0);
  ASSERT_EQ(app_.events.size(), 3u);
  EXPECT_EQ(app_.events[2].second, Json(3500));
}

TEST_F(HotkeyTest, ReplacingTheShortcutForgetsAPressWhoseReleaseCannotArrive) {
  start();
  ASSERT_TRUE(register_saved_or_fallback(app_));
  service_->press(0);  // its release never comes: the shortcut is replaced while held
  now_ += 10s;
  ASSERT_TRUE(update_hotkey(app_, "F8").success);
  app_.events.clear();
  service_->press(167);
  // Were the old press still remembered, its first instant would count and this hold would come
  // out at 10200 ms instead of 200, enough for a long press.
  now_ += 200ms;
  service_->release(167);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "hotkey-pressed");
}

TEST_F(HotkeyTest, CancelShortcutRegistersOnceAndTellsPressesOnly) {
  start();
  set_cancel_shortcut(app_, true);
  set_cancel_shortcut(app_, true);
  // 114 is the code of Escape. The press must come before the shortcut is switched off, because
  // press() throws for an id without a handler.
  service_->press(114);
  service_->release(114);
  set_cancel_shortcut(app_, false);
  set_cancel_shortcut(app_, false);
  EXPECT_EQ(service_->calls, (Calls{"register 114", "unregister 114"}));
  EXPECT_EQ(service_->held_keys.count(114), 0u);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "cancel-recording");
  EXPECT_EQ(app_.events[0].second, Json(nullptr));
}

TEST_F(HotkeyTest, ACancelShortcutHeldElsewhereIsLoggedOnceAndNeverUnregistered) {
  start();
  service_->refuse(114);
  LogCapture log;
  set_cancel_shortcut(app_, true);
  set_cancel_shortcut(app_, false);
  EXPECT_EQ(log.lines(),
            "[quorel_lib::hotkey][WARN] [hotkey] cancel shortcut register failed: another application already uses this shortcut\n");
  // The service records an unregister even when it fails, so one sent for the id it refused would
  // show up here.
  EXPECT_EQ(service_->calls, Calls{"register 114"});
}

TEST(HotkeyWithoutState, TheCancelShortcutNeverThrowsIntoItsCaller) {
  FakeApp app;
  LogCapture log;
  // Without start() the app manages no HotkeyState, and the call has to turn that into an ERROR
  // line in the log.
  EXPECT_NO_THROW(set_cancel_shortcut(app, true));
  EXPECT_NE(log.lines().find("[ERROR]"), std::string::npos);
}

}  // namespace
}  // namespace quorel
