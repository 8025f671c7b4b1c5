#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "log.h"
#include "platform/glib_ptr.h"
#include "platform/tray.h"

// The icon is a StatusNotifierItem of our own with its menu over dbusmenu: the desktop's tray host
// draws it and reports clicks. Application indicator libraries give no left click and no tooltip,
// which the icon needs. Where no StatusNotifierWatcher runs, an XEmbed status icon stands in.
namespace quorel::platform {
namespace {

constexpr const char* kTarget = "quorel_lib::tray";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// The call is asynchronous, so this wait does not block the main loop. A watcher that stays silent
// this long counts as a refusal, and the status icon is wanted instead.
constexpr int kWatcherCallTimeoutMs = 5000;
// Making the status icon loads fonts and the icon theme into this process: 15 to 25 ms on the main
// thread, measured, while the page is loading its first view. So it is made only where no watcher
// takes the item, and not within this long of the start.
constexpr gint64 kStandInAfterStartMs = 1500;

// GDBus checks incoming calls against this text before they reach `item_call`, which is why the
// formats that unpack the parameters there need no type checks. Change a signature here and its
// format there together.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>
)XML";

struct NodeInfoUnref {
  void operator()(GDBusNodeInfo* info) const { g_dbus_node_info_unref(info); }
};
using OwnedError = std::unique_ptr<GError, ErrorFree>;

// A menu that GTK owns as a floating widget, sunk here and destroyed with its owner.
struct MenuDestroy {
  // The order matters: our own reference keeps the menu alive while it is torn down with its
  // items, and only then is that reference given up.
  void operator()(GtkWidget* menu) const {
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  }
};

// An object exported on a connection, unexported when this goes.
class Export {
 public:
  Export() = default;
  Export(GDBusConnection* connection, guint id) : connection_(connection), id_(id) {}
  // `exports_` moves its elements when it grows. Zeroing the source's id keeps the emptied
  // element's destructor from unexporting an object that the new element now holds.
  Export(Export&& other) noexcept : connection_(other.connection_), id_(std::exchange(other.id_, 0)) {}
  Export& operator=(Export&&) = delete;
  ~Export() {
    if (id_ != 0) g_dbus_connection_unregister_object(connection_, id_);
  }

 private:
  // Borrowed: the tray's `connection_` holds the reference and must outlive its exports.
  GDBusConnection* connection_ = nullptr;
  guint id_ = 0;
};

// A bus name owned or watched; released when this goes.
class BusName {
 public:
  // `release` must be the counterpart of the call that gave `id`: unown for an owned name, unwatch
  // for a watched one. An id of 0 stands for nothing held.
  BusName(guint id, void (*release)(guint)) : id_(id), release_(release) {}
  BusName(const BusName&) = delete;
  BusName& operator=(const BusName&) = delete;
  ~BusName() {
    if (id_ != 0) release_(id_);
  }

 private:
  guint id_;
  void (*release_)(guint);
};

// dbusmenu marks a mnemonic with '_'; the texts are shown literally.
std::string menu_label(const std::string& text) {
  std::string label;
  for (char c : text) {
    // "save_as" becomes "save__as", which a host draws as "save_as".
    if (c == '_') label += '_';
    label += c;
  }
  return label;
}

// Whether a property is among those the host asked for. In dbusmenu an empty list asks for all of
// them, so it accepts every name.
bool wanted(GVariant* names, const char* name) {
  if (g_variant_n_children(names) == 0) return true;
  GVariantIter iter;
  const char* each = nullptr;
  g_variant_iter_init(&iter, names);
  // "&s" lends a pointer into `names`, so there is nothing to free in the loop or on the early
  // return.
  while (g_variant_iter_next(&iter, "&s", &each)) {
    if (g_strcmp0(each, name) == 0) return true;
  }
  return false;
}

TrayIconEvent click(TrayIconEvent::Button button, TrayIconEvent::ButtonState state) {
  return TrayIconEvent{TrayIconEvent::Kind::click, button, state};
}

// ARGB32 in network byte order, as StatusNotifierItem hosts read it: each pixel's alpha byte moves to the front.
std::vector<std::uint8_t> argb_from_rgba(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> argb(rgba.size());
  // Half-transparent red, the bytes 255, 0, 0, 128, becomes 128, 255, 0, 0. The colours are not
  // multiplied by alpha.
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

// Used on the main thread only, from a fixed heap address: the bus table, the GTK signals, the
// timer and the pending watcher call are all given `this`. The menu and the picture do not change
// after construction, which is why ids can be plain positions in the menu and no update signals
// are sent.
class LinuxTray final : public TrayIcon {
 public:
  LinuxTray(TrayIconSpec spec, TrayHandlers handlers)
      : spec_(std::move(spec)),
        handlers_(std::move(handlers)),
        rgba_(spec_.rgba.begin(), spec_.rgba.end()),
        argb_(argb_from_rgba(rgba_)) {
    // The span points at the caller's pixels, which need to last only for the constructor. The
    // tray works from its own copies, so the view is dropped here.
    spec_.rgba = {};
  }
  ~LinuxTray() override {
    // A watcher call still on its way finds the cancellable set and leaves this object alone.
    g_cancellable_cancel(cancellable_.get());
    // The timer's callback uses this object, so a pending one must not outlive it.
    if (stand_in_timer_ != 0) g_source_remove(stand_in_timer_);
  }

  // Called once, right after construction. On failure the caller drops the object, and the members
  // take back whatever was already exported.
  Status start();
  bool in_tray() const override;

 private:
  Status make_status_icon();
  Status start_item(GDBusConnection* connection);
  void show_status_icon(bool visible);
  void register_with_watcher();

  GVariant* item_property(const char* interface, const char* name);
  void item_call(const char* interface, const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  GVariant* properties_of(int id, GVariant* names) const;
  GVariant* layout_of(int id, int depth, GVariant* names) const;
  // Id 0 is the menu's root and id n is `spec_.menu[n - 1]`. With three entries, 0 to 3 are known
  // while -1 and 4 are not. Check this before calling `properties_of` or `layout_of`, which index
  // the menu unchecked.
  bool known(int id) const { return id >= 0 && static_cast<std::size_t>(id) <= spec_.menu.size(); }
  void clicked(int id);

  // The order of these members matters: they are initialized from top to bottom, `rgba_` reading
  // `spec_` and `argb_` reading `rgba_`.
  TrayIconSpec spec_;
  TrayHandlers handlers_;
  std::vector<std::uint8_t> rgba_;
  std::vector<std::uint8_t> argb_;
  // Kept because the item is registered again under the same name each time a watcher appears.
  std::string bus_name_;
  // A watcher took the item: its host draws the icon.
  bool registered_ = false;

  // From here to the watch, members are destroyed in reverse: first the watch, then the owned
  // name, then the exports, and the connection they all use after them. A new bus resource belongs
  // below `connection_`.
  GPtr<GCancellable> cancellable_{g_cancellable_new()};
  GPtr<GDBusConnection> connection_;
  std::unique_ptr<GDBusNodeInfo, NodeInfoUnref> node_;
  std::vector<Export> exports_;
  std::unique_ptr<BusName> owned_name_;
  std::unique_ptr<BusName> watcher_watch_;

  // Uses the bytes of `rgba_` in place without copying them, so that vector must neither be
  // resized nor go first.
  GPtr<GdkPixbuf> pixbuf_;
  // The status icon is made the first time it is to show; until then, whether it is wanted.
  bool stand_in_wanted_ = false;
  // In microseconds, on a clock that does not jump when the system time is set.
  gint64 started_at_ = g_get_monotonic_time();
  // 0 while no timer is pending.
  guint stand_in_timer_ = 0;
  GPtr<GtkStatusIcon> status_icon_;
  std::unique_ptr<GtkWidget, MenuDestroy> menu_;
};

// GTK 3 marks GtkStatusIcon as deprecated; the calls between these two marks are meant.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

Status LinuxTray::make_status_icon() {
  status_icon_.reset(gtk_status_icon_new_from_pixbuf(pixbuf_.get()));
  if (!status_icon_) return fail("the status icon could not be created");
  // Stays hidden until `show_status_icon` turns it on, after the menu and the button handlers
  // below are in place.
  gtk_status_icon_set_visible(status_icon_.get(), FALSE);
  gtk_status_icon_set_name(status_icon_.get(), spec_.id.c_str());
  // No title: the icon's own X window would then carry the main window's name, and tools that
  // find the program's window by its name would see two.
  gtk_status_icon_set_tooltip_text(status_icon_.get(), spec_.tooltip.c_str());

  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("the menu could not be created");
  // `menu_` owns the menu before any item is made, so a failure in the loop leaves no menu without
  // an owner.
  menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const TrayMenuEntry& entry : spec_.menu) {
    GtkWidget* item = entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (item == nullptr) return fail("the menu item \"" + entry.text + "\" could not be created");
    if (!entry.separator) {
      // The item carries its own copy of the id, freed by GLib together with the item.
      g_object_set_data_full(G_OBJECT(item), "quorel-id", g_strdup(entry.id.c_str()), g_free);
      // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast.
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer self) {
                         auto* me = static_cast<LinuxTray*>(self);
                         const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "quorel-id"));
                         if (me->handlers_.menu && id != nullptr) me->handlers_.menu(id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
  }

  // Serves both the press and the release signal and tells them apart by the event's type.
  // Returning TRUE ends GTK's handling of the event; FALSE passes it on.
  auto on_button = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
    auto* me = static_cast<LinuxTray*>(self);
    using Button = TrayIconEvent::Button;
    using State = TrayIconEvent::ButtonState;
    if (event->button < 1 || event->button > 3) return FALSE;
    // GDK counts the buttons 1 left, 2 middle, 3 right, unlike the order of the `Button` enum, so
    // the number cannot simply be cast.
    const Button button = event->button == 1 ? Button::left : event->button == 2 ? Button::middle : Button::right;
    TrayIconEvent reported = click(button, event->type == GDK_BUTTON_RELEASE ? State::up : State::down);
    // GDK sends a double click's second press twice, first as a plain press and then as this type.
    // The handler therefore sees down, up, down, double_click, up.
    if (event->type == GDK_2BUTTON_PRESS) reported.kind = TrayIconEvent::Kind::double_click;
    // The third press of a triple click has already been reported as a plain press; this extra
    // event would report it again.
    if (event->type == GDK_3BUTTON_PRESS) return TRUE;
    if (me->handlers_.icon_event) me->handlers_.icon_event(reported);
    // The menu comes with the release of a right click and never with a left one.
    if (button == Button::right && event->type == GDK_BUTTON_RELEASE) {
      gtk_menu_popup_at_pointer(GTK_MENU(me->menu_.get()), reinterpret_cast<GdkEvent*>(event));
    }
    return TRUE;
  };
  g_signal_connect(status_icon_.get(), "button-press-event", G_CALLBACK(on_button), this);
  g_signal_connect(status_icon_.get(), "button-release-event", G_CALLBACK(on_button), this);
  return {};
}

void LinuxTray::show_status_icon(bool visible) {
  // Set before anything else because a pending timer reads it when it fires. If a watcher takes
  // the item in the meantime, the wish is false by then and no icon is made.
  stand_in_wanted_ = visible;
  if (!status_icon_) {
    if (!visible) return;
    // The clock counts microseconds. Asked for 400 ms after the start, the icon gets a timer of
    // 1500 - 400 = 1100 ms.
    const gint64 since_start_ms = (g_get_monotonic_time() - started_at_) / 1000;
    if (since_start_ms < kStandInAfterStartMs) {
      // One pending timer is enough, since it looks up the latest wish itself.
      if (stand_in_timer_ == 0) {
        stand_in_timer_ = g_timeout_add(static_cast<guint>(kStandInAfterStartMs - since_start_ms), [](gpointer self) {
          auto* me = static_cast<LinuxTray*>(self);
          // Cleared first, because this source ends with the callback and the destructor must not
          // remove it again. It also lets the call below set a new timer should the rounded-down
          // time still read 1499 ms.
          me->stand_in_timer_ = 0;
          if (me->stand_in_wanted_) me->show_status_icon(true);
          return G_SOURCE_REMOVE;
        }, this);
      }
      return;
    }
    if (auto made = make_status_icon(); !made) {
      // Making the icon can fail halfway, for instance at a menu item. Dropping the unfinished one
      // lets the next request start over instead of showing it.
      status_icon_.reset();
      log::warn(kTarget, "[tray] no watcher shows the icon, and the status icon that stands in failed: {}", made.error());
      return;
    }
  }
  gtk_status_icon_set_visible(status_icon_.get(), visible ? TRUE : FALSE);
}

bool LinuxTray::in_tray() const {
  return registered_ || (status_icon_ && gtk_status_icon_is_embedded(status_icon_.get()) != FALSE);
}

G_GNUC_END_IGNORE_DEPRECATIONS

Status LinuxTray::start() {
  const int size = static_cast<int>(spec_.size);
  // GdkPixbuf holds straight alpha, as the picture is stored.
  pixbuf_.reset(gdk_pixbuf_new_from_data(rgba_.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr,
                                         nullptr));
  if (!pixbuf_) return fail("the icon picture could not be made into a pixbuf");
  GError* error = nullptr;
  // The application registered on this same shared connection already, so this does not connect.
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // A missing session bus is no failure: the tray then works through GTK alone, and start-up
  // succeeds even though the status icon usually appears only once its timer has run out.
  if (connection == nullptr) {
    OwnedError owned(error);
    log::warn(kTarget, "[tray] no session bus, using the status icon: {}", owned ? owned->message : "unknown error");
    show_status_icon(true);
    return {};
  }
  return start_item(connection);
}

// The order is deliberate: the objects are exported first, then the name is asked for, and the
// watcher is looked for last, so that a host which hears of the item finds something to answer it.
Status LinuxTray::start_item(GDBusConnection* connection) {
  // Takes over the reference that `g_bus_get_sync` returned.
  connection_.reset(connection);
  GError* error = nullptr;
  node_.reset(g_dbus_node_info_new_for_xml(kIntrospection, &error));
  if (!node_) {
    OwnedError owned(error);
    return fail(std::string("tray interfaces: ") + (owned ? owned->message : "invalid"));
  }

  // One table serves both objects; the interface name passed along tells them apart. There is no
  // setter because every property in the XML is read-only.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char* interface, const char* method, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer self) {
        static_cast<LinuxTray*>(self)->item_call(interface, method, parameters, invocation);
      },
      [](GDBusConnection*, const char*, const char*, const char* interface, const char* name, GError** error,
         gpointer self) -> GVariant* {
        GVariant* value = static_cast<LinuxTray*>(self)->item_property(interface, name);
        // GDBus requires a getter that returns null to set the error, which becomes the reply to
        // the host.
        if (value == nullptr) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
      },
      nullptr,
      {}};
  // The interface descriptions found here belong to `node_`.
  const std::pair<const char*, GDBusInterfaceInfo*> objects[] = {
      {kItemPath, g_dbus_node_info_lookup_interface(node_.get(), "org.kde.StatusNotifierItem")},
      {kMenuPath, g_dbus_node_info_lookup_interface(node_.get(), "com.canonical.dbusmenu")}};
  for (const auto& [path, interface] : objects) {
    const guint id = g_dbus_connection_register_object(connection, path, interface, &vtable, this, nullptr, &error);
    if (id == 0) {
      OwnedError owned(error);
      return fail(std::string("export ") + path + ": " + (owned ? owned->message : "failed"));
    }
    // Kept at once, so if the second export fails, the first is withdrawn when the tray is
    // dropped.
    exports_.emplace_back(connection, id);
  }

  // For process 4321 this gives "org.kde.StatusNotifierItem-4321-1". The last part is fixed, so
  // two icons in one process would ask for the same name.
  bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  owned_name_ = std::make_unique<BusName>(
      g_bus_own_name_on_connection(connection, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                   nullptr, nullptr),
      g_bus_unown_name);
  // The status icon stands in exactly while no watcher is there; a watcher that comes later (or
  // comes back) gets the item registered anew.
  watcher_watch_ = std::make_unique<BusName>(
      g_bus_watch_name_on_connection(
          connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
          [](GDBusConnection*, const char*, const char*, gpointer self) {
            static_cast<LinuxTray*>(self)->register_with_watcher();
          },
          [](GDBusConnection*, const char*, gpointer self) {
            auto* me = static_cast<LinuxTray*>(self);
            me->registered_ = false;
            me->show_status_icon(true);
          },
          this, nullptr),
      g_bus_unwatch_name);
  return {};
}

void LinuxTray::register_with_watcher() {
  g_dbus_connection_call(
      connection_.get(), kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kWatcherCallTimeoutMs,
      cancellable_.get(),
      [](GObject* source, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        OwnedError owned(error);
        // The reply carries nothing of use; that it came without an error is the whole answer.
        if (reply != nullptr) g_variant_unref(reply);
        // Must come before any use of `self`: the destructor cancels the call, but this callback
        // still runs afterwards, when the object is gone.
        if (owned && g_error_matches(owned.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
        auto* me = static_cast<LinuxTray*>(self);
        if (owned) log::warn(kTarget, "[tray] status notifier watcher refused the icon: {}", owned->message);
        me->registered_ = owned == nullptr;
        me->show_status_icon(owned != nullptr);
      },
      this);
}

// Returns a new floating value that GDBus takes over, or null for an unknown name, which the table
// turns into an error. Names not told apart by interface would clash, as both interfaces have a
// "Status" with different values.
GVariant* LinuxTray::item_property(const char* interface, const char* name) {
  const std::string_view property = name;
  if (g_strcmp0(interface, "com.canonical.dbusmenu") == 0) {
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }
  if (property == "Category") return g_variant_new_string("ApplicationStatus");
  if (property == "Id") return g_variant_new_string(spec_.id.c_str());
  if (property == "Title") return g_variant_new_string(spec_.title.c_str());
  if (property == "Status") return g_variant_new_string("Active");
  if (property == "WindowId") return g_variant_new_int32(0);
  if (property == "IconName") return g_variant_new_string("");
  // Tells the host that the icon is more than a menu, so a left click arrives as "Activate"
  // instead of opening the menu.
  if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (property == "Menu") return g_variant_new_object_path(kMenuPath);
  if (property == "IconPixmap") {
    // The bytes are copied into the value, and "@ay" below takes that value over, so nothing here
    // needs freeing.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb_.data(), argb_.size(), 1);
    const auto size = static_cast<gint32>(spec_.size);
    GVariant* pixmap = g_variant_new("(ii@ay)", size, size, bytes);
    // A list of pictures in different sizes is allowed; one is given, and other sizes are left to
    // the host's scaling.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &pixmap, 1);
  }
  if (property == "ToolTip") {
    // The fields are icon name, pictures, title and description; the tooltip text goes in as the
    // title. The empty picture list needs its element type spelled out, as there is no element to
    // take it from.
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         spec_.tooltip.c_str(), "");
  }
  return nullptr;
}

// Builds the property dictionary of the root or of one entry, limited to the requested names. `id`
// must be known. The result is floating and is consumed by the container it is put into.
GVariant* LinuxTray::properties_of(int id, GVariant* names) const {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  auto add = [&](const char* name, GVariant* value) {
    if (wanted(names, name)) {
      g_variant_builder_add(&properties, "{sv}", name, value);
    } else {
      // A value left out has no container to take it over; sinking the floating reference and then
      // dropping it frees the value.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (id == 0) {
    // Marks the root as having children to show.
    add("children-display", g_variant_new_string("submenu"));
  } else {
    const TrayMenuEntry& entry = spec_.menu[static_cast<std::size_t>(id - 1)];
    if (entry.separator) {
      add("type", g_variant_new_string("separator"));
    } else {
      add("label", g_variant_new_string(menu_label(entry.text).c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
    }
  }
  return g_variant_builder_end(&properties);
}

// Builds a node as its id, its properties and its children. Only the root has children, so the
// recursion is at most one level deep. Depth 0 gives the node alone, 1 adds the children, and -1
// means no limit: the entries are then called with -2, which changes nothing for them.
GVariant* LinuxTray::layout_of(int id, int depth, GVariant* names) const {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0) {
    for (std::size_t index = 1; index <= spec_.menu.size(); ++index) {
      g_variant_builder_add(&children, "v", layout_of(static_cast<int>(index), depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, properties_of(id, names), g_variant_builder_end(&children));
}

// The root and separators are known ids but cannot be chosen, so events for them end here without
// a call to the handler.
void LinuxTray::clicked(int id) {
  if (id < 1 || !known(id)) return;
  const TrayMenuEntry& entry = spec_.menu[static_cast<std::size_t>(id - 1)];
  if (!entry.separator && handlers_.menu) handlers_.menu(entry.id);
}

// Every path answers the invocation exactly once, as GDBus requires, and answering gives the
// invocation up. Whatever is needed from `parameters` has to be read before that.
void LinuxTray::item_call(const char* interface, const char* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  auto invalid = [&](int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "unknown menu item %d",
                                          id);
  };
  if (g_strcmp0(interface, "org.kde.StatusNotifierItem") == 0) {
    // Each call is answered first: a handler may end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    using Button = TrayIconEvent::Button;
    // The host's activation is the release of a left click; a host that draws the menu itself
    // from dbusmenu asks for no context menu of ours.
    std::optional<TrayIconEvent> event;
    if (name == "Activate") event = click(Button::left, TrayIconEvent::ButtonState::up);
    if (name == "SecondaryActivate") event = click(Button::middle, TrayIconEvent::ButtonState::up);
    if (name == "ContextMenu") event = click(Button::right, TrayIconEvent::ButtonState::up);
    // Stays empty for "Scroll", which is answered but not reported.
    if (event && handlers_.icon_event) handlers_.icon_event(*event);
    return;
  }

  if (name == "GetLayout") {
    gint32 parent = 0;
    // The depth the host sends replaces this; -1 asks for the whole tree.
    gint32 depth = -1;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    // "@as" hands over a reference, released here on the early return as well.
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> held(names, g_variant_unref);
    if (!known(parent)) return invalid(parent);
    // The revision stays 1 because the menu does not change after creation, so a host may keep the
    // layout it has read.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", 1u, layout_of(parent, depth, names)));
    return;
  }
  if (name == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> held_ids(ids, g_variant_unref);
    std::unique_ptr<GVariant, decltype(&g_variant_unref)> held_names(names, g_variant_unref);
    std::vector<int> wanted_ids;
    gsize count = 0;
    const auto* listed = static_cast<const gint32*>(g_variant_get_fixed_array(ids, &count, sizeof(gint32)));
    for (gsize i = 0; i < count; ++i) wanted_ids.push_back(listed[i]);
    // An empty list asks for all items, the root included: with two entries that is 0, 1 and 2.
    if (count == 0) {
      for (std::size_t id = 0; id <= spec_.menu.size(); ++id) wanted_ids.push_back(static_cast<int>(id));
    }
    GVariantBuilder result;
    g_variant_builder_init(&result, G_VARIANT_TYPE("a(ia{sv})"));
    for (int id : wanted_ids) {
      // Unknown ids are left out of the answer, so one outdated id does not spoil the rest.
      if (known(id)) g_variant_builder_add(&result, "(i@a{sv})", id, properties_of(id, names));
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&result)));
    return;
  }
  if (name == "GetProperty") {
    gint32 id = 0;
    const char* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    if (!known(id)) return invalid(id);
    // An empty name list makes `properties_of` build every property, from which the one asked for
    // is then picked. Both values are sunk because they are released by hand below.
    GVariant* every_name = g_variant_ref_sink(g_variant_new_strv(nullptr, 0));
    GVariant* all = g_variant_ref_sink(properties_of(id, every_name));
    // Returns a reference of its own, so the dictionary can go before the value is used.
    GVariant* value = g_variant_lookup_value(all, property, nullptr);
    g_variant_unref(all);
    g_variant_unref(every_name);
    // A known item may still lack the property, as a separator has no "label".
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s",
                                            property);
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);  // the reply holds its own reference
    return;
  }
  if (name == "Event") {
    gint32 id = 0;
    const char* event = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
    if (!known(id)) return invalid(id);
    // Compared before the answer, because `event` points into the parameters, which may be freed
    // along with the invocation.
    const bool is_click = g_strcmp0(event, "clicked") == 0;
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (is_click) clicked(id);
    return;
  }
  if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    // Clicks are collected first and run after the answer, since a handler may end the program.
    // With three entries, "clicked" for 1 and 9 and "hovered" for 2 answer the error list [9] and
    // then choose entry 1.
    std::vector<int> chosen;
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    gint32 id = 0;
    const char* event = nullptr;
    GVariant* data = nullptr;
    guint32 timestamp = 0;
    // The loop call releases the previous round's `data` itself, so leaving the loop early would
    // mean freeing it by hand.
    while (g_variant_iter_loop(events, "(i&svu)", &id, &event, &data, &timestamp)) {
      if (!known(id)) {
        g_variant_builder_add(&errors, "i", id);
      } else if (g_strcmp0(event, "clicked") == 0) {
        chosen.push_back(id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", g_variant_builder_end(&errors)));
    for (int each : chosen) clicked(each);
    return;
  }
  if (name == "AboutToShow") {
    // The menu is fixed, so the host has nothing to fetch again before showing it.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    return;
  }
  if (name == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    return;
  }
  // GDBus turns down methods that the XML does not list, so this catches a listed one that has no
  // branch above.
  g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
}

}  // namespace

Result<std::unique_ptr<TrayIcon>> create_tray_icon(TrayIconSpec spec, TrayHandlers handlers) {
  // `start` hands the pixels to GdkPixbuf by size alone, so the length must match exactly: a size
  // of 32 needs 32 * 32 * 4 = 4096 bytes. The cast makes the product 64 bits wide on 64-bit
  // systems, where 32 bits could wrap round.
  if (spec.size == 0 || spec.rgba.size() != static_cast<std::size_t>(spec.size) * spec.size * 4) {
    return fail("the icon picture is not " + std::to_string(spec.size) + " x " + std::to_string(spec.size) + " RGBA");
  }
  auto tray = std::make_unique<LinuxTray>(std::move(spec), std::move(handlers));
  // Returning here destroys the tray, which withdraws whatever `start` had set up before it
  // failed.
  if (auto started = tray->start(); !started) return fail(started.error());
  return std::unique_ptr<TrayIcon>(std::move(tray));
}

}  // namespace quorel::platform
