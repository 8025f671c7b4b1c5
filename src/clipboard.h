#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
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

// The desktop services a paste uses. Registered as a managed state on first use; tests register
// their own first.
struct PasteDevices {
  std::shared_ptr<platform::Clipboard> clipboard;
  std::shared_ptr<platform::Keyboard> keyboard;
};

// The user's clipboard content of one kind, taken before a paste and put back after it.
struct ClipboardSnapshot {
  struct Files {
    std::vector<std::string> uris;  // as the clipboard listed them, at least one
  };
  struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> png;  // the PNG file as it was offered; it decodes
  };
  struct Html {
    std::string html;                     // UTF-8
    std::optional<std::string> alt_text;  // the plain text offered beside it
  };
  struct Text {
    std::string text;  // may be empty
  };
  std::variant<Files, Image, Html, Text> content;
  bool secret = false;  // a password manager marked it; it keeps that mark when restored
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

// The first kind the clipboard offers and that can be read: a file list (text/uri-list), a PNG
// image that decodes, HTML that is UTF-8 (with the text beside it), or text. Never fails; none
// when no kind is there or the owner does not answer in time.
std::optional<ClipboardSnapshot> snapshot_clipboard(platform::Clipboard& clipboard);

// Makes the snapshot's kind the clipboard's content again. A file list keeps the text the
// clipboard holds now beside it; its local paths are written back resolved, and missing ones are
// left out (none left: the conversion failure, and nothing is written).
Status restore_clipboard(platform::Clipboard& clipboard, ClipboardSnapshot snapshot);

// Makes `text` the clipboard's only content.
Status write_clipboard_text(platform::Clipboard& clipboard, const std::string& text);

// The clipboard's text, up to its first NUL.
Result<std::string> read_clipboard_text(platform::Clipboard& clipboard);

// The URIs of a text/uri-list: one per line, comment lines and empty lines skipped.
std::vector<std::string> parse_uri_list(std::string_view list);

// Width and height of a PNG file that decodes completely, or why it does not.
Result<std::pair<std::uint32_t, std::uint32_t>> png_dimensions(std::span<const std::uint8_t> png);

// The devices registered for this application, created on the first call.
PasteDevices& paste_devices(shell::App& app);

// Makes `text` the clipboard's only content; for paste_text and the tray. On the main thread it
// runs there at once.
Status set_clipboard_text(shell::App& app, const std::string& text);

// Ctrl+V as four key events. Keys that went down are released again, also after a partial
// injection; the error counts only the four.
Status send_ctrl_v(platform::Keyboard& keyboard);

// The IPC command: the EULA gate, the last transcript, snapshot, text onto the clipboard, Ctrl+V,
// and the snapshot back when the clipboard still holds exactly `text`. Runs on a worker thread
// and takes at least 340 ms; a failure is logged and answered as its error text.
Status paste_text(shell::App& app, const std::string& text);

}  // namespace quorel
