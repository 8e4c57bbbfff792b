'''A small GeoClue for tests: the manager, its clients and their locations.

Start it on a private bus with
    python3 -m dbusmock --system --template geoclue_world.py [-p '{"AvailableAccuracyLevel": 0}']
and steer it through org.freedesktop.GeoClue2.Mock on the manager:
    SetFix(latitude, longitude, accuracy, seconds, microseconds)  the position a started client reports
    ClearFix()                                                    started clients report nothing
    SetAccuracyLevel(level)                                       0 is the desktop's switch turned off
    SetRefusal(refuse)                                            Start fails as GeoClue's agent refusing
Clients stay on the bus after DeleteClient, so a test can read what was set
on them; the manager's "Deleted" mock property counts the deletions.
'''

import dbus
from dbusmock import mockobject

BUS_NAME = 'org.freedesktop.GeoClue2'
MAIN_OBJ = '/org/freedesktop/GeoClue2/Manager'
MAIN_IFACE = 'org.freedesktop.GeoClue2.Manager'
SYSTEM_BUS = True

CLIENT_IFACE = 'org.freedesktop.GeoClue2.Client'
LOCATION_IFACE = 'org.freedesktop.GeoClue2.Location'
MOCK_IFACE = 'org.freedesktop.GeoClue2.Mock'

state = {'fix': None, 'refuse': False, 'clients': 0, 'locations': 0}


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {
        'InUse': False,
        'AvailableAccuracyLevel': dbus.UInt32(parameters.get('AvailableAccuracyLevel', 8)),
    })
    mock.AddProperties(MOCK_IFACE, {'Deleted': dbus.UInt32(0)})
    mock.AddMethod(MAIN_IFACE, 'GetClient', '', 'o', get_client)
    mock.AddMethod(MAIN_IFACE, 'CreateClient', '', 'o', get_client)
    mock.AddMethod(MAIN_IFACE, 'DeleteClient', 'o', '', delete_client)
    mock.AddMethod(MOCK_IFACE, 'SetFix', 'dddtt', '', set_fix)
    mock.AddMethod(MOCK_IFACE, 'ClearFix', '', '', clear_fix)
    mock.AddMethod(MOCK_IFACE, 'SetAccuracyLevel', 'u', '', set_accuracy_level)
    mock.AddMethod(MOCK_IFACE, 'SetRefusal', 'b', '', set_refusal)


def get_client(manager):
    state['clients'] += 1
    path = f'/org/freedesktop/GeoClue2/Client/{state["clients"]}'
    manager.AddObject(path, CLIENT_IFACE, {
        'Location': dbus.ObjectPath('/'),
        'DistanceThreshold': dbus.UInt32(0),
        'TimeThreshold': dbus.UInt32(0),
        'DesktopId': '',
        'RequestedAccuracyLevel': dbus.UInt32(0),
        'Active': False,
    }, [
        ('Start', '', '', start_client),
        ('Stop', '', '', stop_client),
    ])
    return dbus.ObjectPath(path)


def delete_client(manager, _path):
    manager.props[MOCK_IFACE]['Deleted'] = dbus.UInt32(manager.props[MOCK_IFACE]['Deleted'] + 1)


def start_client(client):
    if state['refuse']:
        raise dbus.exceptions.DBusException("'tovrin' disallowed, no agent for UID",
                                            name='org.freedesktop.DBus.Error.AccessDenied')
    client.props[CLIENT_IFACE]['Active'] = True
    if state['fix'] is not None:
        report(client)


def stop_client(client):
    client.props[CLIENT_IFACE]['Active'] = False


def report(client):
    state['locations'] += 1
    path = f'/org/freedesktop/GeoClue2/Location/{state["locations"]}'
    latitude, longitude, accuracy, seconds, microseconds = state['fix']
    mockobject.objects[MAIN_OBJ].AddObject(path, LOCATION_IFACE, {
        'Latitude': dbus.Double(latitude),
        'Longitude': dbus.Double(longitude),
        'Accuracy': dbus.Double(accuracy),
        'Altitude': dbus.Double(-1.7976931348623157e308),
        'Speed': dbus.Double(-1.0),
        'Heading': dbus.Double(-1.0),
        'Description': '',
        'Timestamp': dbus.Struct((dbus.UInt64(seconds), dbus.UInt64(microseconds)), signature='tt'),
    }, [])
    previous = client.props[CLIENT_IFACE]['Location']
    client.props[CLIENT_IFACE]['Location'] = dbus.ObjectPath(path)
    client.EmitSignal(CLIENT_IFACE, 'LocationUpdated', 'oo', [previous, dbus.ObjectPath(path)])


def set_fix(_manager, latitude, longitude, accuracy, seconds, microseconds):
    state['fix'] = (latitude, longitude, accuracy, seconds, microseconds)


def clear_fix(_manager):
    state['fix'] = None


def set_accuracy_level(manager, level):
    manager.Set(MAIN_IFACE, 'AvailableAccuracyLevel', dbus.UInt32(level))


def set_refusal(_manager, refuse):
    state['refuse'] = bool(refuse)
