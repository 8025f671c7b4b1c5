#include "platform/clipboard.h"

#include <gtk/gtk.h>
// After GTK: Xlib's macros (Status, None) would rename words in its headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <gdk/gdkx.h>
#undef Status
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>

#include "platform/glib_ptr.h"
#include "platform/x11_keys.h"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// How long a request may wait for the main loop to take it up.
constexpr auto kMainLimit = 1s;
// A live owner lists its targets at once; one that does not within this is taken as hung.
constexpr auto kTargetsLimit = 1s;
// Text may be large and come in increments (INCR), and some owners render it on demand.
constexpr auto kTextLimit = 3s;

// GTK's info numbers for our offer: every text form shares one, each further item has its own.
constexpr guint kTextInfo = 0;
constexpr guint kFirstItemInfo = 1;

// Text forms in the order we prefer to read them.
constexpr const char* kTextTargets[] = {"UTF8_STRING", "text/plain;charset=utf-8", "COMPOUND_TEXT", "TEXT", "STRING",
                                        "text/plain"};

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;
struct TargetListUnref {
  void operator()(GtkTargetList* list) const { gtk_target_list_unref(list); }
};

class TargetTable {
 public:
  explicit TargetTable(GtkTargetList* list) : entries_(gtk_target_table_new_from_list(list, &count_)) {}
  ~TargetTable() { gtk_target_table_free(entries_, count_); }
  TargetTable(const TargetTable&) = delete;
  TargetTable& operator=(const TargetTable&) = delete;
  GtkTargetEntry* entries() const { return entries_; }
  int count() const { return count_; }

 private:
  int count_ = 0;
  GtkTargetEntry* entries_;
};

tl::unexpected<ClipboardError> failure(ClipboardFault fault, std::string cause) {
  return tl::unexpected(ClipboardError{fault, std::move(cause)});
}

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

GtkClipboard* x_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  return display == nullptr ? nullptr : gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

std::string atom_name(GdkAtom atom) {
  GText name(gdk_atom_name(atom));
  return name ? std::string(name.get()) : std::string();
}

GdkDisplay* x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display != nullptr && GDK_IS_X11_DISPLAY(display) ? display : nullptr;
}

// An X client as the X-Resource extension names it: its connection (resource base) and, for a
// client on this machine, its process.
struct ClientId {
  std::optional<XID> connection;
  std::optional<pid_t> process;
};

// The client that created `window`; empty when the server cannot say. Main thread.
ClientId client_of(GdkDisplay* display, Window window) {
  ClientId id;
  if (window == 0) return id;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int event_base = 0, error_base = 0;
  if (!XResQueryExtension(x, &event_base, &error_base)) return id;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_XID_MASK | XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  gdk_x11_display_error_trap_push(display);
  const bool asked = XResQueryClientIds(x, 1, &spec, &count, &values) == Success;
  const bool refused = gdk_x11_display_error_trap_pop(display) != 0;
  if (asked && !refused) {
    for (long i = 0; i < count; ++i) {
      if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_XID) id.connection = values[i].spec.client;
      if (const pid_t pid = XResGetClientPid(&values[i]); pid > 0) id.process = pid;
    }
  }
  if (asked) XResClientIdsDestroy(count, values);
  return id;
}

// The process that _NET_WM_PID names on `window` or its nearest ancestor that has one, unless its
// WM_CLIENT_MACHINE names another machine, where the number means nothing here. Main thread, inside
// an error trap.
std::optional<pid_t> window_process(Display* x, Window window) {
  const Atom net_wm_pid = XInternAtom(x, "_NET_WM_PID", False);
  const Window root = DefaultRootWindow(x);
  for (int depth = 0; window != 0 && window != root && depth < 16; ++depth, window = parent_window(x, window)) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(x, window, net_wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success) {
      return std::nullopt;
    }
    std::unique_ptr<unsigned char, int (*)(void*)> held(data, XFree);
    if (type != XA_CARDINAL || format != 32 || count != 1) continue;
    const auto pid = static_cast<pid_t>(*reinterpret_cast<const unsigned long*>(data));
    XTextProperty machine{};
    if (XGetWMClientMachine(x, window, &machine) != 0 && machine.value != nullptr) {
      const std::string named(reinterpret_cast<const char*>(machine.value), machine.nitems);
      XFree(machine.value);
      char host[256] = {};
      if (gethostname(host, sizeof host - 1) != 0 || named != host) return std::nullopt;
    }
    return pid > 0 ? std::optional<pid_t>(pid) : std::nullopt;
  }
  return std::nullopt;
}

// Whose requests count as the paste: any connection of the focused window's application, or
// anybody's when the server cannot tell us who asks.
struct Watch {
  std::uint64_t offer = 0;
  bool anybody = false;
  std::optional<XID> focused_connection;
  std::vector<pid_t> focused_processes;  // the window creator's and the one the window names
  ClientId own;                          // requests from our own process reach us without the server

  bool counts(const ClientId& requester) const {
    if (anybody) return true;
    if (focused_connection && requester.connection == focused_connection) return true;
    // A requester whose process the server does not know (a remote client) counts by its connection only.
    return requester.process && std::find(focused_processes.begin(), focused_processes.end(), *requester.process) !=
                                    focused_processes.end();
  }
};

// What the backend and the offers it serves share. The paste watch is guarded by `lock`;
// `self_reading` is touched on the main thread only.
struct Shared {
  std::mutex lock;
  std::condition_variable fetched_changed;
  std::uint64_t generation = 0;  // of the offer we serve now
  std::uint64_t lost = 0;        // the latest offer another owner took over from
  std::optional<Watch> watch;    // the offer whose paste we wait for, and who may fetch it
  bool fetched = false;
  bool owner_changed = false;
  bool self_reading = false;  // our own conversions run synchronously through the local owner

  std::uint64_t begin_offer() {
    std::lock_guard held(lock);
    watch.reset();
    return ++generation;
  }
  // Called as an offer is served. Main thread.
  void note_fetch(std::uint64_t offer) {
    if (self_reading) return;
    std::optional<Watch> watching;
    {
      std::lock_guard held(lock);
      if (!watch || watch->offer != offer) return;
      watching = watch;
    }
    if (!watching->counts(requesting_client(watching->own))) return;
    {
      std::lock_guard held(lock);
      if (!watch || watch->offer != offer) return;
      fetched = true;
    }
    fetched_changed.notify_all();
  }
  // Called when another owner takes over from an offer. Main thread.
  void note_lost(std::uint64_t offer) {
    {
      std::lock_guard held(lock);
      lost = std::max(lost, offer);
      if (!watch || watch->offer != offer) return;
      owner_changed = true;
    }
    fetched_changed.notify_all();
  }

 private:
  // The client whose request is being served now: the requestor of the X event GTK is handling,
  // or our own process when the request came from inside it.
  static ClientId requesting_client(const ClientId& own) {
    GdkDisplay* display = x11_display();
    if (display == nullptr) return {};
    std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gtk_get_current_event(), gdk_event_free);
    if (!event || event->type != GDK_SELECTION_REQUEST) return own;
    if (event->selection.requestor == nullptr) return {};
    return client_of(display, gdk_x11_window_get_xid(event->selection.requestor));
  }
};

// Who may take the paste: the application of the window that has the keyboard focus now. Main thread.
Watch watch_focus(std::uint64_t offer) {
  Watch watch{offer, true, std::nullopt, {}, {}};
  GdkDisplay* display = x11_display();
  if (display == nullptr) return watch;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  GdkWindow* leader = gdk_display_get_default_group(display);
  watch.own = leader != nullptr ? client_of(display, gdk_x11_window_get_xid(leader)) : ClientId{};
  watch.own.process = getpid();
  gdk_x11_display_error_trap_push(display);
  const Window focus = focused_window(x);
  const std::optional<pid_t> named = focus == 0 ? std::nullopt : window_process(x, focus);
  gdk_x11_display_error_trap_pop_ignored(display);
  // Keys that go nowhere are taken by nobody.
  if (focus == 0) {
    watch.anybody = false;
    return watch;
  }
  const ClientId creator = client_of(display, focus);
  // A window whose client the server does not name leaves us counting every request, as without
  // the extension.
  if (!creator.connection) return watch;
  watch.anybody = false;
  watch.focused_connection = creator.connection;
  if (creator.process) watch.focused_processes.push_back(*creator.process);
  if (named && named != creator.process) watch.focused_processes.push_back(*named);
  return watch;
}

// One offer as GTK serves it; GTK owns it from a successful set until it calls `forget`.
struct Served {
  ClipboardOffer offer;
  std::uint64_t generation = 0;
  std::shared_ptr<Shared> shared;
};

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* served = static_cast<Served*>(user);
  static const guchar nothing = 0;
  if (info == kTextInfo) {
    if (!served->offer.text) return;
    const std::string& text = *served->offer.text;
    gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
  } else {
    const std::size_t index = info - kFirstItemInfo;
    if (index >= served->offer.items.size()) return;
    const ClipboardData& item = served->offer.items[index];
    if (item.refused) return;  // GTK then answers with nothing, as the form's owner did
    gtk_selection_data_set(data, gdk_atom_intern(item.type.c_str(), FALSE), item.format,
                           item.bytes.empty() ? &nothing : item.bytes.data(), static_cast<gint>(item.bytes.size()));
  }
  served->shared->note_fetch(served->generation);
}

void forget(GtkClipboard*, gpointer user) {
  std::unique_ptr<Served> served(static_cast<Served*>(user));
  served->shared->note_lost(served->generation);
}

ClipboardResult<void> write_now(const std::shared_ptr<Shared>& shared, ClipboardOffer offer) {
  GtkClipboard* clipboard = x_clipboard();
  if (clipboard == nullptr) return failure(ClipboardFault::refused, "no display");
  constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<gint>::max());
  if (offer.text && offer.text->size() > limit) return failure(ClipboardFault::refused, "the text is too large");
  for (const auto& item : offer.items) {
    if (item.bytes.size() > limit) return failure(ClipboardFault::refused, "the data is too large");
  }
  std::unique_ptr<GtkTargetList, TargetListUnref> list(gtk_target_list_new(nullptr, 0));
  if (offer.text) gtk_target_list_add_text_targets(list.get(), kTextInfo);
  for (std::size_t i = 0; i < offer.items.size(); ++i) {
    gtk_target_list_add(list.get(), gdk_atom_intern(offer.items[i].target.c_str(), FALSE), 0,
                        static_cast<guint>(kFirstItemInfo + i));
  }
  const TargetTable table(list.get());
  if (table.count() == 0) return failure(ClipboardFault::refused, "nothing to offer");
  auto served = std::make_unique<Served>(Served{std::move(offer), shared->begin_offer(), shared});
  if (!gtk_clipboard_set_with_data(clipboard, table.entries(), static_cast<guint>(table.count()), serve, forget,
                                   served.get())) {
    return failure(ClipboardFault::refused, "the display did not give us the clipboard");
  }
  served.release();  // GTK calls `forget` once another owner takes over
  // A clipboard manager, when one runs, keeps the content after the program ends.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  return {};
}

ClipboardResult<std::vector<std::string>> targets_from(GtkSelectionData* data) {
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (!gtk_selection_data_get_targets(data, &atoms, &count)) {
    return failure(ClipboardFault::unavailable, "the clipboard is empty");
  }
  std::unique_ptr<GdkAtom, GFree> owned(atoms);
  std::vector<std::string> names;
  for (gint i = 0; i < count; ++i) names.push_back(atom_name(atoms[i]));
  return names;
}

ClipboardResult<std::string> text_from(GtkSelectionData* data) {
  const gint length = gtk_selection_data_get_length(data);
  if (length < 0) return failure(ClipboardFault::unavailable, "the owner refused that form");
  if (length == 0) return std::string();
  const auto* raw = reinterpret_cast<const char*>(gtk_selection_data_get_data(data));
  if (atom_name(gtk_selection_data_get_data_type(data)) == "UTF8_STRING") {
    // Taken as sent: GTK's own conversion would drop an empty text and normalise nothing else.
    const std::size_t end = std::find(raw, raw + length, '\0') - raw;
    GText valid(g_utf8_make_valid(raw, static_cast<gssize>(end)));
    return std::string(valid.get());
  }
  GText text(reinterpret_cast<gchar*>(gtk_selection_data_get_text(data)));
  if (!text) return failure(ClipboardFault::conversion, "the text could not be converted to UTF-8");
  return std::string(text.get());
}

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Waits for the next event that `wanted` accepts, dropping the others, at most until `deadline`.
bool next_event(Display* x, Clock::time_point deadline, const std::function<bool(const XEvent&)>& wanted, XEvent& event) {
  for (;;) {
    while (XPending(x) > 0) {
      XNextEvent(x, &event);
      if (wanted(event)) return true;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd connection{ConnectionNumber(x), POLLIN, 0};
    if (poll(&connection, 1, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) return false;
  }
}

// One property's value, removed from the window as it is read; none when the window has no such property.
struct PropertyValue {
  Atom type = None;
  int format = 8;
  Bytes bytes;
};

std::optional<PropertyValue> take_property(Display* x, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units: this asks for all of it (a request is far smaller) in one reply.
  if (XGetWindowProperty(x, window, property, 0, 0x1FFFFFFF, True, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return std::nullopt;
  }
  std::unique_ptr<unsigned char, int (*)(void*)> held(data, XFree);
  if (type == None) return std::nullopt;
  // Xlib hands 16- and 32-bit items over as shorts and longs; GTK serves them back in that form.
  const std::size_t item = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  PropertyValue value{type, format, {}};
  if (data != nullptr) value.bytes.assign(data, data + count * item);
  return value;
}

// Reads one target of the CLIPBOARD selection over an X connection of its own on the calling
// thread, so that a large transfer (INCR) is seen chunk by chunk: it may take as long as data keeps
// coming, and is given up when nothing came for `stall`.
ClipboardResult<ClipboardData> read_selection(const std::string& target, Clock::duration stall, std::size_t limit) {
  std::unique_ptr<Display, DisplayClose> owned(XOpenDisplay(nullptr));
  if (!owned) return failure(ClipboardFault::unavailable, "cannot open the X display");
  Display* x = owned.get();
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(x, window, PropertyChangeMask);
  const Atom into = XInternAtom(x, "QUOREL_SELECTION", False);
  const Atom incr = XInternAtom(x, "INCR", False);
  XConvertSelection(x, XInternAtom(x, "CLIPBOARD", False), XInternAtom(x, target.c_str(), False), into, window, CurrentTime);
  XFlush(x);

  XEvent event{};
  auto answered = [window](const XEvent& e) { return e.type == SelectionNotify && e.xselection.requestor == window; };
  if (!next_event(x, Clock::now() + stall, answered, event)) {
    return failure(ClipboardFault::timed_out, "the clipboard's owner did not answer in time");
  }
  if (event.xselection.property == None) return failure(ClipboardFault::declined, "the owner refused that form");
  auto value = take_property(x, window, into);
  if (!value) return failure(ClipboardFault::unavailable, "the owner sent nothing");
  if (value->type == incr) {
    // Deleting the INCR property asked for the first chunk; each chunk read asks for the next, and
    // an empty one ends the transfer.
    value->bytes.clear();
    auto chunk_arrived = [window, into](const XEvent& e) {
      return e.type == PropertyNotify && e.xproperty.window == window && e.xproperty.atom == into &&
             e.xproperty.state == PropertyNewValue;
    };
    for (bool first = true;; first = false) {
      if (!next_event(x, Clock::now() + stall, chunk_arrived, event)) {
        return failure(ClipboardFault::stalled, "the clipboard's owner stopped sending");
      }
      auto chunk = take_property(x, window, into);
      if (!chunk) continue;
      if (first) {
        value->type = chunk->type;
        value->format = chunk->format;
      }
      if (chunk->bytes.empty()) break;
      if (chunk->bytes.size() > limit - value->bytes.size()) {
        return failure(ClipboardFault::too_large, "the data is larger than allowed");
      }
      value->bytes.insert(value->bytes.end(), chunk->bytes.begin(), chunk->bytes.end());
    }
  }
  if (value->bytes.size() > limit) return failure(ClipboardFault::too_large, "the data is larger than allowed");
  std::unique_ptr<char, int (*)(void*)> type_name(XGetAtomName(x, value->type), XFree);
  return ClipboardData{target, type_name ? std::string(type_name.get()) : std::string(), value->format,
                       std::move(value->bytes)};
}

class GtkSelectionClipboard final : public Clipboard {
 public:
  explicit GtkSelectionClipboard(PostToMain post) : post_(std::move(post)), shared_(std::make_shared<Shared>()) {}

  ClipboardResult<std::vector<std::string>> targets() override {
    return convert<std::vector<std::string>>("TARGETS", targets_from, kTargetsLimit);
  }

  ClipboardResult<ClipboardData> read(const std::string& target, Clock::duration stall, std::size_t limit) override {
    return read_selection(target, stall, limit);
  }

  ClipboardResult<std::string> read_text() override {
    auto offered = targets();
    std::string chosen = "UTF8_STRING";  // an owner without a target list may still answer the usual form
    if (offered) {
      auto found = std::find_first_of(std::begin(kTextTargets), std::end(kTextTargets), offered->begin(), offered->end());
      if (found == std::end(kTextTargets)) return failure(ClipboardFault::unavailable, "the clipboard holds no text");
      chosen = *found;
    } else if (offered.error().fault == ClipboardFault::timed_out) {
      return tl::unexpected(offered.error());
    }
    return convert<std::string>(chosen, text_from, kTextLimit);
  }

  ClipboardResult<void> write(ClipboardOffer offer) override {
    if (on_main_thread()) return write_now(shared_, std::move(offer));
    auto shared = shared_;
    auto written = call_on_main<ClipboardResult<void>>(
        post_, [shared, offer = std::move(offer)]() mutable { return write_now(shared, std::move(offer)); },
        Clock::now() + kMainLimit);
    if (!written) return failure(ClipboardFault::timed_out, "the main loop did not take up the request in time");
    return *written;
  }

  void watch_for_paste() override {
    auto shared = shared_;
    std::uint64_t offer = 0;
    {
      std::lock_guard held(shared->lock);
      offer = shared->generation;
    }
    // Without the main loop nobody can be told apart, and every request counts.
    Watch watch = call_on_main<Watch>(post_, [offer] { return watch_focus(offer); }, Clock::now() + kMainLimit)
                      .value_or(Watch{offer, true, std::nullopt, {}, {}});
    std::lock_guard held(shared->lock);
    shared->watch = watch;
    shared->fetched = false;
    // Another program may have taken the clipboard before the watch began.
    shared->owner_changed = shared->generation != offer || shared->lost == offer;
  }

  PasteFetch wait_for_paste(Clock::time_point deadline) override {
    std::unique_lock held(shared_->lock);
    shared_->fetched_changed.wait_until(held, deadline, [&] { return shared_->fetched || shared_->owner_changed; });
    if (shared_->fetched) return PasteFetch::fetched;
    return shared_->owner_changed ? PasteFetch::owner_changed : PasteFetch::none;
  }

 private:
  // Asks the owner for one target on the main thread and waits for the answer on this one. GTK
  // gives up on an owner that never answers after half a minute; `reply` outlives us until then.
  template <class T>
  ClipboardResult<T> convert(const std::string& target, ClipboardResult<T> (*decode)(GtkSelectionData*),
                             Clock::duration limit) {
    // Answers arrive through the main loop, so waiting for them there could never end.
    if (on_main_thread()) return failure(ClipboardFault::timed_out, "clipboard reads are not made on the main thread");
    using Answer = ClipboardResult<T>;
    struct Pending {
      std::shared_ptr<Reply<Answer>> reply;
      ClipboardResult<T> (*decode)(GtkSelectionData*);
    };
    auto reply = std::make_shared<Reply<Answer>>();
    post_([shared = shared_, reply, decode, target] {
      GtkClipboard* clipboard = x_clipboard();
      if (clipboard == nullptr) return reply->deliver(failure(ClipboardFault::unavailable, "no display"));
      shared->self_reading = true;
      gtk_clipboard_request_contents(
          clipboard, gdk_atom_intern(target.c_str(), FALSE),
          [](GtkClipboard*, GtkSelectionData* data, gpointer user) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(user));
            try {
              pending->reply->deliver(pending->decode(data));
            } catch (const std::exception& error) {
              pending->reply->deliver(failure(ClipboardFault::conversion, error.what()));
            }
          },
          new Pending{reply, decode});
      shared->self_reading = false;
    });
    auto answer = reply->wait_until(Clock::now() + limit);
    if (!answer) return failure(ClipboardFault::timed_out, "the clipboard's owner did not answer in time");
    return std::move(*answer);
  }

  PostToMain post_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace

std::shared_ptr<Clipboard> system_clipboard(PostToMain post) {
  return std::make_shared<GtkSelectionClipboard>(std::move(post));
}

}  // namespace quorel::platform
