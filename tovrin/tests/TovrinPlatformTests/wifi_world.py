'''A NetworkManager with Wi-Fi for the radio's tests.

python-dbusmock's own NetworkManager template, plus what it lacks: a
device's LastScan and ActiveAccessPoint, access points with their own
privacy, WPA and RSN flags, AddAndActivateConnection2 with a password check,
saved profiles whose GetSecrets answers as NetworkManager does, and scripted
delays and failures.

Control methods (org.freedesktop.DBus.Mock on /org/freedesktop):
  AddWiFi(name, interface, state) -> device path
  AddAP(device, name, ssid bytes, flags, wpaFlags, rsnFlags, strength, password) -> path
  HideAP(access point)  -- its name is empty until a scan names it ("ssids"), as a hidden network's is
  Scans() -> [[ssid bytes]]  -- the names each RequestScan asked for, in order ([] for a plain scan)
  RemoveAP(device, access point)
  SetConnected(device, access point, state)  -- state 100 is activated; '/' for none
  SetWirelessEnabled(on)
  Script(key, value): scanDelay (s), scanError (D-Bus error name), joinDelay (s),
                      joinError (error name), secretsError (error name)
  AddSavedProfile(ssid bytes, key management, secret, secret flags) -> path
  LastJoin() -> {persist, ssid, specific, key-mgmt, passwordMatched}
  AskAgents(uuid)  -- puts a request for new secrets of a profile to the registered agents
  AgentAnswers() -> [(identifier, D-Bus error name or '')]

Agents register at /org/freedesktop/NetworkManager/AgentManager. After a
failed handshake the registered agents are asked for a new password (as
NetworkManager does, with interaction allowed) before the activation fails.
'''

import time

import dbus
import dbusmock
from dbusmock import MOCK_IFACE
from dbusmock.templates import networkmanager as stock
from gi.repository import GLib

BUS_NAME = stock.BUS_NAME
MAIN_OBJ = stock.MAIN_OBJ
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

MANAGER_OBJ = stock.MANAGER_OBJ
MANAGER_IFACE = stock.MANAGER_IFACE
SETTINGS_OBJ = stock.SETTINGS_OBJ
SETTINGS_IFACE = stock.SETTINGS_IFACE
DEVICE_IFACE = stock.DEVICE_IFACE
WIRELESS_IFACE = stock.WIRELESS_DEVICE_IFACE
AP_IFACE = stock.ACCESS_POINT_IFACE
CONNECTION_IFACE = stock.CSETTINGS_IFACE
ACTIVE_IFACE = stock.ACTIVE_CONNECTION_IFACE

ACTIVATING, ACTIVATED, DEACTIVATED = 1, 2, 4
REASON_NO_SECRETS = 9

script = {'scanDelay': 0.1, 'scanError': '', 'joinDelay': 0.3, 'joinError': '', 'secretsError': ''}
passwords = {}     # access point path -> password
hidden = {}        # access point path -> the name it hides, until a scan names it
scans = []         # the names each RequestScan asked for
last_join = {}
counter = [0]


def next_number():
    counter[0] += 1
    return counter[0]


AGENT_MANAGER_IFACE = 'org.freedesktop.NetworkManager.AgentManager'
AGENT_IFACE = 'org.freedesktop.NetworkManager.SecretAgent'
REQUEST_NEW_WITH_INTERACTION = 0x1 | 0x2
agents = []          # (identifier, bus name) in order of registration
agent_answers = []   # (identifier, error name or '')


class AgentManager(dbus.service.Object):
    '''NetworkManager's agent manager: it needs the caller's bus name, which dbusmock's methods lack.'''

    # dbusmock's method lookup looks here first, then falls back to dbus-python's.
    methods = {AGENT_MANAGER_IFACE: {}}
    interface = AGENT_MANAGER_IFACE

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='su', out_signature='', sender_keyword='sender')
    def RegisterWithCapabilities(self, identifier, capabilities, sender=None):
        if any(name == sender for _, name in agents):
            raise dbus.exceptions.DBusException('already registered',
                                                name=AGENT_MANAGER_IFACE + '.PermissionDenied')
        agents.append((str(identifier), str(sender)))

    @dbus.service.method(AGENT_MANAGER_IFACE, in_signature='s', out_signature='', sender_keyword='sender')
    def Register(self, identifier, sender=None):
        self.RegisterWithCapabilities(identifier, 0, sender=sender)


def ask_agents(mock, settings, connection_path, then):
    '''Asks each registered agent in turn for new secrets until one answers or cancels; then `then()`.'''
    pending = list(agents)
    bus = mock.connection

    def next_agent():
        if not pending:
            then()
            return
        identifier, name = pending.pop(0)

        def answered(_secrets):
            agent_answers.append((identifier, ''))
            then()

        def refused(error):
            agent_answers.append((identifier, error.get_dbus_name()))
            if error.get_dbus_name() == AGENT_IFACE + '.UserCanceled':
                then()
            else:
                next_agent()
        bus.call_async(name, '/org/freedesktop/NetworkManager/SecretAgent', AGENT_IFACE, 'GetSecrets', 'a{sa{sv}}osasu',
                       (settings, dbus.ObjectPath(connection_path), '802-11-wireless-security', [],
                        dbus.UInt32(REQUEST_NEW_WITH_INTERACTION)),
                       answered, refused)
    next_agent()


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def AskAgents(self, uuid):
    settings = {'connection': {'uuid': dbus.String(uuid), 'id': dbus.String('someone else'),
                               'type': dbus.String('802-11-wireless')}}
    ask_agents(self, settings, SETTINGS_OBJ + '/99', lambda: None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def AgentAnswers(self):
    return dbus.Array(agent_answers, signature='(ss)')


def load(mock, parameters):
    stock.load(mock, parameters)
    mock.agent_manager = AgentManager(mock.bus_name, '/org/freedesktop/NetworkManager/AgentManager')
    manager = dbusmock.get_object(MANAGER_OBJ)
    manager.world_join = world_join
    manager.AddMethods(MANAGER_IFACE, [
        ('AddAndActivateConnection2', 'a{sa{sv}}ooa{sv}', 'ooa{sv}',
         'ret = self.world_join(self, args[0], args[1], args[2], args[3])'),
    ])


def set_props(path, iface, props):
    obj = dbusmock.get_object(path)
    for name, value in props.items():
        obj.Set(iface, name, value)
    obj.EmitSignal('org.freedesktop.DBus.Properties', 'PropertiesChanged', 'sa{sv}as', [iface, props, []])


def request_scan(device, options):
    named = [bytes(ssid) for ssid in options.get('ssids', [])]
    scans.append(named)
    if script['scanError']:
        raise dbus.exceptions.DBusException('scan refused', name=script['scanError'])

    def finish():
        # A hidden network answers a probe that names it.
        for path, ssid in list(hidden.items()):
            if ssid in named and dbus.ObjectPath(path) in device.access_points:
                del hidden[path]
                set_props(path, AP_IFACE, {'Ssid': dbus.ByteArray(ssid, variant_level=1)})
        set_props(device.path, WIRELESS_IFACE, {'LastScan': dbus.Int64(int(time.monotonic() * 1000), variant_level=1)})
        return False
    GLib.timeout_add(int(script['scanDelay'] * 1000), finish)


@dbus.service.method(MOCK_IFACE, in_signature='ssu', out_signature='s')
def AddWiFi(self, name, interface, state):
    path = stock.AddWiFiDevice(self, name, interface, state)
    device = dbusmock.get_object(path)
    device.AddProperties(WIRELESS_IFACE, {
        'LastScan': dbus.Int64(-1),
        'ActiveAccessPoint': dbus.ObjectPath('/'),
    })
    device.world_scan = request_scan
    device.AddMethod(WIRELESS_IFACE, 'RequestScan', 'a{sv}', '', 'self.world_scan(self, args[0])')
    return path


@dbus.service.method(MOCK_IFACE, in_signature='ssayuuuys', out_signature='s')
def AddAP(self, device_path, name, ssid, flags, wpa, rsn, strength, password):
    path = '/org/freedesktop/NetworkManager/AccessPoint/' + name
    self.AddObject(path, AP_IFACE, {
        'Ssid': dbus.ByteArray(bytes(ssid), variant_level=1),
        'Flags': dbus.UInt32(flags),
        'WpaFlags': dbus.UInt32(wpa),
        'RsnFlags': dbus.UInt32(rsn),
        'Strength': dbus.Byte(strength),
        'Frequency': dbus.UInt32(2412),
        'HwAddress': dbus.String('00:11:22:33:44:%02x' % next_number()),
        'Mode': dbus.UInt32(2),
        'MaxBitrate': dbus.UInt32(54000),
        'LastSeen': dbus.Int32(1),
    }, [])
    self.object_manager_emit_added(path)
    passwords[path] = password
    device = dbusmock.get_object(device_path)
    device.access_points.append(dbus.ObjectPath(path))
    device.Set(WIRELESS_IFACE, 'AccessPoints', dbus.Array(device.access_points, signature='o'))
    return path


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def HideAP(self, ap_path):
    ap = dbusmock.get_object(ap_path)
    hidden[ap_path] = bytes(ap.Get(AP_IFACE, 'Ssid'))
    set_props(ap_path, AP_IFACE, {'Ssid': dbus.ByteArray(b'', variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='aaay')
def Scans(self):
    return dbus.Array([dbus.Array([dbus.ByteArray(ssid) for ssid in named], signature='ay') for named in scans],
                      signature='aay')


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def RemoveAP(self, device_path, ap_path):
    device = dbusmock.get_object(device_path)
    device.access_points.remove(ap_path)
    device.Set(WIRELESS_IFACE, 'AccessPoints', dbus.Array(device.access_points, signature='o'))
    self.object_manager_emit_removed(ap_path)
    self.RemoveObject(ap_path)


@dbus.service.method(MOCK_IFACE, in_signature='ssu', out_signature='')
def SetConnected(self, device_path, ap_path, state):
    set_props(device_path, DEVICE_IFACE, {'State': dbus.UInt32(state, variant_level=1)})
    set_props(device_path, WIRELESS_IFACE, {'ActiveAccessPoint': dbus.ObjectPath(ap_path, variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='b', out_signature='')
def SetWirelessEnabled(self, on):
    set_props(MANAGER_OBJ, MANAGER_IFACE, {'WirelessEnabled': dbus.Boolean(on, variant_level=1)})


@dbus.service.method(MOCK_IFACE, in_signature='sv', out_signature='')
def Script(self, key, value):
    if key not in script:
        raise dbus.exceptions.DBusException('unknown key ' + key, name='org.freedesktop.DBus.Error.InvalidArgs')
    script[key] = value


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a{sv}')
def LastJoin(self):
    return dbus.Dictionary(last_join, signature='sv')


def add_connection(mock, settings, unsaved):
    path = SETTINGS_OBJ + '/' + str(next_number())
    mock.AddObject(path, CONNECTION_IFACE, {'Unsaved': dbus.Boolean(unsaved), 'Flags': dbus.UInt32(0)}, [
        ('GetSettings', '', 'a{sa{sv}}', 'ret = self.world_settings(self)'),
        ('GetSecrets', 's', 'a{sa{sv}}', 'ret = self.world_secrets(self, args[0])'),
    ])
    mock.object_manager_emit_added(path)
    connection = dbusmock.get_object(path)
    connection.world = settings
    connection.world_settings = connection_settings
    connection.world_secrets = connection_secrets
    settings_obj = dbusmock.get_object(SETTINGS_OBJ)
    listed = settings_obj.Get(SETTINGS_IFACE, 'Connections')
    listed.append(dbus.ObjectPath(path))
    settings_obj.Set(SETTINGS_IFACE, 'Connections', listed)
    return path


SECRET_KEYS = ('psk', 'wep-key0', 'wep-key1', 'wep-key2', 'wep-key3')


def connection_settings(connection):
    out = {}
    for name, setting in connection.world.items():
        out[name] = dbus.Dictionary({k: v for k, v in setting.items() if k not in SECRET_KEYS}, signature='sv')
    return dbus.Dictionary(out, signature='sa{sv}')


def connection_secrets(connection, setting_name):
    # As NetworkManager answers: only the setting asked for, only its secrets.
    if script['secretsError']:
        raise dbus.exceptions.DBusException('refused', name=script['secretsError'])
    setting = connection.world.get(setting_name, {})
    secrets = {k: v for k, v in setting.items() if k in SECRET_KEYS}
    return dbus.Dictionary({setting_name: dbus.Dictionary(secrets, signature='sv')}, signature='sa{sv}')


@dbus.service.method(MOCK_IFACE, in_signature='ayssu', out_signature='s')
def AddSavedProfile(self, ssid, key_mgmt, secret, flags):
    security = {'key-mgmt': dbus.String(key_mgmt)}
    if key_mgmt == 'none':
        security['wep-tx-keyidx'] = dbus.UInt32(0)
        security['wep-key-flags'] = dbus.UInt32(flags)
        security['wep-key0'] = dbus.String(secret)
    else:
        security['psk-flags'] = dbus.UInt32(flags)
        security['psk'] = dbus.String(secret)
    settings = {
        'connection': {'id': dbus.String('saved'), 'type': dbus.String('802-11-wireless')},
        '802-11-wireless': {'ssid': dbus.ByteArray(bytes(ssid)), 'security': dbus.String('802-11-wireless-security')},
        '802-11-wireless-security': security,
    }
    return add_connection(self, settings, False)


def world_join(manager, settings, device_path, specific, options):
    if script['joinError']:
        raise dbus.exceptions.DBusException('join refused', name=script['joinError'])
    mock = dbusmock.get_object(MAIN_OBJ)
    security = settings.get('802-11-wireless-security', {})
    given = security.get('psk', security.get('wep-key0', None))
    expected = passwords.get(str(specific))
    matched = expected == '' if given is None else given == expected
    last_join.clear()
    last_join.update({
        'persist': dbus.String(options.get('persist', ''), variant_level=1),
        'id': dbus.String(settings['connection']['id'], variant_level=1),
        'ssid': dbus.ByteArray(bytes(settings['802-11-wireless']['ssid']), variant_level=1),
        'specific': dbus.ObjectPath(specific, variant_level=1),
        'key-mgmt': dbus.String(security.get('key-mgmt', ''), variant_level=1),
        'passwordMatched': dbus.Boolean(matched, variant_level=1),
    })
    connection = add_connection(mock, {k: dict(v) for k, v in settings.items()}, options.get('persist') == 'volatile')
    active = '/org/freedesktop/NetworkManager/ActiveConnection/' + str(next_number())
    mock.AddObject(active, ACTIVE_IFACE, {
        'Connection': dbus.ObjectPath(connection),
        'SpecificObject': dbus.ObjectPath(specific),
        'Devices': dbus.Array([dbus.ObjectPath(device_path)], signature='o'),
        'State': dbus.UInt32(ACTIVATING),
        'Type': dbus.String('802-11-wireless'),
        'Id': dbus.String('joining'),
        'Uuid': dbus.String('00000000-0000-0000-0000-%012d' % next_number()),
    }, [])
    mock.object_manager_emit_added(active)
    # Authenticating: on the access point, not yet activated.
    SetConnected(mock, device_path, str(specific), 50)

    def finish():
        active_obj = dbusmock.get_object(active)
        if matched:
            active_obj.Set(ACTIVE_IFACE, 'State', dbus.UInt32(ACTIVATED))
            active_obj.EmitSignal(ACTIVE_IFACE, 'StateChanged', 'uu', [dbus.UInt32(ACTIVATED), dbus.UInt32(0)])
            SetConnected(mock, device_path, str(specific), 100)
        else:
            # The agents get the profile without its secrets.
            public = {name: dbus.Dictionary({k: v for k, v in setting.items() if k not in SECRET_KEYS}, signature='sv')
                      for name, setting in settings.items()}
            ask_agents(mock, dbus.Dictionary(public, signature='sa{sv}'), connection, fail)
        return False

    def fail():
        active_obj = dbusmock.get_object(active)
        active_obj.Set(ACTIVE_IFACE, 'State', dbus.UInt32(DEACTIVATED))
        active_obj.EmitSignal(ACTIVE_IFACE, 'StateChanged', 'uu',
                              [dbus.UInt32(DEACTIVATED), dbus.UInt32(REASON_NO_SECRETS)])
        SetConnected(mock, device_path, '/', 30)
        mock.object_manager_emit_removed(active)
        mock.RemoveObject(active)
    GLib.timeout_add(int(script['joinDelay'] * 1000), finish)
    return (dbus.ObjectPath(connection), dbus.ObjectPath(active), dbus.Dictionary({}, signature='sv'))
