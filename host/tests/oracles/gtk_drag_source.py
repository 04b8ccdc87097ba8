"""A GTK window that offers a drag, as a file manager or a mail client would: gtk_drag_source.py X Y KIND ARGS...

KIND "files": ARGS are file URIs offered as text/uri-list.
KIND "promise": ARGS are a file name and its content, offered by X Direct Save (XdndDirectSave0): the receiver
names the place in the XdndDirectSave0 property of the source window, the source writes the file there and
answers "S".

The window is placed at X, Y (200 x 200). Prints "ready" when shown, "saved <path>" for a promise written, and
"drag-end" when the drag ended; quits soon after, or after 20 seconds in any case."""
import sys
import urllib.parse

import gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11, GLib, Gtk  # noqa: E402,F401
from Xlib import X, display as xdisplay  # noqa: E402

x, y, kind, args = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4:]
window = Gtk.Window(title="drag-source")
window.move(x, y)
window.set_default_size(200, 200)
box = Gtk.EventBox()
window.add(box)

if kind == "files":
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
    targets = Gtk.TargetList.new([])
    targets.add_uri_targets(0)
    box.drag_source_set_target_list(targets)
    box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris(args))
else:
    name, content = args[0], args[1].encode()
    xd = xdisplay.Display()
    direct_save = xd.intern_atom("XdndDirectSave0")
    text_plain = xd.intern_atom("text/plain")
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("XdndDirectSave0", 0, 1)],
                        Gdk.DragAction.COPY)

    def source_window(ctx):
        return xd.create_resource_object("window", ctx.get_source_window().get_xid())

    def begin(widget, ctx):
        source_window(ctx).change_property(direct_save, text_plain, 8, name.encode())
        xd.sync()

    def give(widget, ctx, data, info, time):
        uri = source_window(ctx).get_full_property(direct_save, X.AnyPropertyType).value
        uri = uri.decode() if isinstance(uri, bytes) else uri
        path = urllib.parse.unquote(urllib.parse.urlparse(uri).path)
        with open(path, "wb") as out:
            out.write(content)
        print("saved", path, flush=True)
        data.set(data.get_target(), 8, b"S")

    box.connect("drag-begin", begin)
    box.connect("drag-data-get", give)


def ended(*_):
    print("drag-end", flush=True)
    GLib.timeout_add(500, Gtk.main_quit)


box.connect("drag-end", ended)
window.connect("destroy", Gtk.main_quit)
window.show_all()
GLib.timeout_add(300, lambda: (print("ready", flush=True), False)[1])
GLib.timeout_add(20000, Gtk.main_quit)
Gtk.main()
