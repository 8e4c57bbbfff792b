'''The desktop portal's Inhibit, keeping its requests, for tests.'''

BUS_NAME = 'org.freedesktop.portal.Desktop'
MAIN_OBJ = '/org/freedesktop/portal/desktop'
MAIN_IFACE = 'org.freedesktop.portal.Inhibit'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.requests = {}
    mock.counter = 0
    mock.AddMethods(MAIN_IFACE, [
        ('Inhibit', 'sua{sv}', 'o',
         'self.counter += 1\n'
         'path = "/org/freedesktop/portal/desktop/request/1_1/tovrin%d" % self.counter\n'
         'self.requests[path] = (int(args[1]), str(args[2].get("reason", "")))\n'
         'self.AddObject(path, "org.freedesktop.portal.Request", {}, [("Close", "", "",'
         ' "objects[\'/org/freedesktop/portal/desktop\'].requests.pop(self.path, None)")])\n'
         'ret = dbus.ObjectPath(path)'),
        # Test helper: flags and reason of each open request.
        ('ListRequests', '', 'a(us)', 'ret = [v for k, v in sorted(self.requests.items())]'),
    ])
