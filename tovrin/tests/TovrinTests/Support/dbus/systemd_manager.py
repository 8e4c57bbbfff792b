'''A systemd manager for tests: what Tovrin asks of the system's (the helper's
unit file state, enabling it) and of the user's (the subscription to unit
signals). Every call is recorded (org.freedesktop.DBus.Mock.GetMethodCalls).
The helper's units read as installed but not enabled.'''

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True


def load(mock, _parameters):
    mock.AddMethods(MAIN_IFACE, [
        ('GetUnitFileState', 's', 's', 'ret = "disabled"'),
        ('EnableUnitFiles', 'asbb', 'ba(sss)', 'ret = (False, [])'),
        ('Reload', '', '', ''),
        ('StartUnit', 'ss', 'o', 'ret = dbus.ObjectPath("/org/freedesktop/systemd1/job/1")'),
        ('Subscribe', '', '', ''),
        ('Unsubscribe', '', '', ''),
    ])
