"""A headless StatusNotifierWatcher and a client for the items that register with it, so tests can
read a tray icon and its menu over D-Bus and click them as a tray host would.

    with start_watcher() as watcher:
        item = watcher.find_item("quorel")
        item.property("ToolTip"); item.menu(); item.click("Copy Last Transcript"); item.activate()

Run as a program, this file is the watcher itself: it owns org.kde.StatusNotifierWatcher on the
session bus, prints "ready" once it does, and serves until it is terminated."""
import os
import select
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
CALL_TIMEOUT_MS = 5000

WATCHER_XML = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""


def _serve():
    """The watcher process: items register as "bus name" + object path, as KDE's watcher keeps them."""
    items = []
    connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    interface = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]

    def method_call(connection, sender, path, iface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            service = parameters.unpack()[0]
            entry = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            if entry not in items:
                items.append(entry)
            invocation.return_value(None)
            connection.emit_signal(None, WATCHER_PATH, WATCHER, "StatusNotifierItemRegistered",
                                   GLib.Variant("(s)", (entry,)))
        else:
            invocation.return_value(None)

    def get_property(connection, sender, path, iface, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", True)
        return GLib.Variant("i", 0)

    connection.register_object(WATCHER_PATH, interface, method_call, get_property, None)
    loop = GLib.MainLoop()

    def acquired(*_):
        print("ready", flush=True)

    def lost(*_):
        print("name taken", flush=True)
        loop.quit()

    Gio.bus_own_name_on_connection(connection, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()


def _bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def _call(bus_name, path, interface, method, parameters=None, reply=None):
    result = _bus().call_sync(bus_name, path, interface, method, parameters,
                              GLib.VariantType(reply) if reply else None, Gio.DBusCallFlags.NONE, CALL_TIMEOUT_MS, None)
    return result.unpack() if result is not None else None


def _has_owner(bus_name):
    return _call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                 GLib.Variant("(s)", (bus_name,)), "(b)")[0]


class Item:
    """One registered StatusNotifierItem, read and clicked as a tray host would."""

    def __init__(self, entry):
        slash = entry.index("/")
        self.bus_name, self.path = entry[:slash], entry[slash:]

    def property(self, name):
        return _call(self.bus_name, self.path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (ITEM, name)), "(v)")[0]

    def activate(self, x=0, y=0):
        """What a host sends for the release of a left click on the icon."""
        _call(self.bus_name, self.path, ITEM, "Activate", GLib.Variant("(ii)", (x, y)))

    def menu_property(self, name):
        return _call(self.bus_name, self.property("Menu"), "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", (MENU, name)), "(v)")[0]

    def layout(self):
        """The menu as (revision, (id, properties, children))."""
        return _call(self.bus_name, self.property("Menu"), MENU, "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")

    def menu(self):
        """The root's entries in order as (id, label), the label None for a separator."""
        _, (_, _, children) = self.layout()
        return [(child[0], None if child[1].get("type") == "separator" else child[1].get("label"))
                for child in children]

    def click(self, label):
        """Sends "clicked" to the entry with this label, as a host does when it is chosen."""
        ids = [entry_id for entry_id, text in self.menu() if text == label]
        assert len(ids) == 1, f"no single menu entry {label!r} in {self.menu()}"
        _call(self.bus_name, self.property("Menu"), MENU, "Event",
              GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)))


class Watcher:
    """The watcher process; a context manager that stops it on the way out."""

    def __init__(self):
        self.process = subprocess.Popen([sys.executable, os.path.abspath(__file__)], stdout=subprocess.PIPE,
                                        text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        line = self.process.stdout.readline().strip() if ready else "silent"
        if line != "ready":
            self.stop()
            raise RuntimeError(f"the status notifier watcher did not start: {line}")

    def items(self):
        """Registered entries whose program still runs."""
        entries = _call(WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")[0]
        return [Item(entry) for entry in entries if _has_owner(entry[:entry.index("/")])]

    def find_item(self, item_id, timeout=15):
        """The one running item whose Id is `item_id`, once it has registered."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [item for item in self.items() if item.property("Id") == item_id]
            if len(found) == 1:
                return found[0]
            time.sleep(0.1)
        raise AssertionError(f"no single item {item_id!r} registered")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(5)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()


def start_watcher():
    return Watcher()


if __name__ == "__main__":
    _serve()
