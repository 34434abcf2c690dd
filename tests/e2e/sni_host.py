#!/usr/bin/python3
"""A small StatusNotifierWatcher with a host, and the host's side of the item, for the tests.

    sni_host.py watch LOG [--no-host]
                                owns the watcher name, records every registration in LOG
                                ("registered NAME" / "unregistered NAME") and every new bus
                                connection ("connection NAME pid=PID"); runs until TERM. With
                                --no-host it says no host is there to show the items.
    sni_host.py items           the registered items, one a line
    sni_host.py props           the item's properties as KEY=VALUE lines
    sni_host.py pixmap SIZE     the item's SIZE x SIZE picture as RGBA bytes on stdout
    sni_host.py layout          the menu: one line "label|enabled" a row, "-" for a separator
    sni_host.py click LABEL     sends the menu's "clicked" event for the row LABEL
    sni_host.py activate | secondary
                                a left or middle click on the item

The client commands find the item through the running watcher, on the session bus.
"""
import signal
import sys

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_PATH = "/StatusNotifierWatcher"
ITEM_IFACE = "org.kde.StatusNotifierItem"
MENU_IFACE = "com.canonical.dbusmenu"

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


def bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def watch(log_path, with_host=True):
    conn = bus()
    items = []  # "busname/path" as hosts keep them
    log = open(log_path, "a", buffering=1)

    def emit(name, value):
        conn.emit_signal(None, WATCHER_PATH, WATCHER, name, GLib.Variant("(s)", (value,)))

    def drop(owner_name):
        for entry in [e for e in items if e.split("/", 1)[0] == owner_name]:
            items.remove(entry)
            log.write("unregistered %s\n" % entry)
            emit("StatusNotifierItemUnregistered", entry)

    def name_owner_changed(_c, _s, _p, _i, _sig, params):
        name, old, new = params.unpack()
        if not new:
            drop(name)
        elif name.startswith(":") and not old:
            try:
                (owner_pid,) = call(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                    "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                    GLib.Variant("(s)", (name,)), "(u)")
            except GLib.Error:
                return  # gone already: too short-lived to matter to the tests
            log.write("connection %s pid=%d\n" % (name, owner_pid))

    conn.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                          "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                          name_owner_changed)

    def method(_c, sender, _path, _iface, name, params, invocation):
        if name == "RegisterStatusNotifierItem":
            (service,) = params.unpack()
            entry = sender + service if service.startswith("/") else service + "/StatusNotifierItem"
            if entry not in items:
                items.append(entry)
                log.write("registered %s sender=%s\n" % (entry, sender))
                emit("StatusNotifierItemRegistered", entry)
            invocation.return_value(None)
        elif name == "RegisterStatusNotifierHost":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    def get_property(_c, _s, _p, _i, name):
        if name == "RegisteredStatusNotifierItems":
            return GLib.Variant("as", items)
        if name == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", with_host)
        return GLib.Variant("i", 0)

    info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    conn.register_object(WATCHER_PATH, info.interfaces[0], method, get_property, None)
    loop = GLib.MainLoop()
    host = "org.kde.StatusNotifierHost-%d" % __import__("os").getpid()

    def acquired(*_):
        log.write("watcher up\n")

    if with_host:
        Gio.bus_own_name_on_connection(conn, host, Gio.BusNameOwnerFlags.NONE, None, None)
    Gio.bus_own_name_on_connection(conn, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired,
                                   lambda *_: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


def call(conn, dest, path, iface, method, args=None, reply=None):
    return conn.call_sync(dest, path, iface, method, args,
                          GLib.VariantType.new(reply) if reply else None,
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()


def item_entries(conn):
    (value,) = call(conn, WATCHER, WATCHER_PATH, "org.freedesktop.DBus.Properties", "Get",
                    GLib.Variant("(ss)", (WATCHER, "RegisteredStatusNotifierItems")), "(v)")
    return value


def the_item(conn):
    entries = item_entries(conn)
    if len(entries) != 1:
        sys.exit("expected one registered item, found %r" % (entries,))
    name, path = entries[0].split("/", 1)
    return name, "/" + path


def item_props(conn, name, path):
    (props,) = call(conn, name, path, "org.freedesktop.DBus.Properties", "GetAll",
                    GLib.Variant("(s)", (ITEM_IFACE,)), "(a{sv})")
    return props


def menu_rows(conn, name, menu_path):
    _rev, (_id, _props, children) = call(conn, name, menu_path, MENU_IFACE, "GetLayout",
                                         GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    return children  # unpacked: (id, props, children)


def plain(label):
    return label.replace("__", "\0").replace("_", "").replace("\0", "_")


def main():
    cmd = sys.argv[1]
    if cmd == "watch":
        watch(sys.argv[2], "--no-host" not in sys.argv[3:])
        return
    conn = bus()
    if cmd == "items":
        for e in item_entries(conn):
            print(e)
        return
    name, path = the_item(conn)
    if cmd == "props":
        p = item_props(conn, name, path)
        icon_name, tip_pixmaps, title, text = p["ToolTip"]
        for key in ("Id", "Title", "Status", "Category", "IconName", "ItemIsMenu", "Menu"):
            print("%s=%s" % (key, p[key]))
        print("IconPixmap=%s" % " ".join("%dx%d" % (w, h) for w, h, _ in p["IconPixmap"]))
        print("ToolTip.IconName=%s" % icon_name)
        print("ToolTip.Title=%s" % title)
        print("ToolTip.Text=%s" % text)
    elif cmd == "pixmap":
        size = int(sys.argv[2])
        for w, h, data in item_props(conn, name, path)["IconPixmap"]:
            if w == size and h == size:
                argb = bytes(data)
                rgba = bytearray()
                for i in range(0, len(argb), 4):
                    rgba += argb[i + 1:i + 4] + argb[i:i + 1]
                sys.stdout.buffer.write(bytes(rgba))
                return
        sys.exit("no %dx%d picture" % (size, size))
    elif cmd == "layout":
        menu = item_props(conn, name, path)["Menu"]
        for _id, props, _children in menu_rows(conn, name, menu):
            if props.get("type") == "separator":
                print("-")
            else:
                print("%s|%s" % (plain(props["label"]), props.get("enabled", True)))
    elif cmd == "click":
        menu = item_props(conn, name, path)["Menu"]
        for row_id, props, _children in menu_rows(conn, name, menu):
            if plain(props.get("label", "")) == sys.argv[2]:
                call(conn, name, menu, MENU_IFACE, "Event",
                     GLib.Variant("(isvu)", (row_id, "clicked", GLib.Variant("i", 0), 0)))
                return
        sys.exit("no menu row %r" % sys.argv[2])
    elif cmd in ("activate", "secondary"):
        method = "Activate" if cmd == "activate" else "SecondaryActivate"
        call(conn, name, path, ITEM_IFACE, method, GLib.Variant("(ii)", (10, 10)))
    else:
        sys.exit("unknown command " + cmd)


if __name__ == "__main__":
    main()
