"""A stand-in org.freedesktop.Notifications service for tests on a private session bus.

Usage: notification_service.py LOG_FILE [CAPABILITY ...]
Every Notify call is appended to LOG_FILE as one JSON line. Prints "ready" once the bus
name is owned; runs until its standard input ends.
"""
import json
import os
import sys
import time

import dbus
import dbus.exceptions
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"


class Notifications(dbus.service.Object):
    def __init__(self, bus, log_file, capabilities):
        super().__init__(bus, PATH)
        self.log_file = log_file
        self.capabilities = capabilities
        self.next_id = 1

    @dbus.service.method(NAME, in_signature="", out_signature="as")
    def GetCapabilities(self):
        return self.capabilities

    @dbus.service.method(NAME, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, timeout):
        record = {"app_name": str(app_name), "replaces_id": int(replaces_id),
                  "app_icon": str(app_icon), "summary": str(summary), "body": str(body),
                  "timeout": int(timeout)}
        with open(self.log_file, "a", encoding="utf-8") as out:
            out.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.next_id += 1
        return dbus.UInt32(self.next_id - 1)

    @dbus.service.method(NAME, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ("test", "quorvel", "1", "1.2")


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # Owning the name outright (never queued behind a previous test's service that the
    # bus has not yet seen leave) is what makes "ready" mean ready.
    name = None
    for _ in range(100):
        try:
            name = dbus.service.BusName(NAME, bus, do_not_queue=True)
            break
        except dbus.exceptions.NameExistsException:
            time.sleep(0.05)
    if name is None:
        sys.exit("notification service name stays owned by another connection")
    service = Notifications(bus, sys.argv[1], sys.argv[2:])
    loop = GLib.MainLoop()

    def on_stdin(fd, condition):
        if condition & GLib.IO_HUP or not os.read(fd, 4096):
            loop.quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                      on_stdin)
    print("ready", flush=True)
    loop.run()
    del name, service


if __name__ == "__main__":
    main()
