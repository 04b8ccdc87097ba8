"""A freedesktop screen saver on a session bus, as the desktops provide one: screen_saver.py LOG [MODE]

Answers Inhibit (with cookie 42) and UnInhibit on org.freedesktop.ScreenSaver and writes each call to LOG; writes
"ready" once the name is owned. MODE says how Inhibit is answered: "answer" (at once, the default), "late" (after
one second), "silent" (never, as a hung screen saver), "refuse" (with an error, as a screen saver that a policy
forbids to inhibit) or "refuse-once" (the first with an error, the others at once). Runs until it is ended (by its
parent, by pid)."""
import sys

import dbus
import dbus.exceptions
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
name = dbus.service.BusName("org.freedesktop.ScreenSaver", bus)
log = open(sys.argv[1], "a", buffering=1, encoding="utf-8")
mode = sys.argv[2] if len(sys.argv) > 2 else "answer"
unanswered = []
refused = []


class ScreenSaver(dbus.service.Object):
    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="ss", out_signature="u",
                         async_callbacks=("reply", "error"))
    def Inhibit(self, application, reason, reply, error):
        log.write("Inhibit %s %s\n" % (application, reason))
        if mode == "refuse" or (mode == "refuse-once" and not refused):
            refused.append(application)
            error(dbus.exceptions.DBusException("inhibiting is not allowed here",
                                                name="org.freedesktop.DBus.Error.AccessDenied"))
        elif mode in ("answer", "refuse-once"):
            reply(42)
        elif mode == "late":
            GLib.timeout_add(1000, lambda: reply(42) and False)
        else:
            unanswered.append(reply)

    @dbus.service.method("org.freedesktop.ScreenSaver", in_signature="u", out_signature="")
    def UnInhibit(self, cookie):
        log.write("UnInhibit %d\n" % cookie)


ScreenSaver(bus, "/org/freedesktop/ScreenSaver")
log.write("ready\n")
GLib.MainLoop().run()
