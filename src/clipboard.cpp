#include "clipboard.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <functional>
#include <set>
#include <span>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "eula.h"
#include "log.h"

namespace quorel {

LastTranscript LAST_TRANSCRIPT;

namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::ClipboardFault;

constexpr std::string_view kLogTarget = "quorel_lib::clipboard";

// The target needs a moment to see the new clipboard owner before the keys arrive.
constexpr auto kBeforeKeystroke = 40ms;
// Applications paste asynchronously and may ask for several forms: after the first request they
// get this long before the clipboard changes again.
constexpr auto kAfterFetch = 300ms;
// With Shift still held from a shortcut such as Ctrl+Shift+Space the target ignores Ctrl+V; users
// let go within this, and after it the keys go anyway.
constexpr auto kKeysHeldLimit = 2s;
// The latest the focused application may ask for the pasted text, from the keystroke on. LibreOffice
// on its own X11 backend asked up to 0.7 s late on a machine loaded five times over (its first paste
// after start the latest), and busy programs take seconds; one that never asks (xterm types ^V,
// emacs scrolls) makes the paste fail after this long.
constexpr auto kFetchLimit = 6s;
// The snapshot's bounds: an owner that sends nothing for this long has stopped, and the bytes it may
// hold. Owners that render forms on demand (an image in a dozen formats) are asked for all of them.
constexpr auto kSnapshotStall = 3s;
constexpr std::size_t kSnapshotBytes = 256u << 20;
// A restore that is writing reads the clipboard once and writes it once, each bounded well within this.
constexpr auto kRestoreLimit = 10s;

// Targets that describe the selection or ask the owner to act instead of carrying its content, and
// GTK's text-buffer target, whose bytes are an address inside the owner's own memory.
constexpr std::array<std::string_view, 8> kNotContent = {"TARGETS",         "TIMESTAMP",      "MULTIPLE",
                                                         "SAVE_TARGETS",    "DELETE",         "INSERT_SELECTION",
                                                         "INSERT_PROPERTY", "GTK_TEXT_BUFFER_CONTENTS"};

// Terminal emulators by their WM_CLASS class or instance name, in lower case, with the keystroke
// that pastes the clipboard in them: Debian's terminals and a few more. urxvt's Ctrl+Shift starts its
// code-point input instead. xterm and mlterm have no keystroke for the clipboard (their Ctrl+V and
// Ctrl+Shift+V both type ^V, Shift+Insert pastes the primary selection); they get what other
// windows get.
constexpr std::pair<std::string_view, PasteKeystroke> kTerminals[] = {
    {"gnome-terminal", PasteKeystroke::ctrl_shift_v},  {"gnome-terminal-server", PasteKeystroke::ctrl_shift_v},
    {"kgx", PasteKeystroke::ctrl_shift_v},             {"org.gnome.console", PasteKeystroke::ctrl_shift_v},
    {"konsole", PasteKeystroke::ctrl_shift_v},         {"yakuake", PasteKeystroke::ctrl_shift_v},
    {"xfce4-terminal", PasteKeystroke::ctrl_shift_v},  {"qterminal", PasteKeystroke::ctrl_shift_v},
    {"lxterminal", PasteKeystroke::ctrl_shift_v},      {"mate-terminal", PasteKeystroke::ctrl_shift_v},
    {"tilix", PasteKeystroke::ctrl_shift_v},           {"terminator", PasteKeystroke::ctrl_shift_v},
    {"alacritty", PasteKeystroke::ctrl_shift_v},       {"kitty", PasteKeystroke::ctrl_shift_v},
    {"wezterm", PasteKeystroke::ctrl_shift_v},         {"org.wezfurlong.wezterm", PasteKeystroke::ctrl_shift_v},
    {"st", PasteKeystroke::ctrl_shift_v},              {"st-256color", PasteKeystroke::ctrl_shift_v},
    {"stterm", PasteKeystroke::ctrl_shift_v},          {"terminology", PasteKeystroke::ctrl_shift_v},
    {"sakura", PasteKeystroke::ctrl_shift_v},          {"guake", PasteKeystroke::ctrl_shift_v},
    {"tilda", PasteKeystroke::ctrl_shift_v},           {"cool-retro-term", PasteKeystroke::ctrl_shift_v},
    {"deepin-terminal", PasteKeystroke::ctrl_shift_v}, {"zutty", PasteKeystroke::ctrl_shift_v},
    {"urxvt", PasteKeystroke::ctrl_alt_v},             {"rxvt", PasteKeystroke::ctrl_alt_v},
    {"xterm", PasteKeystroke::ctrl_v},                 {"uxterm", PasteKeystroke::ctrl_v},
    {"mlterm", PasteKeystroke::ctrl_v},
};

std::string restore_error(const platform::ClipboardError& error) {
  switch (error.fault) {
    case ClipboardFault::timed_out:
      return std::string(kClipboardOccupied);
    case ClipboardFault::conversion:
      return std::string(kClipboardConversionFailure);
    default:
      return clipboard_unknown_error(error.cause);
  }
}

// Sends the keystroke once the user has let go of every key; answers when it went in.
Result<Clock::time_point> press_paste_keys(PasteDevices& devices) {
  std::this_thread::sleep_until(Clock::now() + kBeforeKeystroke);
  devices.keyboard->wait_for_keys_released(Clock::now() + kKeysHeldLimit);
  const PasteKeystroke keystroke = paste_keystroke_for(devices.keyboard->focused_window());
  devices.clipboard->watch_for_paste();
  const auto pressed = Clock::now();
  if (auto sent = send_paste_keystroke(*devices.keyboard, keystroke); !sent) return fail("paste keystroke: " + sent.error());
  return pressed;
}

// The snapshot comes back only while the clipboard still holds exactly the pasted text: anything
// else there now is somebody's newer content.
void restore_if_unchanged(platform::Clipboard& clipboard, const std::string& text, ClipboardSnapshot snapshot) {
  auto current = read_clipboard_text(clipboard);
  if (current && *current == text) (void)restore_clipboard(clipboard, std::move(snapshot));
}

// The restore still waiting from an earlier paste, taken out of the queue; one that is writing now
// is waited for until `deadline` first.
std::optional<PendingRestore::Job> take_waiting(PendingRestore& pending, Clock::time_point deadline) {
  std::unique_lock held(pending.lock);
  pending.changed.wait_until(held, deadline, [&] { return !pending.running; });
  auto job = std::exchange(pending.waiting, std::nullopt);
  pending.changed.notify_all();
  return job;
}

// What this paste brings back afterwards. While the clipboard still holds the text of a paste whose
// restore has not run yet, the user's own content is that restore's snapshot, not our text.
std::optional<ClipboardSnapshot> user_content(platform::Clipboard& clipboard, PendingRestore& pending) {
  if (auto job = take_waiting(pending, Clock::now() + kRestoreLimit)) {
    auto current = read_clipboard_text(clipboard);
    if (current && *current == job->text) return std::move(job->snapshot);
  }
  return snapshot_clipboard(clipboard);
}

// Queues the snapshot's return at `due` on a task thread, unless a later paste or a copy takes it
// out of the queue first.
void restore_later(shell::App& app, const PasteDevices& devices, const std::string& text, ClipboardSnapshot snapshot,
                   Clock::time_point due) {
  auto pending = devices.restore;
  auto clipboard = devices.clipboard;
  std::uint64_t id = 0;
  {
    std::lock_guard held(pending->lock);
    id = ++pending->next_id;
    pending->waiting = PendingRestore::Job{id, text, std::move(snapshot)};
  }
  app.runtime().spawn([pending, clipboard, id, due] {
    std::unique_lock held(pending->lock);
    auto gone = [&] { return !pending->waiting || pending->waiting->id != id; };
    pending->changed.wait_until(held, due, gone);
    if (gone()) return;
    PendingRestore::Job job = std::move(*pending->waiting);
    pending->waiting.reset();
    pending->running = true;
    held.unlock();
    struct Done {
      PendingRestore& pending;
      ~Done() {
        std::lock_guard again(pending.lock);
        pending.running = false;
        pending.changed.notify_all();
      }
    } done{*pending};
    restore_if_unchanged(*clipboard, job.text, std::move(job.snapshot));
  });
}

Status paste_steps(shell::App& app, const std::string& text) {
  if (auto gate = require_eula(); !gate) return fail(gate.error());
  {
    std::lock_guard held(LAST_TRANSCRIPT.lock);
    LAST_TRANSCRIPT.text = text;
  }
  PasteDevices& devices = paste_devices(app);
  platform::Clipboard& clipboard = *devices.clipboard;

  auto snapshot = user_content(clipboard, *devices.restore);
  if (auto copied = write_clipboard_text(clipboard, text); !copied) return fail("copy: " + copied.error());
  auto pressed = press_paste_keys(devices);
  if (!pressed) return fail(pressed.error());
  if (clipboard.wait_for_paste(*pressed + kFetchLimit) == platform::PasteFetch::none) return fail(std::string(kPasteNotTaken));
  // Putting the old content back before the target has read every form it wants would paste that;
  // the answer need not wait for it.
  if (snapshot) restore_later(app, devices, text, std::move(*snapshot), Clock::now() + kAfterFetch);
  return {};
}

}  // namespace

std::string clipboard_unknown_error(std::string_view description) {
  return fmt::format("Unknown error while interacting with the clipboard: {}", description);
}

PasteKeystroke paste_keystroke_for(const platform::FocusedWindow& window) {
  // The class name first: mlterm's instance name is "xterm".
  for (auto name = window.window_class.rbegin(); name != window.window_class.rend(); ++name) {
    std::string lower = *name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto& [terminal, keystroke] : kTerminals) {
      if (lower == terminal) return keystroke;
    }
  }
  // Nearly every terminal takes Ctrl+Shift+V, where their Ctrl+V types a control character.
  return window.terminal ? PasteKeystroke::ctrl_shift_v : PasteKeystroke::ctrl_v;
}

std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Clipboard& clipboard) {
  auto targets = clipboard.targets();
  if (!targets) return std::nullopt;
  ClipboardSnapshot snapshot;
  std::size_t kept_bytes = 0;
  bool hung = false;  // an owner that answers nothing any more is not asked again: it would only add waits
  std::set<std::string> asked;
  for (const std::string& target : *targets) {
    if (!asked.insert(target).second || std::find(kNotContent.begin(), kNotContent.end(), target) != kNotContent.end()) continue;
    if (hung) {
      log::warn(kLogTarget, "[paste] the clipboard's {} is left out: its owner did not answer in time", target);
      continue;
    }
    auto data = clipboard.read(target, kSnapshotStall, kSnapshotBytes - kept_bytes);
    if (!data) {
      switch (data.error().fault) {
        case ClipboardFault::timed_out:
          // An owner that still lists its forms only left this one unanswered.
          hung = !clipboard.targets();
          log::warn(kLogTarget, "[paste] the clipboard's {} is left out: its owner did not answer in time", target);
          break;
        case ClipboardFault::stalled:
          log::warn(kLogTarget, "[paste] the clipboard's {} is left out: its owner stopped sending it", target);
          break;
        case ClipboardFault::too_large:
          log::warn(kLogTarget, "[paste] the clipboard's {} is left out: it is larger than the {} bytes the snapshot holds",
                    target, kSnapshotBytes);
          break;
        case ClipboardFault::declined:
          snapshot.items.push_back({target, target, 8, {}, true});
          break;
        default:
          break;
      }
      continue;
    }
    kept_bytes += data->bytes.size();
    data->target = target;
    snapshot.items.push_back(std::move(*data));
  }
  // Forms that were all refused hold nothing worth bringing back.
  if (std::none_of(snapshot.items.begin(), snapshot.items.end(), [](const auto& item) { return !item.refused; })) {
    return std::nullopt;
  }
  return snapshot;
}

Status restore_clipboard(platform::Clipboard& clipboard, ClipboardSnapshot snapshot) {
  if (auto written = clipboard.write(platform::ClipboardOffer{std::nullopt, std::move(snapshot.items)}); !written) {
    return fail(restore_error(written.error()));
  }
  return {};
}

Status write_clipboard_text(platform::Clipboard& clipboard, const std::string& text) {
  auto written = clipboard.write(platform::ClipboardOffer{text, {}});
  if (written) return {};
  if (written.error().fault == ClipboardFault::timed_out) return fail(std::string(kClipboardOccupied));
  return fail(clipboard_unknown_error("Could not place the specified text to the clipboard"));
}

Result<std::string> read_clipboard_text(platform::Clipboard& clipboard) {
  auto text = clipboard.read_text();
  if (text) return std::move(*text);
  if (text.error().fault == ClipboardFault::conversion) return fail(std::string(kClipboardConversionFailure));
  return fail(std::string(kClipboardNotAvailable));
}

PasteDevices& paste_devices(shell::App& app) {
  static std::mutex creating;
  std::lock_guard held(creating);
  try {
    return app.state<PasteDevices>();
  } catch (const shell::StateNotManaged&) {
    // First use: the desktop's own devices.
  }
  shell::App* owner = &app;  // the application outlives its managed states
  platform::PostToMain post = [owner](std::function<void()> work) { owner->run_on_main(std::move(work)); };
  auto devices = std::make_shared<PasteDevices>(PasteDevices{platform::system_clipboard(post), platform::system_keyboard(post)});
  app.manage(devices);
  return *devices;
}

Status set_clipboard_text(shell::App& app, const std::string& text) {
  PasteDevices& devices = paste_devices(app);
  // The tray calls this on the main thread, which a restore that is writing needs: nothing is waited for.
  (void)take_waiting(*devices.restore, Clock::now());
  return write_clipboard_text(*devices.clipboard, text);
}

Status send_paste_keystroke(platform::Keyboard& keyboard, PasteKeystroke keystroke) {
  using platform::Key;
  static constexpr platform::KeyEvent kCtrlV[] = {{Key::control, true}, {Key::v, true}, {Key::v, false}, {Key::control, false}};
  static constexpr platform::KeyEvent kCtrlShiftV[] = {{Key::control, true}, {Key::shift, true}, {Key::v, true},
                                                       {Key::v, false},       {Key::shift, false}, {Key::control, false}};
  static constexpr platform::KeyEvent kCtrlAltV[] = {{Key::control, true}, {Key::alt, true},   {Key::v, true},
                                                     {Key::v, false},       {Key::alt, false}, {Key::control, false}};
  std::span<const platform::KeyEvent> events = kCtrlV;
  if (keystroke == PasteKeystroke::ctrl_shift_v) events = kCtrlShiftV;
  if (keystroke == PasteKeystroke::ctrl_alt_v) events = kCtrlAltV;
  const std::size_t sent = std::min(keyboard.inject(events), events.size());
  if (sent == events.size()) return {};
  // Release in reverse order whatever went down and did not come up again.
  std::vector<platform::KeyEvent> releases;
  for (std::size_t i = sent; i-- > 0;) {
    const auto& event = events[i];
    const bool released = std::any_of(events.begin() + static_cast<std::ptrdiff_t>(i) + 1, events.begin() + static_cast<std::ptrdiff_t>(sent),
                                      [&](const platform::KeyEvent& later) { return later.key == event.key && !later.down; });
    if (event.down && !released) releases.push_back({event.key, false});
  }
  if (!releases.empty()) keyboard.inject(releases);
  return fail(fmt::format("SendInput injected {}/{} events (blocked by UIPI or another hook?)", sent, events.size()));
}

Status paste_text(shell::App& app, const std::string& text) {
  Status done = paste_steps(app, text);
  if (!done) log::error(kLogTarget, "[paste] {}", done.error());
  return done;
}

}  // namespace quorel
