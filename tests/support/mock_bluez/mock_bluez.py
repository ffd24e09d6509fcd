#!/usr/bin/python3
'''Runs the BlueZ mock (bluez_counter.py) on the system bus that DBUS_SYSTEM_BUS_ADDRESS names.

Reads one JSON request per line on standard input and answers each with one JSON line on standard
output (the same requests as the D-Bus method org.tallymere.MockBluez1.Control). Prints
{"ready": true} once it owns org.bluez; ends when standard input closes.
Debian's python3 modules are needed: run it with /usr/bin/python3.
'''
import json
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject

TEMPLATE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bluez_counter.py')


def main():
    parameters = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    name = dbus.service.BusName('org.bluez', bus, allow_replacement=True, replace_existing=True, do_not_queue=True)
    main_object = mockobject.DBusMockObject(name, '/', 'org.tallymere.MockBluez1', {}, os.devnull, True)
    main_object.AddTemplate(TEMPLATE, parameters)
    mockobject.objects['/'] = main_object

    loop = GLib.MainLoop()
    pending = b''
    out = sys.stdout

    def on_input(fd, condition):
        nonlocal pending
        chunk = os.read(fd, 65536)
        if not chunk:
            loop.quit()
            return False
        pending += chunk
        while b'\n' in pending:
            line, pending = pending.split(b'\n', 1)
            if line.strip():
                out.write(main_object.Control(line.decode('utf-8')) + '\n')
                out.flush()
        return True

    GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
    out.write(json.dumps({'ready': True}) + '\n')
    out.flush()
    loop.run()


if __name__ == '__main__':
    main()
