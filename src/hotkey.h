#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shortcuts.h"
#include "result.h"
#include "shell/app.h"

// The global shortcuts: the dictation shortcut the user chooses, told to the page on every press
// and on long holds, and the Escape key that cancels a recording while one runs.
namespace quorel {

// Modifier bits of a parsed shortcut.
inline constexpr std::uint32_t kModAlt = 0x1;
inline constexpr std::uint32_t kModCtrl = 0x8;
inline constexpr std::uint32_t kModWinWord = 0x40;  // as read from a word; never left in a parsed shortcut
inline constexpr std::uint32_t kModShift = 0x200;
inline constexpr std::uint32_t kModWin = 0x2000;

// Key codes of the main key, numbered as the W3C KeyboardEvent.code values are in the shortcut
// texts' numbering.
inline constexpr std::uint8_t kKeyBackquote = 0;
inline constexpr std::uint8_t kKeyEscape = 114;

struct ParsedShortcut {
  std::uint32_t modifiers = 0;
  std::uint8_t key_code = 0;

  // The identity the shortcut service registers it under; equal shortcuts share it.
  constexpr std::uint32_t registration_id() const { return (modifiers << 16) | key_code; }

  bool operator==(const ParsedShortcut&) const = default;
};

// Reads texts such as "Ctrl+Shift+Space", "f8" or the backquote alone; none when the text is not
// a shortcut. Texts differing only in case, order or repetition of modifiers parse equal.
std::optional<ParsedShortcut> parse_hotkey(std::string_view text);

// The key word of a shortcut text ("A", "F8", "PageUp", "Esc"), any ASCII case.
std::optional<std::uint8_t> parse_code(std::string_view word);

// Why the combination would be a poor global shortcut, or none when it is fine.
std::optional<std::string> hotkey_warning(std::uint32_t modifiers, std::uint8_t key_code);

// The W3C code name of a key code ("KeyA", "Digit1", "ArrowUp", "Backquote"); "Unidentified" for
// a code the texts never produce.
std::string key_code_name(std::uint8_t key_code);

struct RegisteredHotkey {
  std::string shortcut_text;  // exactly as registered, untrimmed
  ParsedShortcut parsed;
};

// The saved shortcut that failed at start and the one registered in its place.
struct HotkeyFallback {
  std::string original;
  std::string fallback;
};

struct HotkeyResult {
  bool success = false;
  std::optional<std::string> hotkey;
  std::optional<std::string> error;
};

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

// One per application. Each part has its own lock, held only to read or write it, never while
// registering, sending window requests or emitting.
struct HotkeyState {
  explicit HotkeyState(std::shared_ptr<platform::ShortcutService> service,
                       MonotonicClock now = [] { return std::chrono::steady_clock::now(); });

  const std::shared_ptr<platform::ShortcutService> service;
  const MonotonicClock now;  // times how long the dictation shortcut was held

  std::mutex registered_lock;
  std::optional<RegisteredHotkey> registered;

  std::mutex fallback_lock;
  std::optional<HotkeyFallback> fallback_record;

  std::mutex pressed_lock;
  std::optional<std::chrono::steady_clock::time_point> pressed_at;

  // Held across the cancel shortcut's registration and unregistration.
  std::mutex cancel_lock;
  bool cancel_registered = false;
};

// The desktop's shortcut service, installed by `run` before setup (unit tests install a fake).
struct ShortcutPlugin {
  std::shared_ptr<platform::ShortcutService> service;
};

// Registers an empty HotkeyState on the installed ShortcutPlugin; fails when none is installed.
Status manage_hotkey_state(shell::App& app);

// Throws shell::StateNotManaged when setup has not registered it.
HotkeyState& hotkey_state(shell::App& app);

// Registers `text` as the dictation shortcut, in place of the one registered now.
Status register_hotkey(shell::App& app, const std::string& text);

void on_dictation_shortcut(shell::App& app, const std::string& text, platform::KeyState state);

// At start: the saved "dictationKey", else the first of the backquote, "F8", "F9" and
// "Ctrl+Shift+Space" that registers.
Status register_saved_or_fallback(shell::App& app);

// Grabs Escape while a recording can be cancelled and lets it go afterwards; repeated calls with the
// same value do nothing. Failures are logged.
void set_cancel_shortcut(shell::App& app, bool on);

void on_cancel_shortcut(shell::App& app, platform::KeyState state);

// The commands' logic.
HotkeyResult update_hotkey(shell::App& app, const std::string& hotkey);
std::optional<std::string> get_current_hotkey(shell::App& app);
std::optional<std::string> get_hotkey_warning(shell::App& app);
std::optional<HotkeyFallback> get_hotkey_fallback(shell::App& app);
void clear_hotkey_fallback(shell::App& app);

// {"original", "fallback"} and {"success", "hotkey", "error"}, in that order.
shell::Json hotkey_fallback_json(const HotkeyFallback& record);
shell::Json hotkey_result_json(const HotkeyResult& result);

}  // namespace quorel
