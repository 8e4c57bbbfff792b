'''A small systemd manager for tests that knows one unit, tailscaled.service.

Start it on a private bus with
    python3 -m dbusmock --system --template tailscaled_world.py
and set the world with SetWorld(unit, start) on org.freedesktop.DBus.Mock:
"unit" is "missing" (LoadState not-found), "inactive", "active" or "activating";
"start" is what StartUnit does: "done" (the job ends done and the unit is
active), "failed" (the job ends failed) or "refused" (an access-denied error,
as polkit answers an ordinary user).
'''

import dbus
from gi.repository import GLib
from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SYSTEM_BUS = True

UNIT_PATH = '/org/freedesktop/systemd1/unit/tailscaled_2eservice'
settings = {'unit': 'inactive', 'start': 'done', 'jobs': 0}


def unit_properties():
    missing = settings['unit'] == 'missing'
    return {
        'LoadState': 'not-found' if missing else 'loaded',
        'ActiveState': 'inactive' if missing else settings['unit'],
    }


def load(mock, parameters):
    settings.update(parameters)
    properties = unit_properties()
    properties['Id'] = 'tailscaled.service'
    mock.AddObject(UNIT_PATH, UNIT_IFACE, properties, [])
    mock.AddProperties(MAIN_IFACE, {'Version': '252'})


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def SetWorld(self, unit, start):
    settings['unit'] = str(unit)
    settings['start'] = str(start)
    mockobject.objects[UNIT_PATH].UpdateProperties(UNIT_IFACE, unit_properties())


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    return dbus.ObjectPath(UNIT_PATH)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Subscribe(self):
    pass


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def Unsubscribe(self):
    pass


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, mode):
    if settings['start'] == 'refused':
        raise dbus.exceptions.DBusException('Interactive authentication required.',
                                            name='org.freedesktop.DBus.Error.InteractiveAuthorizationRequired')
    settings['jobs'] += 1
    job_id = settings['jobs']
    job = dbus.ObjectPath(f'/org/freedesktop/systemd1/job/{job_id}')
    result = settings['start']
    if result == 'done':
        mockobject.objects[UNIT_PATH].UpdateProperties(UNIT_IFACE, {'ActiveState': 'active'})

    def announce():
        self.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss', [dbus.UInt32(job_id), job, name, result])
        return False
    GLib.timeout_add(50, announce)
    return job
