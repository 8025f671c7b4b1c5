#include "platform/clipboard.h"

#include <gtk/gtk.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>

#include "platform/glib_ptr.h"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// How long a request may wait for the main loop to take it up.
constexpr auto kMainLimit = 1s;
// A live owner lists its targets at once; one that does not within this is taken as hung.
constexpr auto kTargetsLimit = 1s;
// Data may be large and come in increments (INCR), and some owners render it on demand.
constexpr auto kDataLimit = 3s;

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

// What the backend and the offers it serves share. The paste watch is guarded by `lock`;
// `self_reading` is touched on the main thread only.
struct Shared {
  std::mutex lock;
  std::condition_variable fetched_changed;
  std::uint64_t generation = 0;            // of the offer we serve now
  std::optional<std::uint64_t> watched;    // the offer whose paste we wait for
  bool fetched = false;
  bool self_reading = false;  // our own conversions run synchronously through the local owner

  std::uint64_t begin_offer() {
    std::lock_guard held(lock);
    watched.reset();
    fetched = false;
    return ++generation;
  }
  void note_text_fetch(std::uint64_t offer) {
    if (self_reading) return;
    {
      std::lock_guard held(lock);
      if (watched != offer) return;
      fetched = true;
    }
    fetched_changed.notify_all();
  }
};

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
    served->shared->note_text_fetch(served->generation);
    return;
  }
  const std::size_t index = info - kFirstItemInfo;
  if (index >= served->offer.items.size()) return;
  const Bytes& bytes = served->offer.items[index].second;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, bytes.empty() ? &nothing : bytes.data(),
                         static_cast<gint>(bytes.size()));
}

void forget(GtkClipboard*, gpointer user) { delete static_cast<Served*>(user); }

ClipboardResult<void> write_now(const std::shared_ptr<Shared>& shared, ClipboardOffer offer) {
  GtkClipboard* clipboard = x_clipboard();
  if (clipboard == nullptr) return failure(ClipboardFault::refused, "no display");
  constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<gint>::max());
  if (offer.text && offer.text->size() > limit) return failure(ClipboardFault::refused, "the text is too large");
  for (const auto& item : offer.items) {
    if (item.second.size() > limit) return failure(ClipboardFault::refused, "the data is too large");
  }
  std::unique_ptr<GtkTargetList, TargetListUnref> list(gtk_target_list_new(nullptr, 0));
  if (offer.text) gtk_target_list_add_text_targets(list.get(), kTextInfo);
  for (std::size_t i = 0; i < offer.items.size(); ++i) {
    gtk_target_list_add(list.get(), gdk_atom_intern(offer.items[i].first.c_str(), FALSE), 0,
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

ClipboardResult<Bytes> bytes_from(GtkSelectionData* data) {
  const gint length = gtk_selection_data_get_length(data);
  if (length < 0) return failure(ClipboardFault::unavailable, "the owner refused that form");
  const guchar* raw = gtk_selection_data_get_data(data);
  return Bytes(raw, raw + length);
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

class GtkSelectionClipboard final : public Clipboard {
 public:
  explicit GtkSelectionClipboard(PostToMain post) : post_(std::move(post)), shared_(std::make_shared<Shared>()) {}

  ClipboardResult<std::vector<std::string>> targets() override {
    return convert<std::vector<std::string>>("TARGETS", targets_from, kTargetsLimit);
  }

  ClipboardResult<Bytes> read(const std::string& target) override { return convert<Bytes>(target, bytes_from, kDataLimit); }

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
    return convert<std::string>(chosen, text_from, kDataLimit);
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
    std::lock_guard held(shared_->lock);
    shared_->watched = shared_->generation;
    shared_->fetched = false;
  }

  bool wait_for_paste(Clock::time_point deadline) override {
    std::unique_lock held(shared_->lock);
    return shared_->fetched_changed.wait_until(held, deadline, [&] { return shared_->fetched; });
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

std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri) {
  const std::string text(uri);
  if (text.find('\0') != std::string::npos) return std::nullopt;
  gchar* host = nullptr;
  GError* error = nullptr;
  GText path(g_filename_from_uri(text.c_str(), &host, &error));
  std::unique_ptr<GError, ErrorFree> owned_error(error);
  GText owned_host(host);
  if (!path) return std::nullopt;
  if (host != nullptr && *host != '\0' && std::strcmp(host, "localhost") != 0) return std::nullopt;
  return std::filesystem::path(path.get());
}

}  // namespace quorel::platform
