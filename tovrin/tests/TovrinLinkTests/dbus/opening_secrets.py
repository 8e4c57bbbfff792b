'''A Secret Service that only opens sessions (in the clear): enough for a
client's first call, which a test answers late or never through
TovrinTests/Support/dbus/answer_late.py.'''

import dbus

BUS_NAME = 'org.freedesktop.secrets'
MAIN_OBJ = '/org/freedesktop/secrets'
MAIN_IFACE = 'org.freedesktop.Secret.Service'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.AddMethod(MAIN_IFACE, 'OpenSession', 'sv', 'vo',
                   "ret = (dbus.String('', variant_level=1), dbus.ObjectPath('/org/freedesktop/secrets/session/s1'))")
