"""A GTK window that offers a drag, as a file manager or a mail client would: gtk_drag_source.py X Y KIND ARGS...

KIND "files": ARGS are file URIs offered as text/uri-list.
KIND "promise": ARGS are a file name, its content and optionally how the source behaves, offered by X Direct
Save (XdndDirectSave0): the receiver names the place in the XdndDirectSave0 property of the source window, and
the source then, by the third argument:
  "save" (the default)  writes the file there and answers "S";
  "fallback"            writes nothing and answers "F" (it cannot save the file itself);
  "error"               writes the first half of the content and answers "E";
  "empty-handed"        writes nothing and answers "S";
  "silent"              hangs for 5 seconds without answering, then writes nothing and answers "E".

The window is placed at X, Y (200 x 200). Prints "ready" once the X server has it mapped (so a press there reaches
it), "saved <path>" for a promise written, and "drag-end" when the drag ended; quits soon after, or after 20 seconds
in any case. A promise whose file name could not be written to the drag's source window says so on stderr, naming
the window.

The XdndDirectSave0 property is written and read over a second X connection (python3-xlib) while GDK created the
drag's source window over its own: GDK's requests are flushed and answered (Gdk.Display.sync) before the second
connection names that window, since the server orders requests only within one connection."""
import sys
import time as time_module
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
    mode = args[2] if len(args) > 2 else "save"
    xd = xdisplay.Display()
    direct_save = xd.intern_atom("XdndDirectSave0")
    text_plain = xd.intern_atom("text/plain")
    box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [Gtk.TargetEntry.new("XdndDirectSave0", 0, 1)],
                        Gdk.DragAction.COPY)

    def source_window(ctx):
        return xd.create_resource_object("window", ctx.get_source_window().get_xid())

    def begin(widget, ctx):
        # The source window may be one GDK made for this drag: the server must have it before this connection
        # writes to it.
        Gdk.Display.get_default().sync()
        failures = []
        window_id = ctx.get_source_window().get_xid()
        source_window(ctx).change_property(direct_save, text_plain, 8, name.encode(),
                                           onerror=lambda error, request: failures.append(error))
        xd.sync()
        for error in failures:
            print("direct-save name not written to the source window 0x%x: %s" % (window_id, error),
                  file=sys.stderr, flush=True)

    def give(widget, ctx, data, info, time):
        uri = source_window(ctx).get_full_property(direct_save, X.AnyPropertyType).value
        uri = uri.decode() if isinstance(uri, bytes) else uri
        path = urllib.parse.unquote(urllib.parse.urlparse(uri).path)
        if mode == "silent":
            time_module.sleep(5)
        if mode in ("save", "error"):
            with open(path, "wb") as out:
                out.write(content if mode == "save" else content[: len(content) // 2])
            print("saved", path, flush=True)
        answer = {"save": b"S", "empty-handed": b"S", "fallback": b"F"}.get(mode, b"E")
        data.set(data.get_target(), 8, answer)

    box.connect("drag-begin", begin)
    box.connect("drag-data-get", give)


def ended(*_):
    print("drag-end", flush=True)
    GLib.timeout_add(500, Gtk.main_quit)


box.connect("drag-end", ended)


def mapped(*_):
    # The map event comes once the window and its event box are mapped; the round trip after it makes sure the
    # server has processed everything GDK sent for them before the caller's pointer reaches them.
    Gdk.Display.get_default().sync()
    print("ready", flush=True)
    return False


window.connect("destroy", Gtk.main_quit)
window.connect("map-event", mapped)
window.show_all()
GLib.timeout_add(20000, Gtk.main_quit)
Gtk.main()
