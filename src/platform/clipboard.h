#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/main_thread.h"

namespace quorel::platform {

using Bytes = std::vector<std::uint8_t>;

// Why the clipboard refused a request.
enum class ClipboardFault {
  unavailable,  // nobody owns the clipboard, or the owner does not offer that form
  declined,     // the owner answered the request for that form with nothing
  timed_out,    // no answer in time: a hung owner, or our own main loop busy for too long
  stalled,      // the data began to come, then nothing more came for too long
  too_large,    // more data came than the reader was allowed to keep
  conversion,   // the data arrived but is no text in any encoding we know
  refused,      // the display did not let us take the clipboard
};

struct ClipboardError {
  ClipboardFault fault = ClipboardFault::unavailable;
  std::string cause;
};

template <class T>
using ClipboardResult = tl::expected<T, ClipboardError>;

// One form of the clipboard's content as its owner sent it: the target asked for, the type and
// item size (8, 16 or 32 bits) of the answer, and its bytes. A refused form is one its owner listed
// but answered with nothing (a file manager's cut mark on a copy); offered, it is refused alike.
struct ClipboardData {
  std::string target;
  std::string type;
  int format = 8;
  Bytes bytes;
  bool refused = false;
};

// What we put on the clipboard. The text is offered under every text form (UTF8_STRING, STRING,
// TEXT, COMPOUND_TEXT, text/plain and text/plain;charset=utf-8), each converted as it is asked for;
// every item is offered under its own target with exactly its type, size and bytes.
struct ClipboardOffer {
  std::optional<std::string> text;
  std::vector<ClipboardData> items;
};

// What became of the paste a watch waited for.
enum class PasteFetch {
  fetched,        // the focused window's application asked for the content
  none,           // nobody there asked before the deadline
  owner_changed,  // another program took the clipboard first: whether it was pasted is unknown
};

// The desktop's clipboard (on X11 the CLIPBOARD selection). Every request is answered within a
// bounded time. Reads are made from task threads; a write from the main thread runs at once.
class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // The target names the current owner offers.
  virtual ClipboardResult<std::vector<std::string>> targets() = 0;
  // The owner's data for one target, exactly as sent, an empty form included. It may take as long as
  // data keeps coming: timed out when the owner did not answer within `stall`, stalled when a transfer
  // it began brought nothing for `stall`, too large past `limit` bytes.
  virtual ClipboardResult<ClipboardData> read(const std::string& target, Clock::duration stall, std::size_t limit) = 0;
  // The owner's text as UTF-8, from the best text form it offers; ends at the first NUL.
  virtual ClipboardResult<std::string> read_text() = 0;
  // Makes us the owner with exactly this offer; we keep serving it until another program takes
  // the clipboard, long after this call has returned.
  virtual ClipboardResult<void> write(ClipboardOffer offer) = 0;

  // From now on, notes when the application of the window that has the keyboard focus now asks
  // for the current offer (the paste): any X connection of the window's process counts, as some
  // programs ask over a connection other than their window's. Requests of other programs, such as
  // a clipboard manager that copies every new content, do not count.
  virtual void watch_for_paste() = 0;
  // Waits until such a request has been served, at most until `deadline`.
  virtual PasteFetch wait_for_paste(Clock::time_point deadline) = 0;
};

// The CLIPBOARD selection of the X display the GTK main loop serves; every request to it runs on
// that main thread, reached through `post`.
std::shared_ptr<Clipboard> system_clipboard(PostToMain post);

}  // namespace quorel::platform
