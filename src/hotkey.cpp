/*
 * Turns shortcut text such as "Ctrl+Shift+Space" into modifier bits and a key code, registers it
 * with the platform's shortcut service and reports its presses to the page as events.
 * register_hotkey is the common path: start-up reaches it through register_saved_or_fallback and a
 * change by the user through update_hotkey, which also saves the text. Both rely on the shared
 * HotkeyState, so manage_hotkey_state has to succeed first. That state guards the registered
 * shortcut, the press time, the cancel shortcut and the fallback record with a separate lock each.
 * The cancel shortcut is switched on and off independently of the dictation one.
 */
#include "hotkey.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "config.h"
#include "log.h"
#include "text.h"
#include "window.h"

namespace quorel {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quorel_lib::hotkey";

// Linux desktops keep the Super key for themselves: alone it opens GNOME's overview or KDE's launcher,
// and their window shortcuts use it.
constexpr std::string_view kWinWarning =
    "The desktop uses Super-key shortcuts itself (Super alone opens its overview or menu). Use Ctrl or Alt instead.";
// update_hotkey appends this to "... can't be used. ", so it has to read as a sentence of its own.
constexpr std::string_view kTypingWarning =
    "That combination types text or moves the cursor in every app. Add Ctrl or Alt, or use a function key.";
// AltGr chooses the third character of a key on most layouts; the X server has no modifier a global
// shortcut could hold for it. The page names it "AltRight" or "AltGr".
constexpr std::string_view kAltGrRefused = "AltGr can't be part of a shortcut. Use Ctrl or Alt instead.";
constexpr std::string_view kChainFailed = "no shortcut in fallback chain could register";

// Tried in order at start when the saved shortcut is missing or does not register.
constexpr std::array<std::string_view, 4> kFallbackChain = {"`", "F8", "F9", "Ctrl+Shift+Space"};

// Held this long or longer, a press is a long press: a tap takes a fraction of a second, and a user
// who holds the shortcut while speaking, as with push-to-talk, holds it for a second or more; the
// page then ends the recording at the release rather than leaving it running unnoticed.
constexpr auto kLongPress = 1000ms;

// Used from code to name by key_code_name; the opposite direction goes through Word, which allows
// several spellings for a code.
struct KeyName {
  std::uint8_t code;
  std::string_view name;
};

// The keys a shortcut text can name, with their W3C code names.
constexpr KeyName kNamedKeys[] = {
    {0, "Backquote"},   {57, "Enter"},     {62, "Space"},      {63, "Tab"},      {72, "Delete"},
    {73, "End"},        {75, "Home"},      {76, "Insert"},     {77, "PageDown"}, {78, "PageUp"},
    {79, "ArrowDown"},  {80, "ArrowLeft"}, {81, "ArrowRight"}, {82, "ArrowUp"},  {114, "Escape"},
    {119, "Pause"},
};
// Digits, letters and F1 to F12 are consecutive runs counted from these bases: "7" is 5 + 7 = 12,
// "C" is 19 + 2 = 21 and F5 is 160 + 4 = 164. parse_code and key_code_name both compute from them,
// so a changed base moves both directions together.
constexpr std::uint8_t kDigit0 = 5;
constexpr std::uint8_t kKeyA = 19;
constexpr std::uint8_t kF1 = 160;

// An entry has to be in upper case to be found, because parse_code upper-cases its input and then
// compares exactly.
struct Word {
  std::string_view word;
  std::uint8_t code;
};

// Key words other than single letters and digits and F1 to F12, upper-cased.
constexpr Word kKeyWords[] = {
    {"`", 0},          {"BACKQUOTE", 0},   {"UP", 82},     {"ARROWUP", 82},     {"DOWN", 79},  {"ARROWDOWN", 79},
    {"LEFT", 80},      {"ARROWLEFT", 80},  {"RIGHT", 81},  {"ARROWRIGHT", 81},  {"TAB", 63},   {"ESC", 114},
    {"ESCAPE", 114},   {"DEL", 72},        {"DELETE", 72}, {"END", 73},         {"HOME", 75},  {"SPACE", 62},
    {"ENTER", 57},     {"RETURN", 57},     {"PAUSE", 119}, {"INSERT", 76},      {"PAGEUP", 78}, {"PAGEDOWN", 77},
};

// The words are in lower case because parse_hotkey lowers each piece before it compares.
struct ModifierWord {
  std::string_view word;
  std::uint32_t bit;
};

// The "cmdorctrl" words mean Ctrl here, while plain "cmd" and "command" mean the Super key. The
// Super words carry kModWinWord, which parse_hotkey replaces with kModWin at its end.
constexpr ModifierWord kModifierWords[] = {
    {"alt", kModAlt},          {"option", kModAlt},   {"ctrl", kModCtrl},    {"control", kModCtrl},
    {"cmdorctrl", kModCtrl},   {"commandorcontrol", kModCtrl},               {"shift", kModShift},
    {"cmd", kModWinWord},      {"win", kModWinWord},  {"meta", kModWinWord}, {"command", kModWinWord},
    {"super", kModWinWord},
};

// Changes only the bytes A to Z, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through unaltered.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; });
  return out;
}

// The shortcut in the words the settings panel shows on this desktop: the Windows key's words read "Super".
std::string shown_shortcut(std::string_view text) {
  // "super" is not listed, so it keeps the user's own spelling: "win+K" becomes "Super+K", but
  // "super+K" stays as it is.
  constexpr std::string_view kSuperWords[] = {"win", "cmd", "meta", "command"};
  std::string out;
  std::size_t start = 0;
  // The bound includes text.size() so that the empty part after a trailing plus is visited too;
  // the break below ends the loop at the last part.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('+', start), text.size());
    std::string_view part = text.substr(start, end - start);
    const std::size_t first = part.find_first_not_of(' ');
    const std::size_t last = part.find_last_not_of(' ');
    const std::string_view word = first == std::string_view::npos ? std::string_view() : part.substr(first, last - first + 1);
    // A part that is empty or only spaces gives an empty word, which matches nothing, so first and
    // last are valid positions whenever the branch below uses them.
    if (std::find(std::begin(kSuperWords), std::end(kSuperWords), ascii_lower(word)) != std::end(kSuperWords)) {
      // Only the word is replaced and the spaces around it stay, so " win +K" becomes " Super +K".
      out += std::string(part.substr(0, first)) + "Super" + std::string(part.substr(last + 1));
    } else {
      out += part;
    }
    if (end == text.size()) break;
    out += '+';
    start = end + 1;
  }
  return out;
}

platform::ShortcutKeys keys_of(const ParsedShortcut& parsed) {
  platform::ShortcutKeys keys;
  keys.code = key_code_name(parsed.key_code);
  keys.modifiers.alt = (parsed.modifiers & kModAlt) != 0;
  keys.modifiers.ctrl = (parsed.modifiers & kModCtrl) != 0;
  keys.modifiers.shift = (parsed.modifiers & kModShift) != 0;
  // Accepts either Super bit, so the result is the same before and after parse_hotkey's
  // replacement of kModWinWord.
  keys.modifiers.super = (parsed.modifiers & (kModWin | kModWinWord)) != 0;
  return keys;
}

// The service's answer, with a defect inside it turned into its text.
template <class Call>
Status call_service(Call call) {
  // Callers can then treat a throwing service like one that returns an error, and their own
  // clean-up after a failure still runs.
  try {
    return call();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// Escape without modifiers. While it is registered it is taken from the whole desktop, so
// set_cancel_shortcut holds it only between its on and off calls.
constexpr ParsedShortcut kCancelShortcut{0, kKeyEscape};

// Only picks the error text after parse_hotkey has refused the input. It looks at each part, the
// key's place included, and trims the parts, so "AltGr + K" is recognised as well.
bool names_altgr(std::string_view text) {
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t plus = std::min(text.find('+', start), text.size());
    const std::string word = ascii_lower(trim_white_space(text.substr(start, plus - start)));
    if (word == "altgr" || word == "altgraph" || word == "altright") return true;
    start = plus + 1;
  }
  return false;
}

}  // namespace

// Ignores ASCII case. Letters and digits are computed from their bases, F1 to F12 are compared as
// whole words, so "F13" and "F05" give nothing, and the rest comes from kKeyWords.
std::optional<std::uint8_t> parse_code(std::string_view word) {
  if (word.empty()) return std::nullopt;
  const std::string upper = ascii_upper(word);
  if (upper.size() == 1 && upper[0] >= 'A' && upper[0] <= 'Z') return static_cast<std::uint8_t>(kKeyA + (upper[0] - 'A'));
  if (upper.size() == 1 && upper[0] >= '0' && upper[0] <= '9') return static_cast<std::uint8_t>(kDigit0 + (upper[0] - '0'));
  for (int n = 1; n <= 12; ++n) {
    if (upper == "F" + std::to_string(n)) return static_cast<std::uint8_t>(kF1 + n - 1);
  }
  for (const Word& entry : kKeyWords) {
    if (upper == entry.word) return entry.code;
  }
  return std::nullopt;
}

// The last piece is the key and every piece before it must be a modifier, in any order:
// "Ctrl+Shift+Space" gives kModCtrl and kModShift with code 62. White space is trimmed only around
// the whole text, so "Ctrl + K" does not parse.
std::optional<ParsedShortcut> parse_hotkey(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "`") return ParsedShortcut{0, kKeyBackquote};

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t plus = trimmed.find('+', start);
    pieces.push_back(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }

  std::uint32_t modifiers = 0;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // Refuses "+K" and "Ctrl++K". A trailing plus, as in "Ctrl+", leaves an empty last piece,
    // which parse_code refuses below.
    if (pieces[i].empty()) return std::nullopt;
    const std::string word = ascii_lower(pieces[i]);
    const auto* found = std::find_if(std::begin(kModifierWords), std::end(kModifierWords),
                                     [&](const ModifierWord& entry) { return entry.word == word; });
    if (found == std::end(kModifierWords)) return std::nullopt;
    // A modifier named twice sets the same bit again, so "Ctrl+Control+A" equals "Ctrl+A".
    modifiers |= found->bit;
  }
  const auto key = parse_code(pieces.back());
  if (!key) return std::nullopt;
  // Leaves one bit for Super in the result, whichever word named it.
  if ((modifiers & kModWinWord) != 0) modifiers = (modifiers & ~kModWinWord) | kModWin;
  return ParsedShortcut{modifiers, *key};
}

// The reverse of parse_code, giving one name per code: 12 is "Digit7", 21 is "KeyC", 164 is "F5".
// hotkey_warning matches on these names, so a renamed key can change which shortcuts are refused.
std::string key_code_name(std::uint8_t key_code) {
  if (key_code >= kDigit0 && key_code < kDigit0 + 10) return "Digit" + std::to_string(key_code - kDigit0);
  if (key_code >= kKeyA && key_code < kKeyA + 26) return std::string("Key") + char('A' + (key_code - kKeyA));
  if (key_code >= kF1 && key_code < kF1 + 12) return "F" + std::to_string(key_code - kF1 + 1);
  for (const KeyName& entry : kNamedKeys) {
    if (entry.code == key_code) return std::string(entry.name);
  }
  return "Unidentified";
}

// The order of the tests matters: Super is warned about even together with Ctrl or Alt, and only
// then do Ctrl or Alt clear a shortcut.
std::optional<std::string> hotkey_warning(std::uint32_t modifiers, std::uint8_t key_code) {
  if ((modifiers & (kModWinWord | kModWin)) != 0) return std::string(kWinWarning);
  // Past this line the shortcut has Shift or no modifier at all.
  if ((modifiers & ~(kModShift | kModWinWord | kModWin)) != 0) return std::nullopt;
  // The bare backquote is the first entry of kFallbackChain, so it is exempt; with Shift it falls
  // through to kEditing and gets the warning.
  if (modifiers == 0 && key_code == kKeyBackquote) return std::nullopt;
  const std::string name = key_code_name(key_code);
  const bool types = name.starts_with("Key") || name.starts_with("Digit") || name.starts_with("Arrow");
  constexpr std::string_view kEditing[] = {"Enter", "Space", "Tab", "Delete", "End", "Home", "PageDown", "PageUp", "Escape", "Backquote"};
  const bool edits = std::find(std::begin(kEditing), std::end(kEditing), name) != std::end(kEditing);
  // What remains without a warning here is the function keys, Insert and Pause, with or without
  // Shift.
  if (types || edits) return std::string(kTypingWarning);
  return std::nullopt;
}

HotkeyState::HotkeyState(std::shared_ptr<platform::ShortcutService> service_in, MonotonicClock now_in)
    : service(std::move(service_in)), now(std::move(now_in)) {}

// A missing plugin and a plugin without a service end in the same failure, because the exception
// leaves the pointer null. Nothing is managed then, and hotkey_state has no state to return.
Status manage_hotkey_state(shell::App& app) {
  std::shared_ptr<platform::ShortcutService> service;
  try {
    service = app.state<ShortcutPlugin>().service;
  } catch (const shell::StateNotManaged&) {
  }
  if (!service) return fail("no global shortcut service is installed");
  app.manage(std::make_shared<HotkeyState>(std::move(service)));
  return {};
}

HotkeyState& hotkey_state(shell::App& app) { return app.state<HotkeyState>(); }

// Replaces the dictation shortcut, and on success records the text as typed beside its parsed
// form. What a failure leaves behind depends on whether the combination changes: a different one
// leaves the old shortcut in force, the same one leaves none.
Status register_hotkey(shell::App& app, const std::string& text) {
  const auto parsed = parse_hotkey(text);
  if (!parsed) return fail(names_altgr(text) ? std::string(kAltGrRefused) : "unparseable: " + quoted_input(text));
  HotkeyState& state = hotkey_state(app);
  std::optional<RegisteredHotkey> current;
  {
    // Only a copy is taken under the lock, so the service is called without registered_lock held.
    std::lock_guard guard(state.registered_lock);
    current = state.registered;
  }
  shell::App* handle = &app;
  // The text is copied into the handler, but the app is held by address, so it must outlive the
  // registration.
  platform::ShortcutHandler handler = [handle, text](platform::KeyState key) { on_dictation_shortcut(*handle, text, key); };
  platform::ShortcutService& service = *state.service;

  // Compares the parsed form, so a new spelling such as "control+k" for "Ctrl+K" comes here too
  // and the handler then reports the new text.
  if (current && current->parsed == *parsed) {
    // The service holds a combination once; the new handler only takes over after the old one goes.
    (void)call_service([&] { return service.unregister_shortcut(current->parsed.registration_id()); });
    auto registered = call_service([&] { return service.register_shortcut(parsed->registration_id(), keys_of(*parsed), handler); });
    if (!registered) {
      {
        // The old registration is already gone, so get_current_hotkey must not go on naming it.
        std::lock_guard guard(state.registered_lock);
        state.registered.reset();
      }
      log::warn(kTarget, "[hotkey] {} could not be registered again, no dictation shortcut is registered: {}",
                current->shortcut_text, registered.error());
      return fail(registered.error());
    }
  } else {
    // The new combination is registered before the old one is dropped, so a refusal, for instance
    // because another program holds it, costs the user nothing.
    auto registered = call_service([&] { return service.register_shortcut(parsed->registration_id(), keys_of(*parsed), handler); });
    if (!registered) return fail(registered.error());
    if (current) {
      (void)call_service([&] { return service.unregister_shortcut(current->parsed.registration_id()); });
      // The old shortcut's release can no longer arrive; its press must not make the next tap long.
      std::lock_guard guard(state.pressed_lock);
      state.pressed_at.reset();
    }
  }
  {
    std::lock_guard guard(state.registered_lock);
    state.registered = RegisteredHotkey{text, *parsed};
  }
  log::info(kTarget, "[hotkey] registered: {}", text);
  return {};
}

// A press starts the clock and tells the page; the release is reported only if the hold was long.
// The page therefore sees "hotkey-pressed" first and perhaps "hotkey-long-press" later.
void on_dictation_shortcut(shell::App& app, const std::string& text, platform::KeyState key) {
  try {
    HotkeyState& state = hotkey_state(app);
    if (key == platform::KeyState::pressed) {
      {
        std::lock_guard guard(state.pressed_lock);
        // Repeated press events without a release between them keep the first time, so the hold is
        // measured from its real start.
        if (!state.pressed_at) state.pressed_at = state.now();
      }
      // Shown, never focused: the text goes to the application the user is typing in.
      if (shell::Window* window = main_window(app)) {
        auto visible = window->is_visible();
        if (visible && !*visible) (void)window->show();
      }
      app.emit("hotkey-pressed", shell::Json(text));
      return;
    }
    std::optional<std::chrono::steady_clock::time_point> began;
    {
      std::lock_guard guard(state.pressed_lock);
      // Taking the time out ends the press, so a second release finds nothing and is ignored
      // below, as is the release of a press that register_hotkey has cleared.
      began = std::exchange(state.pressed_at, std::nullopt);
    }
    if (!began) return;
    const auto elapsed = state.now() - *began;
    // A clock that ran backwards counts as no time. Fractions are cut off: 999.9 ms becomes 999
    // and is a tap, 1000.2 ms becomes 1000 and is a long press.
    const auto held = elapsed < elapsed.zero() ? 0ms : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
    if (held < kLongPress) return;
    app.emit("hotkey-long-press", shell::Json(static_cast<std::uint64_t>(held.count())));
  } catch (const std::exception& error) {
    // Ends here so that no standard exception travels back into the service that called the
    // handler.
    log::error(kTarget, "[hotkey] dictation shortcut: {}", error.what());
  }
}

// A saved value that is missing, not a string or blank counts as none. Fails only when no entry of
// the chain registers either.
Status register_saved_or_fallback(shell::App& app) {
  std::optional<std::string> saved;
  if (auto value = config_get(config_store_state(app), "dictationKey"); value && value->is_string()) {
    std::string text = value->get<std::string>();
    if (!trim_white_space(text).empty()) saved = std::move(text);
  }
  if (saved) {
    if (register_hotkey(app, *saved)) return {};
    log::warn(kTarget, "[hotkey] saved hotkey {} failed to register, falling back", *saved);
  }
  std::optional<std::string> chosen;
  for (std::string_view entry : kFallbackChain) {
    if (register_hotkey(app, std::string(entry))) {
      chosen = std::string(entry);
      break;
    }
  }
  if (!chosen) return fail(std::string(kChainFailed));
  // With nothing saved, the chosen entry becomes the setting. With a failed saved one, the setting
  // stays untouched, so the next start tries it again. If the chain's own attempt at the same text
  // succeeds, nothing is reported.
  if (!saved) {
    (void)config_set_and_save(config_store_state(app), "dictationKey", *chosen);
  } else if (*saved != *chosen) {
    HotkeyState& state = hotkey_state(app);
    HotkeyFallback record{*saved, *chosen};
    {
      std::lock_guard guard(state.fallback_lock);
      // Stored before the event goes out, so a page that was not listening yet can still ask
      // through get_hotkey_fallback.
      state.fallback_record = record;
    }
    app.emit("hotkey-fallback", hotkey_fallback_json(record));
  }
  return {};
}

void set_cancel_shortcut(shell::App& app, bool on) {
  try {
    HotkeyState& state = hotkey_state(app);
    // Held across the service call, so the flag and the registration change together when two
    // callers switch at once. on_cancel_shortcut takes no lock.
    std::lock_guard guard(state.cancel_lock);
    if (on == state.cancel_registered) return;
    platform::ShortcutService& service = *state.service;
    if (on) {
      shell::App* handle = &app;
      auto registered = call_service([&] {
        return service.register_shortcut(kCancelShortcut.registration_id(), keys_of(kCancelShortcut),
                                         [handle](platform::KeyState key) { on_cancel_shortcut(*handle, key); });
      });
      if (!registered) {
        log::warn(kTarget, "[hotkey] cancel shortcut register failed: {}", registered.error());
        // The flag stays false, so the next call with on tries again.
        return;
      }
      state.cancel_registered = true;
    } else {
      (void)call_service([&] { return service.unregister_shortcut(kCancelShortcut.registration_id()); });
      state.cancel_registered = false;
    }
  } catch (const std::exception& error) {
    log::error(kTarget, "[hotkey] cancel shortcut: {}", error.what());
  }
}

// The release is ignored, so one press and release cancels once.
void on_cancel_shortcut(shell::App& app, platform::KeyState key) {
  if (key == platform::KeyState::pressed) app.emit("cancel-recording", shell::Json(nullptr));
}

// Refuses, registers, then saves, in that order, so a text that cannot be registered never reaches
// the settings.
HotkeyResult update_hotkey(shell::App& app, const std::string& hotkey) {
  const std::string quoted = "\"" + quoted_input(hotkey) + "\"";
  // Text that does not parse is let through, because register_hotkey refuses it with the more
  // exact message.
  if (auto parsed = parse_hotkey(hotkey)) {
    if (auto warning = hotkey_warning(parsed->modifiers, parsed->key_code)) {
      return {false, std::nullopt, "\"" + quoted_input(shown_shortcut(hotkey)) + "\" can't be used. " + *warning};
    }
  }
  // Read before the registration below replaces it, for the way back if saving fails.
  const std::optional<std::string> previous = get_current_hotkey(app);
  if (auto registered = register_hotkey(app, hotkey); !registered) {
    return {false, std::nullopt, "Could not register " + quoted + ": " + registered.error()};
  }
  if (auto saved = config_set_and_save(config_store_state(app), "dictationKey", hotkey); !saved) {
    // A shortcut that is not saved would silently turn back into the old one at the next start, so
    // the old one comes back now and the user learns why.
    if (previous) {
      if (auto restored = register_hotkey(app, *previous); !restored) {
        log::warn(kTarget, "[hotkey] {} could not be registered again: {}", *previous, restored.error());
      }
    }
    // The folder is what the user can mend (its permissions, its disk), so the text names it.
    const std::string folder = config_store_state(app).path.parent_path().string();
    return {false, std::nullopt, "Could not save " + quoted + " in " + folder + ": " + saved.error()};
  }
  return {true, hotkey, std::nullopt};
}

// Gives the text as it was registered, not a normalised spelling; none when no dictation shortcut
// is in force.
std::optional<std::string> get_current_hotkey(shell::App& app) {
  HotkeyState& state = hotkey_state(app);
  std::lock_guard guard(state.registered_lock);
  if (!state.registered) return std::nullopt;
  return state.registered->shortcut_text;
}

// update_hotkey refuses shortcuts with a warning, but register_saved_or_fallback does not check
// for one, so a shortcut from the settings can be in force and still have a warning to show.
std::optional<std::string> get_hotkey_warning(shell::App& app) {
  HotkeyState& state = hotkey_state(app);
  std::optional<ParsedShortcut> parsed;
  {
    std::lock_guard guard(state.registered_lock);
    if (state.registered) parsed = state.registered->parsed;
  }
  if (!parsed) return std::nullopt;
  return hotkey_warning(parsed->modifiers, parsed->key_code);
}

// The record survives being read; it stays until clear_hotkey_fallback removes it.
std::optional<HotkeyFallback> get_hotkey_fallback(shell::App& app) {
  HotkeyState& state = hotkey_state(app);
  std::lock_guard guard(state.fallback_lock);
  return state.fallback_record;
}

void clear_hotkey_fallback(shell::App& app) {
  HotkeyState& state = hotkey_state(app);
  std::lock_guard guard(state.fallback_lock);
  state.fallback_record.reset();
}

shell::Json hotkey_fallback_json(const HotkeyFallback& record) {
  shell::Json out;
  out["original"] = record.original;
  out["fallback"] = record.fallback;
  return out;
}

// An absent hotkey or error is written as null, so the page finds all three members in either
// case.
shell::Json hotkey_result_json(const HotkeyResult& result) {
  shell::Json out;
  out["success"] = result.success;
  out["hotkey"] = result.hotkey ? shell::Json(*result.hotkey) : shell::Json(nullptr);
  out["error"] = result.error ? shell::Json(*result.error) : shell::Json(nullptr);
  return out;
}

}  // namespace quorel
