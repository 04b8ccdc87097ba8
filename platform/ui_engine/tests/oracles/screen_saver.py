"""A freedesktop screen saver on a session bus, as the desktops provide one: screen_saver.py LOG

Answers Inhibit (with cookie 42) and UnInhibit on org.freedesktop.ScreenSaver and writes each call to LOG; writes
"ready" once the name is owned. Runs until it is ended (by its parent, by pid)."""
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.ScreenSaver", bus)
log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")


class ScreenSaver(dbus.service.Object):
    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u")
    def Inhibit(self, application, reason):
        log.write("Inhibit %s %s\n" % (application, reason))
        return 42

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        log.write("UnInhibit %d\n" % cookie)


ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
log.write("ready\n")
GLib.MainLoop().run()
