'''systemd-hostnamed for tests: the computer's pretty name, "Ann's Laptop".'''

import dbus

BUS_NAME = 'org.freedesktop.hostname1'
MAIN_OBJ = '/org/freedesktop/hostname1'
MAIN_IFACE = 'org.freedesktop.hostname1'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddProperties(MAIN_IFACE, dbus.Dictionary({
        'PrettyHostname': "Ann's Laptop",
        'StaticHostname': 'annslaptop',
    }, signature='sv'))
