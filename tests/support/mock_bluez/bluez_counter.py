'''python-dbusmock template: BlueZ with adapters and Velmori wheel counters.

Unlike the stock bluez5 template it types ManufacturerData as a{qv}, keeps Connected and
ServicesResolved, exports the counter's GATT service (ffe0 with write ffe1 and notify ffe4),
emits InterfacesAdded/InterfacesRemoved and PropertiesChanged as BlueZ does, and keeps discovery
sessions per D-Bus client.

Tests drive it through one method, org.tallymere.MockBluez1.Control(s request) -> s reply, whose
argument and reply are JSON objects ({"op": ..., ...}); see handle_request for the operations.
The counter answers the ASCII commands "@date...", "@setname.../", "@getname/" and "@flashled/"
unless a script says otherwise; replies can be split across notifications, late, or never sent.
'''

import json
import time

import dbus
import dbus.lowlevel
import dbus.service
from gi.repository import GLib

from dbusmock import mockobject

BUS_NAME = 'org.bluez'
MAIN_OBJ = '/'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True
MAIN_IFACE = 'org.tallymere.MockBluez1'

ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHAR_IFACE = 'org.bluez.GattCharacteristic1'
PROPS_IFACE = 'org.freedesktop.DBus.Properties'
OM_IFACE = 'org.freedesktop.DBus.ObjectManager'

BASE_UUID = '-0000-1000-8000-00805f9b34fb'


def uuid16(short):
    return '0000%04x' % short + BASE_UUID


COUNTER_LAYOUT = [
    {'uuid': uuid16(0xffe0), 'chars': [
        {'uuid': uuid16(0xffe1), 'flags': ['write-without-response', 'write']},
        {'uuid': uuid16(0xffe4), 'flags': ['notify']},
    ]},
]

DEFAULT_SCRIPT = {
    # 'ok', 'never' (no reply at all), or ['error', name, message]
    'connect': 'ok',
    # milliseconds from the link coming up to ServicesResolved; None: never
    'resolve_ms': 0,
    # the GATT services BlueZ finds; 'counter' or a list like COUNTER_LAYOUT
    'layout': 'counter',
    # 'keep' the GATT objects after a disconnect (BlueZ's cache) or 'remove' them
    'gatt_on_disconnect': 'keep',
    # [[prefix, reply], ...], tried in order before the counter's own answers; reply is a list of
    # notifications {"text"|"hex": ..., "delay_ms": n} (delay after the previous one), [] for none
    'replies': [],
    # {"request": [count, name, message], "command": [...]}: the next `count` writes of that type fail
    'write_fail': {},
    # [count, name, message]: the next `count` StartNotify calls fail
    'subscribe_fail': None,
    'mtu': 23,
    # refuse writes with response longer than one packet (no long-write support)
    'reject_long_request': False,
}


def _bytes(data):
    return dbus.Array([dbus.Byte(b) for b in data], signature='y')


def _mfg(mfg):
    return dbus.Dictionary({dbus.UInt16(int(k)): _bytes(v) for k, v in mfg.items()}, signature='qv')


def _svc_data(sd):
    return dbus.Dictionary({dbus.String(k): _bytes(v) for k, v in sd.items()}, signature='sv')


def _payload(note):
    if 'hex' in note:
        return bytes.fromhex(note['hex'])
    return note.get('text', '').encode('utf-8')


def _plain(value):
    '''D-Bus values to JSON-friendly ones, for the journal.'''
    if isinstance(value, (dbus.Array, list)) and getattr(value, 'signature', None) == 'y':
        return bytes(value).hex()
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (int, float)):
        return value
    return str(value)


class World:
    def __init__(self, mock):
        self.mock = mock
        self.adapters = {}   # name -> {'path', 'sessions': {sender: filter}}
        self.devices = {}    # path -> Device
        self.stream_source = None  # GLib source of a running advertise_stream
        self.stream_state = {'sent': 0, 'running': False}
        self.journal = []
        self.start = time.monotonic()
        self.bus = mock.bus_name.get_bus()
        self.bus.add_signal_receiver(self._owner_changed, signal_name='NameOwnerChanged',
                                     dbus_interface='org.freedesktop.DBus', path='/org/freedesktop/DBus')

    # --- signals -------------------------------------------------------------------------------

    def send_signal(self, path, iface, name, signature, args):
        msg = dbus.lowlevel.SignalMessage(path, iface, name)
        msg.append(*args, signature=signature)
        self.bus.send_message(msg)

    def props_changed(self, path, iface, changed, invalidated=()):
        obj = mockobject.objects[path]
        for k, v in changed.items():
            obj.props.setdefault(iface, {})[k] = v
        for k in invalidated:
            obj.props.get(iface, {}).pop(k, None)
        self.send_signal(path, PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as',
                         [iface, dbus.Dictionary(changed, signature='sv'), dbus.Array(list(invalidated), signature='s')])

    def add_object(self, path, ifaces):
        '''ifaces: {iface: props}; methods are added by the caller before announce().'''
        first = next(iter(ifaces))
        self.mock.AddObject(path, first, ifaces[first], [])
        obj = mockobject.objects[path]
        for iface, props in ifaces.items():
            obj.props[iface] = props
        return obj

    def announce(self, path):
        obj = mockobject.objects[path]
        self.send_signal('/', OM_IFACE, 'InterfacesAdded', 'oa{sa{sv}}',
                         [dbus.ObjectPath(path), {k: dbus.Dictionary(v, signature='sv') for k, v in obj.props.items()}])

    def remove_object(self, path):
        obj = mockobject.objects[path]
        ifaces = [i for i in obj.props.keys()]
        self.mock.RemoveObject(path)
        self.send_signal('/', OM_IFACE, 'InterfacesRemoved', 'oas', [dbus.ObjectPath(path), dbus.Array(ifaces, signature='s')])

    def log(self, call, path, sender=None, **args):
        self.journal.append({'t_ms': round((time.monotonic() - self.start) * 1000, 3), 'call': call,
                             'path': str(path), 'sender': str(sender) if sender else None,
                             'args': {k: _plain(v) for k, v in args.items()}})

    def _owner_changed(self, name, old, new):
        # BlueZ drops the discovery session of a client that leaves the bus.
        if new or not old:
            return
        for adapter in self.adapters.values():
            if old in adapter['sessions']:
                del adapter['sessions'][old]
                self._update_discovering(adapter)

    # --- adapters ------------------------------------------------------------------------------

    def adapter(self, name):
        if name not in self.adapters:
            raise KeyError(f'no adapter {name}')
        return self.adapters[name]

    def add_adapter(self, name, address, powered):
        path = f'/org/bluez/{name}'
        props = {
            'Address': dbus.String(address), 'AddressType': dbus.String('public'),
            'Name': dbus.String(f'mock-{name}'), 'Alias': dbus.String(f'mock-{name}'),
            'Class': dbus.UInt32(0), 'Powered': dbus.Boolean(powered), 'Discoverable': dbus.Boolean(False),
            'Pairable': dbus.Boolean(False), 'Discovering': dbus.Boolean(False),
            'UUIDs': dbus.Array([], signature='s'), 'Modalias': dbus.String('usb:v1D6Bp0246d0540'),
        }
        self.add_object(path, {ADAPTER_IFACE: props})
        obj = mockobject.objects[path]
        world = self
        adapter = {'name': name, 'path': path, 'sessions': {}}
        self.adapters[name] = adapter

        def set_filter(_obj, filt, sender):
            world.log('SetDiscoveryFilter', path, sender, filter=filt)
            adapter['sessions'].setdefault(sender, None)
            adapter.setdefault('filters', {})[sender] = {str(k): _plain(v) for k, v in filt.items()}

        def start(_obj, sender):
            world.log('StartDiscovery', path, sender)
            refusal = adapter.get('errors', {}).get('StartDiscovery')
            if refusal:
                raise dbus.exceptions.DBusException(refusal['message'], name=refusal['name'])
            if not world.powered(adapter):
                raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
            if adapter['sessions'].get(sender) == 'active':
                raise dbus.exceptions.DBusException('Operation already in progress', name='org.bluez.Error.InProgress')
            adapter['sessions'][sender] = 'active'
            world._update_discovering(adapter)

        def stop(_obj, sender):
            world.log('StopDiscovery', path, sender)
            if adapter['sessions'].get(sender) != 'active':
                raise dbus.exceptions.DBusException('No discovery started', name='org.bluez.Error.Failed')
            del adapter['sessions'][sender]
            world._update_discovering(adapter)

        def remove_device(_obj, dev_path, sender):
            world.log('RemoveDevice', path, sender, device=dev_path)
            if str(dev_path) not in world.devices:
                raise dbus.exceptions.DBusException('Does Not Exist', name='org.bluez.Error.DoesNotExist')
            world.remove_device(world.devices[str(dev_path)])

        add_method(obj, ADAPTER_IFACE, 'SetDiscoveryFilter', 'a{sv}', '', set_filter)
        add_method(obj, ADAPTER_IFACE, 'StartDiscovery', '', '', start)
        add_method(obj, ADAPTER_IFACE, 'StopDiscovery', '', '', stop)
        add_method(obj, ADAPTER_IFACE, 'RemoveDevice', 'o', '', remove_device)
        self.announce(path)

    def powered(self, adapter):
        return bool(mockobject.objects[adapter['path']].props[ADAPTER_IFACE]['Powered'])

    def discovering(self, adapter):
        return any(v == 'active' for v in adapter['sessions'].values())

    def duplicates_reported(self, adapter):
        filters = adapter.get('filters', {})
        return any(filters.get(s, {}).get('DuplicateData') is True
                   for s, v in adapter['sessions'].items() if v == 'active')

    def _update_discovering(self, adapter):
        now = self.discovering(adapter)
        props = mockobject.objects[adapter['path']].props[ADAPTER_IFACE]
        if bool(props['Discovering']) != now:
            self.props_changed(adapter['path'], ADAPTER_IFACE, {'Discovering': dbus.Boolean(now)})

    def set_powered(self, name, powered):
        adapter = self.adapter(name)
        if not powered:
            for dev in list(self.devices.values()):
                if dev.adapter is adapter and dev.connected():
                    dev.link_down()
            adapter['sessions'].clear()
            self._update_discovering(adapter)
        self.props_changed(adapter['path'], ADAPTER_IFACE, {'Powered': dbus.Boolean(powered)})

    def remove_adapter(self, name):
        adapter = self.adapter(name)
        for dev in list(self.devices.values()):
            if dev.adapter is adapter:
                self.remove_device(dev)
        self.remove_object(adapter['path'])
        del self.adapters[name]

    # --- devices -------------------------------------------------------------------------------

    def device(self, req):
        adapter = self.adapter(req.get('adapter', 'hci0'))
        path = adapter['path'] + '/dev_' + req['address'].upper().replace(':', '_')
        return self.devices.get(path), adapter, path

    def add_device(self, req, announce=True):
        dev, adapter, path = self.device(req)
        if dev:
            raise KeyError(f'device {req["address"]} exists')
        dev = Device(self, adapter, path, req)
        self.devices[path] = dev
        if announce:
            self.announce(path)
            for spath, chars in dev.gatt:
                self.announce(spath)
                for cpath in chars:
                    self.announce(cpath)
        return dev

    def remove_device(self, dev):
        if dev.connected():
            dev.link_down()
        dev.remove_gatt()
        self.remove_object(dev.path)
        del self.devices[dev.path]

    def advertise(self, req):
        '''One advertisement heard by the adapter: BlueZ only hears while discovering.'''
        dev, adapter, path = self.device(req)
        if not (self.powered(adapter) and self.discovering(adapter)):
            return False
        if dev is None:
            self.add_device(req)
            return True
        changed = {}
        props = dev.props()
        if 'rssi' in req and ('RSSI' not in props or int(props['RSSI']) != req['rssi']):
            changed['RSSI'] = dbus.Int16(req['rssi'])
        if 'name' in req and props.get('Name') != req['name']:
            changed['Name'] = dbus.String(req['name'])
            changed['Alias'] = dbus.String(req['name'])
        dups = self.duplicates_reported(adapter)
        if 'mfg' in req:
            merged = {int(k): bytes(v) for k, v in props.get('ManufacturerData', {}).items()}
            merged.update({int(k): bytes.fromhex(v) for k, v in req['mfg'].items()})
            if dups or merged != {int(k): bytes(v) for k, v in props.get('ManufacturerData', {}).items()}:
                changed['ManufacturerData'] = _mfg(merged)
        if 'service_data' in req:
            merged = {str(k): bytes(v) for k, v in props.get('ServiceData', {}).items()}
            merged.update({k: bytes.fromhex(v) for k, v in req['service_data'].items()})
            if dups or merged != {str(k): bytes(v) for k, v in props.get('ServiceData', {}).items()}:
                changed['ServiceData'] = _svc_data(merged)
        if 'uuids' in req and [str(u) for u in props.get('UUIDs', [])] != req['uuids']:
            changed['UUIDs'] = dbus.Array(req['uuids'], signature='s')
        if changed:
            self.props_changed(path, DEVICE_IFACE, changed)
        return True

    def burst(self, req):
        '''`count` advertisements of one device as fast as the bus takes them (for benchmarks).'''
        dev, adapter, path = self.device(req)
        if dev is None:
            raise KeyError('burst needs an existing device')
        payloads = [bytes.fromhex(p) for p in req['payloads']]
        cid = dbus.UInt16(int(req.get('cid', 0x07D7)))
        started = time.monotonic()
        for i in range(int(req['count'])):
            value = dbus.Dictionary({cid: _bytes(payloads[i % len(payloads)])}, signature='qv')
            self.send_signal(path, PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as',
                             [DEVICE_IFACE, dbus.Dictionary({'ManufacturerData': value}, signature='sv'),
                              dbus.Array([], signature='s')])
        self.bus.flush()
        return time.monotonic() - started

    def stream(self, req):
        '''Advertisements of existing devices, round robin, at `rate` a second for `seconds`, sent
        from the main loop (for benchmarks); the reply comes at once. A new stream replaces one
        that runs.'''
        self.stop_stream()
        devices = []
        for d in req['devices']:
            dev, _, path = self.device({'address': d['address'], 'adapter': req.get('adapter', 'hci0')})
            if dev is None:
                raise KeyError(f'stream needs an existing device {d["address"]}')
            devices.append((path, [bytes.fromhex(p) for p in d['payloads']]))
        cid = dbus.UInt16(int(req.get('cid', 0x07D7)))
        rate = float(req['rate'])
        state = {'sent': 0, 'start': time.monotonic(), 'end': time.monotonic() + float(req['seconds'])}

        def tick():
            now = time.monotonic()
            due = int((min(now, state['end']) - state['start']) * rate)
            while state['sent'] < due:
                i = state['sent']
                path, payloads = devices[i % len(devices)]
                value = dbus.Dictionary({cid: _bytes(payloads[(i // len(devices)) % len(payloads)])}, signature='qv')
                self.send_signal(path, PROPS_IFACE, 'PropertiesChanged', 'sa{sv}as',
                                 [DEVICE_IFACE, dbus.Dictionary({'ManufacturerData': value}, signature='sv'),
                                  dbus.Array([], signature='s')])
                state['sent'] += 1
            if now >= state['end']:
                self.stream_state = {'sent': state['sent'], 'running': False}
                self.stream_source = None
                return False
            self.stream_state = {'sent': state['sent'], 'running': True}
            return True

        self.stream_state = {'sent': 0, 'running': True}
        self.stream_source = GLib.timeout_add(5, tick)

    def stop_stream(self):
        if self.stream_source is not None:
            GLib.source_remove(self.stream_source)
            self.stream_source = None
        self.stream_state = {'sent': self.stream_state['sent'], 'running': False}
        return self.stream_state


class Device:
    def __init__(self, world, adapter, path, req):
        self.world = world
        self.adapter = adapter
        self.path = path
        self.script = json.loads(json.dumps(DEFAULT_SCRIPT))
        self.script.update(req.get('script', {}))
        self.counter_name = req.get('counter_name', req.get('name', ''))
        self.buffer = b''
        self.gatt = []   # [(service_path, [char_path, ...])]
        self.pending = []  # GLib source ids of late replies
        props = {
            'Address': dbus.String(req['address'].upper()), 'AddressType': dbus.String('random'),
            'Alias': dbus.String(req.get('name', req['address'].upper().replace(':', '-'))),
            'Adapter': dbus.ObjectPath(adapter['path']),
            'Paired': dbus.Boolean(False), 'Trusted': dbus.Boolean(False), 'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False), 'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': dbus.Array(req.get('uuids', []), signature='s'),
        }
        if 'name' in req:
            props['Name'] = dbus.String(req['name'])
        if 'rssi' in req:
            props['RSSI'] = dbus.Int16(req['rssi'])
        if 'mfg' in req:
            props['ManufacturerData'] = _mfg({k: bytes.fromhex(v) for k, v in req['mfg'].items()})
        if 'service_data' in req:
            props['ServiceData'] = _svc_data({k: bytes.fromhex(v) for k, v in req['service_data'].items()})
        world.add_object(path, {DEVICE_IFACE: props})
        obj = mockobject.objects[path]
        add_method(obj, DEVICE_IFACE, 'Connect', '', '', self._connect, async_=True)
        add_method(obj, DEVICE_IFACE, 'Disconnect', '', '', self._disconnect)
        if req.get('connected'):
            obj.props[DEVICE_IFACE]['Connected'] = dbus.Boolean(True)
            self.add_gatt(announce=False)
            obj.props[DEVICE_IFACE]['ServicesResolved'] = dbus.Boolean(True)

    def props(self):
        return mockobject.objects[self.path].props[DEVICE_IFACE]

    def connected(self):
        return bool(self.props()['Connected'])

    def set(self, **changed):
        self.world.props_changed(self.path, DEVICE_IFACE, changed)

    # --- link ----------------------------------------------------------------------------------

    def _connect(self, _obj, sender, ok, err):
        self.world.log('Connect', self.path, sender)
        behaviour = self.script['connect']
        if not self.world.powered(self.adapter):
            err(dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady'))
            return
        if behaviour == 'never':
            return
        if isinstance(behaviour, list):
            err(dbus.exceptions.DBusException(behaviour[2], name=behaviour[1]))
            return
        if self.connected():
            ok()
            return
        self.set(Connected=dbus.Boolean(True))
        delay = self.script['resolve_ms']
        if delay == 0:
            self.resolve()
            ok()
        else:
            ok()
            if delay is not None:
                GLib.timeout_add(int(delay), lambda: (self.resolve() if self.connected() else None, False)[1])

    def resolve(self):
        if not self.gatt:
            self.add_gatt(announce=True)
        self.set(ServicesResolved=dbus.Boolean(True))

    def _disconnect(self, _obj, sender):
        self.world.log('Disconnect', self.path, sender)
        if self.connected():
            self.link_down()

    def link_down(self):
        for source in self.pending:
            GLib.source_remove(source)
        self.pending = []
        self.buffer = b''
        for _, chars in self.gatt:
            for cpath in chars:
                mockobject.objects[cpath].tm_sessions.clear()
                cprops = mockobject.objects[cpath].props[CHAR_IFACE]
                if bool(cprops['Notifying']):
                    self.world.props_changed(cpath, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})
        self.set(ServicesResolved=dbus.Boolean(False), Connected=dbus.Boolean(False))
        if self.script['gatt_on_disconnect'] == 'remove':
            self.remove_gatt()

    # --- GATT ----------------------------------------------------------------------------------

    def layout(self):
        layout = self.script['layout']
        return COUNTER_LAYOUT if layout == 'counter' else layout

    def add_gatt(self, announce):
        handle = 0x000a
        for service in self.layout():
            spath = f'{self.path}/service{handle:04x}'
            handle += 1
            self.world.add_object(spath, {SERVICE_IFACE: {
                'UUID': dbus.String(service['uuid']), 'Primary': dbus.Boolean(True),
                'Device': dbus.ObjectPath(self.path), 'Includes': dbus.Array([], signature='o')}})
            if announce:
                self.world.announce(spath)
            chars = []
            for ch in service['chars']:
                cpath = f'{spath}/char{handle:04x}'
                handle += 2
                self.world.add_object(cpath, {CHAR_IFACE: {
                    'UUID': dbus.String(ch['uuid']), 'Service': dbus.ObjectPath(spath),
                    'Value': dbus.Array([], signature='y'), 'Notifying': dbus.Boolean(False),
                    'Flags': dbus.Array(ch['flags'], signature='s'), 'MTU': dbus.UInt16(self.script['mtu'])}})
                self.add_char_methods(cpath)
                if announce:
                    self.world.announce(cpath)
                chars.append(cpath)
            self.gatt.append((spath, chars))

    def remove_gatt(self):
        for spath, chars in reversed(self.gatt):
            for cpath in chars:
                self.world.remove_object(cpath)
            self.world.remove_object(spath)
        self.gatt = []

    def add_char_methods(self, cpath):
        obj = mockobject.objects[cpath]
        # Notify sessions are per client, kept out of the exported properties.
        sessions = set()

        def props():
            return obj.props[CHAR_IFACE]

        def uuid():
            return str(props()['UUID'])

        def write(_obj, value, options, sender):
            kind = str(options.get('type', 'request'))
            data = bytes(value)
            self.world.log('WriteValue', cpath, sender, uuid=uuid(), type=kind, value=data.hex(),
                           text=data.decode('utf-8', 'replace'))
            if not self.connected():
                raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')
            fail = self.script['write_fail'].get(kind)
            if fail and fail[0] > 0:
                fail[0] -= 1
                raise dbus.exceptions.DBusException(fail[2], name=fail[1])
            limit = int(self.script['mtu']) - 3
            if kind == 'command' and len(data) > limit:
                raise dbus.exceptions.DBusException('Invalid Length', name='org.bluez.Error.InvalidValueLength')
            if kind != 'command' and len(data) > limit and self.script['reject_long_request']:
                raise dbus.exceptions.DBusException('Operation is not supported', name='org.bluez.Error.NotSupported')
            if 'write' not in props()['Flags'] and 'write-without-response' not in props()['Flags']:
                raise dbus.exceptions.DBusException('Write not permitted', name='org.bluez.Error.NotPermitted')
            self.received(data)

        def read(_obj, options, sender):
            self.world.log('ReadValue', cpath, sender, uuid=uuid())
            return props()['Value']

        def start_notify(_obj, sender):
            self.world.log('StartNotify', cpath, sender, uuid=uuid())
            if not self.connected():
                raise dbus.exceptions.DBusException('Not connected', name='org.bluez.Error.NotConnected')
            fail = self.script['subscribe_fail']
            if fail and fail[0] > 0:
                fail[0] -= 1
                raise dbus.exceptions.DBusException(fail[2], name=fail[1])
            if 'notify' not in props()['Flags'] and 'indicate' not in props()['Flags']:
                raise dbus.exceptions.DBusException('Operation is not supported', name='org.bluez.Error.NotSupported')
            sessions.add(str(sender))
            if not bool(props()['Notifying']):
                self.world.props_changed(cpath, CHAR_IFACE, {'Notifying': dbus.Boolean(True)})

        def stop_notify(_obj, sender):
            self.world.log('StopNotify', cpath, sender, uuid=uuid())
            if str(sender) not in sessions:
                raise dbus.exceptions.DBusException('No notify session started', name='org.bluez.Error.Failed')
            sessions.discard(str(sender))
            if not sessions and bool(props()['Notifying']):
                self.world.props_changed(cpath, CHAR_IFACE, {'Notifying': dbus.Boolean(False)})

        obj.tm_sessions = sessions
        add_method(obj, CHAR_IFACE, 'WriteValue', 'aya{sv}', '', write)
        add_method(obj, CHAR_IFACE, 'ReadValue', 'a{sv}', 'ay', read)
        add_method(obj, CHAR_IFACE, 'StartNotify', '', '', start_notify)
        add_method(obj, CHAR_IFACE, 'StopNotify', '', '', stop_notify)

    def find_char(self, uuid):
        for _, chars in self.gatt:
            for cpath in chars:
                if str(mockobject.objects[cpath].props[CHAR_IFACE]['UUID']) == uuid:
                    return cpath
        return None

    # --- the counter's firmware ----------------------------------------------------------------

    def received(self, data):
        self.buffer += data
        while b'/' in self.buffer:
            end = self.buffer.index(b'/') + 1
            command, self.buffer = self.buffer[:end], self.buffer[end:]
            self.answer(command.decode('utf-8', 'replace'))

    def answer(self, command):
        self.world.log('Command', self.path, None, text=command)
        for prefix, reply in self.script['replies']:
            if command.startswith(prefix):
                self.send_replies(reply)
                return
        if command.startswith('@date'):
            self.send_replies([{'text': 'SetDateOK'}])
        elif command.startswith('@setname'):
            self.counter_name = command[len('@setname'):-1]
            self.set(Name=dbus.String(self.counter_name), Alias=dbus.String(self.counter_name))
            self.send_replies([{'text': 'SetNameOK'}])
        elif command == '@getname/':
            self.send_replies([{'text': f'[n]{self.counter_name}[/n]'}])
        elif command == '@flashled/':
            self.send_replies([{'text': 'flashledOK'}])

    def send_replies(self, replies):
        delay = 0
        for note in replies:
            delay += int(note.get('delay_ms', 0))
            payload = _payload(note)
            if delay == 0:
                self.notify(payload)
            else:
                source = [None]

                def fire(p=payload, s=source):
                    if s[0] in self.pending:
                        self.pending.remove(s[0])
                    self.notify(p)
                    return False
                source[0] = GLib.timeout_add(delay, fire)
                self.pending.append(source[0])

    def notify(self, payload, uuid=uuid16(0xffe4)):
        cpath = self.find_char(uuid)
        if cpath is None or not self.connected():
            self.world.log('NotifyDropped', self.path, None, value=payload.hex())
            return False
        if not bool(mockobject.objects[cpath].props[CHAR_IFACE]['Notifying']):
            self.world.log('NotifyDropped', cpath, None, value=payload.hex())
            return False
        self.world.log('Notify', cpath, None, value=payload.hex(), text=payload.decode('utf-8', 'replace'))
        self.world.props_changed(cpath, CHAR_IFACE, {'Value': _bytes(payload)})
        return True


def add_method(obj, iface, name, in_sig, out_sig, fn, async_=False):
    '''A method that sees the caller (sender) and may answer later (async_: fn gets ok, err).'''
    n = len(list(dbus.Signature(in_sig)))
    if async_:
        assert n == 0

        def wrapper(self, ok, err, sender=None):
            fn(self, sender, ok, err)
        method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig, sender_keyword='sender',
                                     async_callbacks=('ok', 'err'))(wrapper)
    else:
        if n == 0:
            def wrapper(self, sender=None):
                return fn(self, sender)
        elif n == 1:
            def wrapper(self, a, sender=None):
                return fn(self, a, sender)
        else:
            def wrapper(self, a, b, sender=None):
                return fn(self, a, b, sender)
        method = dbus.service.method(iface, in_signature=in_sig, out_signature=out_sig,
                                     sender_keyword='sender')(wrapper)
    method.__name__ = name
    obj.methods.setdefault(iface, {})[name] = (in_sig, out_sig, '', method)


def handle_request(world, req):
    op = req['op']
    if op == 'add_adapter':
        world.add_adapter(req.get('name', 'hci0'), req.get('address', '00:11:22:33:44:55'), req.get('powered', True))
    elif op == 'remove_adapter':
        world.remove_adapter(req['name'])
    elif op == 'set_powered':
        world.set_powered(req.get('adapter', 'hci0'), req['powered'])
    elif op == 'adapter_error':
        # Every later call of `method` on the adapter fails with this D-Bus error (none: succeeds).
        errors = world.adapter(req.get('adapter', 'hci0')).setdefault('errors', {})
        if req.get('name'):
            errors[req['method']] = {'name': req['name'], 'message': req.get('message', '')}
        else:
            errors.pop(req['method'], None)
    elif op == 'add_device':
        # A device BlueZ already knows (cached from earlier, or just found); announced at once.
        world.add_device(req)
    elif op == 'advertise':
        return {'heard': world.advertise(req)}
    elif op == 'advertise_burst':
        return {'seconds': world.burst(req)}
    elif op == 'advertise_stream':
        world.stream(req)
    elif op == 'stream_state':
        return dict(world.stream_state)
    elif op == 'stop_stream':
        return dict(world.stop_stream())
    elif op == 'remove_device':
        dev, _, _ = world.device(req)
        if dev is None:
            raise KeyError(f'no device {req["address"]}')
        world.remove_device(dev)
    elif op == 'script':
        dev, _, _ = world.device(req)
        if dev is None:
            raise KeyError(f'no device {req["address"]}')
        dev.script.update(req['script'])
        if 'counter_name' in req:
            dev.counter_name = req['counter_name']
    elif op == 'drop_link':
        dev, _, _ = world.device(req)
        if dev and dev.connected():
            dev.link_down()
    elif op == 'notify':
        dev, _, _ = world.device(req)
        return {'sent': dev.notify(_payload(req), req.get('uuid', uuid16(0xffe4)))}
    elif op == 'device_state':
        dev, _, _ = world.device(req)
        if dev is None:
            return {'exists': False}
        props = dev.props()
        notifying = {str(mockobject.objects[c].props[CHAR_IFACE]['UUID']): bool(mockobject.objects[c].props[CHAR_IFACE]['Notifying'])
                     for _, chars in dev.gatt for c in chars}
        return {'exists': True, 'connected': bool(props['Connected']),
                'services_resolved': bool(props['ServicesResolved']), 'notifying': notifying,
                'name': str(props.get('Name', '')), 'gatt_objects': sum(1 + len(c) for _, c in dev.gatt)}
    elif op == 'adapter_state':
        adapter = world.adapter(req.get('adapter', 'hci0'))
        return {'powered': world.powered(adapter), 'discovering': world.discovering(adapter),
                'sessions': len([v for v in adapter['sessions'].values() if v == 'active']),
                'filters': adapter.get('filters', {})}
    elif op == 'journal':
        return {'journal': world.journal}
    elif op == 'clear_journal':
        world.journal = []
    elif op == 'ping':
        pass
    else:
        raise KeyError(f'unknown op {op}')
    return {}


def control(mock, request):
    try:
        return json.dumps({'ok': True, **handle_request(mock.tm_world, json.loads(request))})
    except Exception as e:  # the test sees the fault as text
        return json.dumps({'ok': False, 'error': f'{type(e).__name__}: {e}'})


def load(mock, parameters):
    mock.tm_world = World(mock)
    for name in parameters.get('adapters', []):
        mock.tm_world.add_adapter(name, '00:11:22:33:44:%02X' % len(mock.tm_world.adapters), True)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='s')
def Control(self, request):
    return control(self, request)
