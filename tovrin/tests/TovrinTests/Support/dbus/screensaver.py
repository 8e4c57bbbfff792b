'''A freedesktop screen saver that keeps its inhibitions, for tests.'''

BUS_NAME = 'org.freedesktop.ScreenSaver'
MAIN_OBJ = '/org/freedesktop/ScreenSaver'
MAIN_IFACE = 'org.freedesktop.ScreenSaver'
SYSTEM_BUS = False


def load(mock, _parameters):
    mock.inhibitions = {}
    mock.next_cookie = 7
    mock.AddMethods(MAIN_IFACE, [
        ('Inhibit', 'ss', 'u',
         'ret = self.next_cookie\n'
         'self.next_cookie += 1\n'
         'self.inhibitions[ret] = (args[0], args[1])'),
        ('UnInhibit', 'u', '', 'self.inhibitions.pop(args[0], None)'),
        # Test helper: cookie, application, reason.
        ('ListInhibitions', '', 'a(uss)',
         'ret = [(k, v[0], v[1]) for k, v in sorted(self.inhibitions.items())]'),
    ])
