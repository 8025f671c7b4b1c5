#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clipboard.h"
#include "platform/keyboard.h"
#include "result.h"
#include "shell/app.h"

// Pasting a transcript into the application that has the keyboard focus: the text goes onto the
// clipboard, Ctrl+V is typed, and the user's earlier clipboard content comes back afterwards.
namespace quorel {

// The latest transcript handed to paste_text, kept for the tray's "Copy Last Transcript". None
// until the first paste that passes the EULA gate; an empty text is a value. Never written to disk.
struct LastTranscript {
  std::mutex lock;
  std::optional<std::string> text;
};
extern LastTranscript LAST_TRANSCRIPT;

// The user's clipboard content, taken before a paste and put back after it: every form its owner
// offered and delivered, each with the type, item size and bytes it came with.
struct ClipboardSnapshot {
  std::vector<platform::ClipboardData> items;
};

// The restore of a paste that has been answered already: it waits in the background until the
// target has had time to read the text. A later paste takes it over before it writes (the clipboard
// then holds our text, and the user's own content is this snapshot); a copy of the last transcript
// drops it. `running` is set while a restore has left the queue and is writing.
struct PendingRestore {
  struct Job {
    std::uint64_t id = 0;
    std::string text;
    ClipboardSnapshot snapshot;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::optional<Job> waiting;
  bool running = false;
  std::uint64_t next_id = 0;
};

// The desktop services a paste uses, and its pending restore. Registered as a managed state on
// first use; tests register their own first.
struct PasteDevices {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Keyboard> keyboard;
  std::shared_ptr<PendingRestore> restore = std::make_shared<PendingRestore>();
};

// The clipboard's error texts, as callers show, log or wrap them.
inline constexpr std::string_view kClipboardNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the "
    "appropriate format.";
std::string clipboard_unknown_error(std::string_view description);

// Why a paste that nobody took fails; the transcript stays on the clipboard for the user.
inline constexpr std::string_view kPasteNotTaken =
    "paste not taken: the focused window did not ask for the text, so it was left on the clipboard to paste by hand";

// The keys that paste in the focused window.
enum class PasteKeystroke { ctrl_v, ctrl_shift_v, ctrl_alt_v };

// Terminal emulators paste with their own keystroke, Ctrl+Shift+V for most and Ctrl+Alt+V for
// urxvt (their Ctrl+V types a control character), known ones by their window class and others by
// their desktop entry; every other window with Ctrl+V.
PasteKeystroke paste_keystroke_for(const platform::FocusedWindow& window);

// Every form the clipboard's owner offers, each read for as long as its data keeps coming, within a
// size bound; a form whose owner stops answering or sending, or that is too large, is left out and
// logged. None when nobody owns the clipboard or no form came.
std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Clipboard& clipboard);

// Offers every form of the snapshot again, exactly as it was read, and nothing else.
Status restore_clipboard(platform::Clipboard& clipboard, ClipboardSnapshot snapshot);

// Makes `text` the clipboard's only content.
Status write_clipboard_text(platform::Clipboard& clipboard, const std::string& text);

// The clipboard's text, up to its first NUL.
Result<std::string> read_clipboard_text(platform::Clipboard& clipboard);

// The devices registered for this application, created on the first call.
PasteDevices& paste_devices(shell::App& app);

// Makes `text` the clipboard's only content, for the tray; a restore still waiting from the last
// paste is dropped, as the user asked for this text. On the main thread it runs there at once.
Status set_clipboard_text(shell::App& app, const std::string& text);

// The keystroke as key events (four for Ctrl+V, six with Shift or Alt). Keys that went down are released
// again, also after a partial injection; the error counts only the keystroke's own events.
Status send_paste_keystroke(platform::Keyboard& keyboard, PasteKeystroke keystroke);

// The IPC command: the EULA gate, the last transcript, snapshot, text onto the clipboard, the
// paste keystroke, then the answer as soon as the focused window's application has asked for the
// text. The snapshot comes back in the background a moment later, when the clipboard still holds
// exactly `text`. When nobody there asked in time, the call fails and the text stays on the
// clipboard. Runs on a task thread; a failure is logged and answered as its error text.
Status paste_text(shell::App& app, const std::string& text);

}  // namespace quorel
